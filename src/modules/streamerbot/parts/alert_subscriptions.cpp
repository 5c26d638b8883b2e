/*
 * Subscribes to the events of the alert groups that are on and afterwards sends only differences:
 * m_subscribedGroups holds the groups last asked for, set by Subscribing and compared in
 * SettingsChanged.
 */
#include "modules/streamerbot/parts/alert_subscriptions.hpp"

#include <utility>

#include "modules/streamerbot/session.hpp"

namespace sb {

void AlertsPart::Subscribing(std::optional<SubscribeRequest>& request, const OfferedEvents* offered) {
  const AlertGroups groups = m_session.AlertGroupsOn();
  m_subscribedGroups = groups;
  request = AlertSubscriptionRequest("Subscribe", "Subscribe", groups, offered, true);
}

void AlertsPart::SettingsChanged(const SettingsChange& change) {
  if (!change.alerts) return;
  const AlertGroups groups = m_session.AlertGroupsOn();
  // With groups A and B subscribed and B and C now on, `added` is C and `removed` is A; B is in
  // neither, so its subscription is left alone.
  const AlertGroups added = static_cast<AlertGroups>(groups & ~m_subscribedGroups);
  const AlertGroups removed = static_cast<AlertGroups>(m_subscribedGroups & ~groups);
  m_subscribedGroups = groups;
  const OfferedEvents* offered = m_session.Offered();
  if (added != kNoAlertGroups) {
    std::string request = AlertSubscription("Subscribe", "Subscribe", added, offered, false);
    if (!request.empty()) m_session.Send(std::move(request));
  }
  if (removed != kNoAlertGroups) {
    std::string request = AlertSubscription("UnSubscribe", "UnSubscribe", removed, offered, false);
    if (!request.empty()) m_session.Send(std::move(request));
  }
}

}  // namespace sb
