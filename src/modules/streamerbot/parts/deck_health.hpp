#pragma once
// The health part: after the deck's subscription the deck is told Streamer.bot's version (from
// the Hello, or asked of older servers) and the platforms it reports as connected. The errors
// the deck is told (the last error, its time and its event) are the client's, since they span
// connections.

#include <string_view>

#include "modules/streamerbot/parts/part.hpp"

namespace sb {

class Session;

class HealthPart : public Part {
 public:
  explicit HealthPart(Session& session);
  void Subscribed() override;

 private:
  bool infoReply(InboundMessage& in);
  bool broadcasterReply(InboundMessage& in, std::string_view raw);

  Session& m_session;
};

}  // namespace sb
