#pragma once
// The routing of inbound Streamer.bot messages, and the pieces of it that need no connection:
// classification, the line for messages that cannot be classified, the catalogue's choice values
// and the event table.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/streamerbot/records.hpp"
#include "sdk/tp/client.hpp"

namespace sb {

enum class MsgType { Pairing, Response, Event, Idk };

// Classify an inbound envelope, the first match winning: a non-empty "request" is a greeting,
// "id" and "status" both non-empty a response, "event" with source and type both non-empty an
// event; anything else cannot be classified.
MsgType checkMsgType(const SB_Msg_Check& msg);

// The standard-output line for a message that cannot be classified:
// "{<request> <id> <status> {<source> <type>} <data> <timeStamp>}\n", "<nil>" for absent data.
std::string UnclassifiedLine(const SB_Msg_Check& msg);

// The choice values of the "actionList" choice list for `actions`: names in catalogue order,
// disabled ones left out when `hideDisabled`, and how many are disabled (hidden or not).
struct CatalogueChoices {
  std::vector<std::string> Names;
  std::int64_t Disabled = 0;
};
CatalogueChoices ChoicesFor(const std::vector<StreamerBotAction>& actions, bool hideDisabled);

// What the client must do once an event has been handled.
enum class EventFollowUp { None, RequestActions };

// Handle one event by the event table: log lines, then the states it sets through `tp`, in
// order. `message` is the whole envelope text; `event_source` and `event_type` are compared
// exactly. Returns `RequestActions` for a change of the action list. Called on the Streamer.bot
// reader thread; returns once all of its writes are made.
EventFollowUp HandleEvent(tp::TPClient& tp, const std::string& message, std::string_view event_source,
                          std::string_view event_type);

}  // namespace sb
