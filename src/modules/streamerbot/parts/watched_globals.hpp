#pragma once
// The globals part: the global variables the "Globals" setting watches, read after the deck's
// subscription (which then carries the global-variable events) on every connection and followed
// through those events from then on. Nothing of it happens while the setting is empty. The
// states it made outlive the session: they are the client's (`Session::GlobalStates`).

#include <string>
#include <string_view>

#include "modules/streamerbot/parts/part.hpp"

namespace sb {

class Session;

class GlobalsPart : public Part {
 public:
  explicit GlobalsPart(Session& session);
  void Subscribing(std::optional<SubscribeRequest>& request, const OfferedEvents* offered) override;
  void Subscribed() override;
  bool Event(const InboundMessage& in, std::string_view raw) override;
  void SettingsChanged(const SettingsChange& change) override;

 private:
  void request();
  bool reply(InboundMessage& in, std::string_view raw);

  Session& m_session;
  bool m_subscribed = false;  // the session's subscription has the global-variable events
};

}  // namespace sb
