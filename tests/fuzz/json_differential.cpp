// The plugin's JSON reader against the reference engine it replaced (reference_reader.hpp), on
// any text: the same validity verdict, the same records filled, the same errors. For
// ReadInbound, the records that count for the message's kind: an event's head, event and alert
// records; everything for any other message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json.hpp"
#include "modules/streamerbot/alerts.hpp"
#include "modules/streamerbot/event_table.hpp"
#include "modules/streamerbot/records.hpp"
#include "modules/streamerbot/routing.hpp"
#include "reference_reader.hpp"
#include "sdk/tp/records.hpp"
#include "support/same_values.hpp"

namespace {

namespace json = common::json;
using support::Same;

bool Same(const json::DecodeResult& a, const json::DecodeResult& b) {
  return a.ok() == b.ok() && (a.ok() || a.error() == b.error());
}

void Require(bool same) {
  if (!same) std::abort();
}

// Decode one record by both engines, from a record that already holds values (null and wrong
// types must leave them alone the same way).
template <class T>
void CompareDecode(std::string_view text) {
  T ours;
  T theirs;
  const auto ourResult = json::Decode(text, ours);
  const auto theirResult = reference::Decode(text, theirs);
  Require(Same(ourResult, theirResult) && Same(ours, theirs));
  T ours2 = ours;
  T theirs2 = theirs;
  Require(Same(json::Decode(text, ours2), reference::Decode(text, theirs2)) && Same(ours2, theirs2));
}

void CompareInbound(std::string_view text, sb::AlertGroups alerts, bool offered, bool deck) {
  // One message record for every input, as the session keeps one: what the last input left in
  // it must never show.
  static sb::InboundMessage ours;
  sb::ReadInbound(text, ours, alerts, offered, deck);
  const sb::InboundMessage theirs = reference::ReadInbound(text, alerts, offered, deck);
  Require(ours.Type == theirs.Type && ours.Alerts == theirs.Alerts);
  Require(Same(ours.Head, theirs.Head) && Same(ours.Event, theirs.Event) && Same(ours.Alert, theirs.Alert));
  if (ours.Type == sb::MsgType::Event) return;
  Require(Same(ours.Hello, theirs.Hello) && Same(ours.Actions, theirs.Actions) &&
          Same(ours.ActionsDecoded, theirs.ActionsDecoded) && Same(ours.Offered, theirs.Offered) &&
          Same(ours.OfferedDecoded, theirs.OfferedDecoded) && Same(ours.Broadcaster, theirs.Broadcaster) &&
          Same(ours.CodeTriggers, theirs.CodeTriggers) && Same(ours.CodeTriggersDecoded, theirs.CodeTriggersDecoded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The verdict alone.
  Require(json::IsValid(text) == reference::detail::Run(text, nullptr, 0).empty());
  // Streamer.bot, as the session reads it: alerts off and on, replies awaited or not.
  CompareInbound(text, sb::kNoAlertGroups, false, false);
  CompareInbound(text, sb::kAllAlertGroups, false, false);
  CompareInbound(text, sb::kNoAlertGroups, true, false);
  CompareInbound(text, sb::kAllAlertGroups, false, true);
  // Records read on their own.
  CompareDecode<sb::SB_Msg_Check>(text);
  CompareDecode<sb::PairResponse>(text);
  CompareDecode<sb::EventEnvelope>(text);
  CompareDecode<sb::AlertEnvelope>(text);
  CompareDecode<sb::BroadcasterReply>(text);
  CompareDecode<sb::ActionRequest>(text);
  CompareDecode<sb::CodeTriggerRequest>(text);
  // Touch Portal
  CompareDecode<tp::TP_Pairing_Response>(text);
  CompareDecode<tp::TP_Settings_Message>(text);
  CompareDecode<tp::TP_Action>(text);
  CompareDecode<tp::TP_List_Change_Message>(text);
  CompareDecode<tp::NotificationResponse>(text);
  return 0;
}
