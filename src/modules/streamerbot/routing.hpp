#pragma once
// The routing of inbound Streamer.bot messages, and the pieces of it that need no connection:
// classification, the line for messages that cannot be classified and the catalogue's choice
// values. The event table is in event_table.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/streamerbot/alerts.hpp"
#include "modules/streamerbot/event_table.hpp"
#include "modules/streamerbot/records.hpp"

namespace sb {

enum class MsgType { Pairing, Response, Event, Unclassified };

// Classify an inbound envelope by its members, the first match winning: a non-empty "request" is
// a greeting, "id" and "status" both non-empty a response, "event" with source and type both
// non-empty an event; anything else cannot be classified.
MsgType classify(std::string_view request, std::string_view id, std::string_view status, const EventInfo& event);

// The members that classify a message, and a failed request's reason.
struct MessageHead {
  std::string Request;
  std::string ID;
  std::string Status;
  EventInfo Event;
  std::string Error;
};

// One inbound message, read into the records its kind uses; `Type` says which kind it is. An event
// is read once, into `Head`, `Event` and `Alert` only (the others stay empty); any other message
// is read again into every record it can be. Whatever was filled is used: only the catalogue acts
// on its decoding error. What alerts read (for the groups in `Alerts`), the events a GetEvents
// reply lists, and the broadcaster and code triggers of their replies are only read when asked
// for.
struct InboundMessage {
  MessageHead Head;
  EventEnvelope Event;
  PairResponse Hello;
  ActionsReply Actions;
  common::json::DecodeResult ActionsDecoded;
  AlertGroups Alerts = kNoAlertGroups;
  // Made only when read, so that a message costs nothing more while alerts are off.
  std::optional<AlertEnvelope> Alert;
  std::optional<EventsReply> Offered;
  common::json::DecodeResult OfferedDecoded;
  std::optional<BroadcasterReply> Broadcaster;
  std::optional<CodeTriggersReply> CodeTriggers;
  common::json::DecodeResult CodeTriggersDecoded;
  MsgType Type = MsgType::Unclassified;
};
// `deckReplies`: a GetBroadcaster or GetCodeTriggers reply is awaited (this also reads what
// alerts and GetEvents read).
InboundMessage ReadInbound(std::string_view raw_message, AlertGroups alerts = kNoAlertGroups,
                           bool offeredEvents = false, bool deckReplies = false);
// The same into `in`, which may hold the last message: read after an event, its records keep the
// room of their texts and lists, so that a stream of events allocates nothing.
void ReadInbound(std::string_view raw_message, InboundMessage& in, AlertGroups alerts, bool offeredEvents,
                 bool deckReplies);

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

}  // namespace sb

namespace common::json {
template <>
struct Fields<sb::MessageHead> {
  using R = sb::MessageHead;
  static constexpr auto list =
      std::make_tuple(Field{"request", &R::Request}, Field{"id", &R::ID}, Field{"status", &R::Status},
                      Field{"event", &R::Event}, Field{"error", &R::Error});
};
}  // namespace common::json
