#pragma once
// The action list part: the catalogue of Streamer.bot's actions, asked for when the session
// starts and whenever an action is added, changed or deleted, shown as the "actionList" choices.
// On whatever the settings say.

#include <cstdint>
#include <vector>

#include "modules/streamerbot/parts/part.hpp"
#include "modules/streamerbot/records.hpp"

namespace sb {

class Session;

class ActionListPart : public Part {
 public:
  explicit ActionListPart(Session& session);
  bool Always() const override { return true; }
  void Started() override;

 private:
  bool reply(InboundMessage& in);

  Session& m_session;
  std::vector<StreamerBotAction> m_actions;  // the last catalogue
  std::int64_t m_disabledActions = 0;
};

// Ask `session`'s Streamer.bot for its catalogue; the part takes the reply.
void RequestActions(Session& session);

}  // namespace sb
