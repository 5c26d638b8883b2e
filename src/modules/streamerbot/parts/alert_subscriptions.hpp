#pragma once
// The alerts part: the alert groups of the "Alerts" setting, subscribed with the deck's
// subscription (the default events and the groups' events the server offers, in one Subscribe),
// and groups turned on or off later subscribed or unsubscribed on the open connection, default
// events never unsubscribed. The alerts themselves are read with the event table (alerts.hpp).

#include <string>

#include "modules/streamerbot/parts/part.hpp"

namespace sb {

class Session;

class AlertsPart : public Part {
 public:
  explicit AlertsPart(Session& session) : m_session(session) {}
  // First of the parts that subscribe: its request carries the default events.
  void Subscribing(std::optional<SubscribeRequest>& request, const OfferedEvents* offered) override;
  void SettingsChanged(const SettingsChange& change) override;

 private:
  Session& m_session;
  AlertGroups m_subscribedGroups = kNoAlertGroups;
};

}  // namespace sb
