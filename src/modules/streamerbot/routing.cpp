// The pieces of the inbound routing that need no connection: classification, the one parse of a
// message into the records it can be, the unclassified line and the catalogue's choices.

#include <string>
#include <utility>

#include "modules/streamerbot/tp_ids.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "modules/streamerbot/routing.hpp"

namespace sb {

// ---- Classification and the pieces that need no connection ----

MsgType classify(std::string_view request, std::string_view id, std::string_view status, const EventInfo& event) {
  if (!request.empty()) return MsgType::Pairing;
  if (!id.empty() && !status.empty()) return MsgType::Response;
  if (!event.Type.empty() && !event.Source.empty()) return MsgType::Event;
  return MsgType::Unclassified;
}

std::string UnclassifiedLine(const SB_Msg_Check& msg) {
  return "{" + msg.Request + " " + msg.ID + " " + msg.Status + " {" + msg.Event.Source + " " + msg.Event.Type + "} " +
         common::TextOf(msg.Data) + " " + msg.Timestamp + "}\n";
}

CatalogueChoices ChoicesFor(const std::vector<StreamerBotAction>& actions, bool hideDisabled) {
  CatalogueChoices choices;
  for (const auto& action : actions) {
    if (!action.Enabled) ++choices.Disabled;
    if (action.Enabled || !hideDisabled) choices.Names.push_back(action.Name);
  }
  return choices;
}

namespace {

// ReadInbound into `in`, which holds nothing (new, or refreshed after an event).
void ReadInto(std::string_view raw_message, InboundMessage& in, AlertGroups alerts, bool offeredEvents,
              bool deckReplies) {
  const bool readsAlert = deckReplies || alerts != kNoAlertGroups || offeredEvents;
  in.Alerts = alerts;
  // Events are nearly every message: read first as if this were one, into the head and what an
  // event uses only.
  if (readsAlert) {
    if (in.Alert) {
      common::json::Refresh(*in.Alert);
    } else {
      in.Alert.emplace();
    }
    static_cast<void>(common::json::DecodeEachFresh(raw_message, in.Head, in.Event, *in.Alert));
  } else {
    in.Alert.reset();
    static_cast<void>(common::json::DecodeEachFresh(raw_message, in.Head, in.Event));
  }
  in.Type = classify(in.Head.Request, in.Head.ID, in.Head.Status, in.Head.Event);
  if (in.Type == MsgType::Event) return;
  // Anything else is rare: read it again, into every record it can be.
  in = InboundMessage{};
  in.Alerts = alerts;
  if (deckReplies) {
    auto decoded =
        common::json::DecodeEachFresh(raw_message, in.Head, in.Event, in.Hello, in.Actions, in.Alert.emplace(),
                                      in.Offered.emplace(), in.Broadcaster.emplace(), in.CodeTriggers.emplace());
    in.ActionsDecoded = std::move(decoded[3]);
    in.OfferedDecoded = std::move(decoded[5]);
    in.CodeTriggersDecoded = std::move(decoded[7]);
  } else if (readsAlert) {
    auto decoded = common::json::DecodeEachFresh(raw_message, in.Head, in.Event, in.Hello, in.Actions,
                                                 in.Alert.emplace(), in.Offered.emplace());
    in.ActionsDecoded = std::move(decoded[3]);
    in.OfferedDecoded = std::move(decoded[5]);
  } else {
    auto decoded = common::json::DecodeEachFresh(raw_message, in.Head, in.Event, in.Hello, in.Actions);
    in.ActionsDecoded = std::move(decoded[3]);
  }
  in.Type = classify(in.Head.Request, in.Head.ID, in.Head.Status, in.Head.Event);
}

}  // namespace

void ReadInbound(std::string_view raw_message, InboundMessage& in, AlertGroups alerts, bool offeredEvents,
                 bool deckReplies) {
  // After an event only its records hold anything: they are emptied in place, keeping their room.
  if (in.Type == MsgType::Event) {
    common::json::Refresh(in.Head);
    common::json::Refresh(in.Event);
  } else {
    in = InboundMessage{};
  }
  ReadInto(raw_message, in, alerts, offeredEvents, deckReplies);
}

InboundMessage ReadInbound(std::string_view raw_message, AlertGroups alerts, bool offeredEvents, bool deckReplies) {
  InboundMessage in;
  ReadInto(raw_message, in, alerts, offeredEvents, deckReplies);
  return in;
}

}  // namespace sb
