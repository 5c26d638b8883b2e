#pragma once
// The moments part: polls, predictions and hype trains fire an event on every occurrence while
// the twitch alert group is on, after the states they set as ever (those fire only on a change).
// A locked prediction, which sets no state, is a row of the alert table.

#include "modules/streamerbot/parts/part.hpp"

namespace sb {

class Session;

class MomentsPart : public Part {
 public:
  explicit MomentsPart(Session& session) : m_session(session) {}
  void Handled(const InboundMessage& in, const Alert* alert) override;

 private:
  Session& m_session;
};

}  // namespace sb
