#pragma once
// The code triggers part: after the deck's subscription the code triggers Streamer.bot knows are
// asked for and shown as the "codeTriggers" choices. The list outlives the session: presses read
// it on the client (`SB_Client::RunCodeTrigger`), which fires triggers whatever the settings say.

#include <string_view>

#include "modules/streamerbot/parts/part.hpp"

namespace sb {

class Session;

class CodeTriggersPart : public Part {
 public:
  explicit CodeTriggersPart(Session& session);
  void Subscribed() override;

 private:
  bool reply(InboundMessage& in, std::string_view raw);

  Session& m_session;
};

}  // namespace sb
