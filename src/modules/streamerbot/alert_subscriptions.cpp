// SB_Client's alert subscriptions. The default Subscribe of every session stays as it is; with
// alert groups on, GetEvents then tells which alert events the server offers, and a second
// Subscribe asks for the default events and those. Groups turned on or off later are subscribed
// or unsubscribed on the open connection, default events never unsubscribed.

#include <string>

#include "common/json.hpp"
#include "common/log.hpp"
#include "modules/streamerbot/client.hpp"
#include "modules/streamerbot/session.hpp"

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

void Session::resetAlerts() {
  m_started = true;
  m_alertsPhase = AlertsPhase::Off;
  m_offered.reset();
  m_subscribedGroups = kNoAlertGroups;
  m_globalsSubscribed = false;
  for (auto& [id, pending] : m_pending) pending.awaited = false;
  m_reads = kReadsNothing;
}

void Session::startAlerts() {
  if (m_alertsPhase != AlertsPhase::Off) return;
  if (m_client.m_alertGroups.load() == kNoAlertGroups && !m_client.m_globalsOn.load()) return;
  m_alertsPhase = AlertsPhase::AskingEvents;
  sendRequest(common::json::Encode(PlainRequest{"GetEvents", std::string(kGetEventsId)}));
  // A server that never answers still gets the alerts asked for, every one of them.
  const auto timeout = m_client.limits().getEventsTimeout;
  await(kGetEventsId, timeout, [this, timeout] {
    if (m_alertsPhase != AlertsPhase::AskingEvents) return;
    common::Log("StreamerBot did not answer GetEvents within " + SecondsText(timeout) +
                " seconds: asking for every alert");
    m_offered.reset();
    subscribeAlerts();
  });
}

bool Session::eventsReply(InboundMessage& in, std::string_view) {
  // Taken only while awaited; a refusal of it is never told on the deck.
  if (m_alertsPhase != AlertsPhase::AskingEvents) return in.Head.Status != "ok";
  // A refusal, or a reply whose list cannot be read, offers no list: every alert is asked for.
  if (in.Head.Status == "ok" && in.Offered && in.OfferedDecoded.ok()) {
    m_offered = std::move(in.Offered->Events);
  } else {
    m_offered.reset();
  }
  subscribeAlerts();
  return true;
}

void Session::subscribeAlerts() {
  const AlertGroups groups = m_client.m_alertGroups.load();
  m_alertsPhase = AlertsPhase::Subscribed;
  m_subscribedGroups = groups;
  // Whether a second Subscribe adds to the first or replaces it is not documented: the union
  // is right either way.
  std::string request = AlertSubscription("Subscribe", "Subscribe", groups, m_offered ? &*m_offered : nullptr, true);
  // Watched globals add their events, then are read: a change made after the reading arrives.
  m_globalsSubscribed = m_client.m_globalsOn.load();
  if (m_globalsSubscribed) {
    // With no alert group on, the default events are asked for again with them.
    if (request.empty()) request = common::json::Encode(SubscribeRequest{});
    request = WithGlobalEvents(std::move(request));
  }
  if (!request.empty()) sendRequest(std::move(request));
  if (m_globalsSubscribed) requestGlobals();
  requestDeckInfo();
}

void Session::ApplyAlertGroups() {
  // Before the session starts the greeting subscribes; while GetEvents is awaited its answer does.
  if (!m_started) return;
  if (m_alertsPhase == AlertsPhase::Off) return startAlerts();
  if (m_alertsPhase != AlertsPhase::Subscribed) return;
  const AlertGroups groups = m_client.m_alertGroups.load();
  const AlertGroups added = static_cast<AlertGroups>(groups & ~m_subscribedGroups);
  const AlertGroups removed = static_cast<AlertGroups>(m_subscribedGroups & ~groups);
  m_subscribedGroups = groups;
  const OfferedEvents* offered = m_offered ? &*m_offered : nullptr;
  if (added != kNoAlertGroups) {
    std::string request = AlertSubscription("Subscribe", "Subscribe", added, offered, false);
    if (!request.empty()) sendRequest(std::move(request));
  }
  if (removed != kNoAlertGroups) {
    std::string request = AlertSubscription("UnSubscribe", "UnSubscribe", removed, offered, false);
    if (!request.empty()) sendRequest(std::move(request));
  }
}

}  // namespace sb
