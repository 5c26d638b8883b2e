// SB_Client's alert subscriptions. The default Subscribe of every session stays as it is; with
// alert groups on, GetEvents then tells which alert events the server offers, and a second
// Subscribe asks for the default events and those. Groups turned on or off later are subscribed
// or unsubscribed on the open connection, default events never unsubscribed.

#include <string>

#include "common/json.hpp"
#include "common/log.hpp"
#include "modules/streamerbot/client.hpp"
#include "modules/streamerbot/transport/connection.hpp"

namespace sb {

void SB_Client::logUnknownAlertGroups(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
  // Every settings message carries every setting: the same mistake is told once.
  if (list == m_unknownAlertGroups) return;
  m_unknownAlertGroups = list;
  if (list.empty()) return;
  common::Log("The \"Alerts\" setting names no alert group " + list +
              " (known: twitch, youtube, kick, donations, stream, all); the others apply");
}

void SB_Client::resetAlerts(Connection& connection) {
  m_sessionConnection = &connection;
  m_alertsPhase = AlertsPhase::Off;
  m_offered.reset();
  m_subscribedGroups = kNoAlertGroups;
  m_globalsSubscribed = false;
  m_awaitingBroadcaster = false;
  m_awaitingCodeTriggers = false;
}

void SB_Client::startAlerts(Connection& connection) {
  if (m_sessionConnection != &connection || m_alertsPhase != AlertsPhase::Off) return;
  if (m_alertGroups.load() == kNoAlertGroups && !m_globalsOn.load()) return;
  m_alertsPhase = AlertsPhase::AskingEvents;
  const std::uint64_t request = ++m_eventsRequests;
  sendRequest(connection, common::json::Encode(PlainRequest{"GetEvents", std::string(kGetEventsId)}));
  // A server that never answers still gets the alerts asked for, every one of them.
  const auto timeout = limits().getEventsTimeout;
  connection.After(timeout, [this, &connection, request, timeout] {
    if (m_sessionConnection != &connection || m_alertsPhase != AlertsPhase::AskingEvents ||
        m_eventsRequests != request) {
      return;
    }
    common::Log("StreamerBot did not answer GetEvents within " + SecondsText(timeout) +
                " seconds: asking for every alert");
    m_offered.reset();
    subscribeAlerts(connection);
  });
}

void SB_Client::subscribeAlerts(Connection& connection) {
  const AlertGroups groups = m_alertGroups.load();
  m_alertsPhase = AlertsPhase::Subscribed;
  m_subscribedGroups = groups;
  // Whether a second Subscribe adds to the first or replaces it is not documented: the union
  // is right either way.
  std::string request = AlertSubscription("Subscribe", "Subscribe", groups, m_offered ? &*m_offered : nullptr, true);
  // Watched globals add their events, then are read: a change made after the reading arrives.
  m_globalsSubscribed = m_globalsOn.load();
  if (m_globalsSubscribed) {
    // With no alert group on, the default events are asked for again with them.
    if (request.empty()) request = common::json::Encode(SubscribeRequest{});
    request = WithGlobalEvents(std::move(request));
  }
  if (!request.empty()) sendRequest(connection, std::move(request));
  if (m_globalsSubscribed) requestGlobals(connection);
  requestDeckInfo(connection);
}

void SB_Client::applyAlertGroups(Connection& connection) {
  // Before the session starts the greeting subscribes; while GetEvents is awaited its answer does.
  if (m_sessionConnection != &connection) return;
  if (m_alertsPhase == AlertsPhase::Off) return startAlerts(connection);
  if (m_alertsPhase != AlertsPhase::Subscribed) return;
  const AlertGroups groups = m_alertGroups.load();
  const AlertGroups added = static_cast<AlertGroups>(groups & ~m_subscribedGroups);
  const AlertGroups removed = static_cast<AlertGroups>(m_subscribedGroups & ~groups);
  m_subscribedGroups = groups;
  const OfferedEvents* offered = m_offered ? &*m_offered : nullptr;
  if (added != kNoAlertGroups) {
    std::string request = AlertSubscription("Subscribe", "Subscribe", added, offered, false);
    if (!request.empty()) sendRequest(connection, std::move(request));
  }
  if (removed != kNoAlertGroups) {
    std::string request = AlertSubscription("UnSubscribe", "UnSubscribe", removed, offered, false);
    if (!request.empty()) sendRequest(connection, std::move(request));
  }
}

}  // namespace sb
