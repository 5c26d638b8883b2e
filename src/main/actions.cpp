// A Touch Portal action to the Streamer.bot request it asks for: see the header.

#include "main/actions.hpp"

#include "main/ids.hpp"
#include "common/text.hpp"
#include "modules/streamerbot/arguments.hpp"

namespace app {

RoutedAction RouteAction(const tp::TP_Action& action) {
  RoutedAction routed;
  const std::string& id = action.ActionID;
  if (id == ids::kActionClearCredits) {
    routed.kind = RoutedAction::Kind::ClearCredits;
    routed.logLine = "Clear Credits Triggered";
    return routed;
  }
  if (id == ids::kActionChatMessage) {
    if (action.Data.size() < 3) {
      routed.kind = RoutedAction::Kind::Nothing;
      routed.logLine = "Action \"" + id + "\" arrived without its three data items; nothing was sent to StreamerBot";
      return routed;
    }
    const std::string& platform = action.Data[0].Value;
    for (const char* known : {"twitch", "youtube", "kick"}) {
      if (common::EqualFold(platform, known)) routed.platform = known;
    }
    if (routed.platform.empty()) {
      routed.kind = RoutedAction::Kind::Nothing;
      routed.logLine = "Chat message for the unknown platform \"" + platform + "\"; nothing was sent to StreamerBot";
      return routed;
    }
    routed.kind = RoutedAction::Kind::ChatMessage;
    routed.bot = !common::EqualFold(action.Data[1].Value, "broadcaster");
    routed.message = action.Data[2].Value;
    routed.logLine = "Chat Message Triggered (" + routed.platform + ")";
    return routed;
  }
  if (id == ids::kActionCodeTrigger) {
    if (action.Data.empty() || action.Data[0].Value.empty()) {
      routed.kind = RoutedAction::Kind::Nothing;
      routed.logLine = "Action \"" + id + "\" arrived without a code trigger; nothing was sent to StreamerBot";
      return routed;
    }
    routed.kind = RoutedAction::Kind::CodeTrigger;
    routed.trigger = action.Data[0].Value;
    if (action.Data.size() >= 2 && action.Data[1].Value.find('=') != std::string::npos) {
      routed.args = sb::FormatArguments(action.Data[1].Value);
    }
    routed.logLine = "Triggered code trigger \"" + routed.trigger + "\"";
    return routed;
  }
  if (id == ids::kActionTestCredits) {
    routed.kind = RoutedAction::Kind::TestCredits;
    routed.logLine = "Test Credits Triggered";
    return routed;
  }

  const bool byId = id == ids::kActionId || id == ids::kActionIdArgs;
  const bool byName =
      id == ids::kActionList || id == ids::kActionName || id == ids::kActionListArgs || id == ids::kActionNameArgs;
  if (!byId && !byName) return routed;  // an empty line and an empty request

  if (action.Data.empty()) {
    routed.kind = RoutedAction::Kind::Nothing;
    routed.logLine = "Action \"" + id + "\" arrived without data items; nothing was sent to StreamerBot";
    return routed;
  }

  // The items are read by position; their own ids are not looked at.
  const std::string& target = action.Data[0].Value;
  if (action.Data.size() >= 2) {
    const std::string& args = action.Data[1].Value;
    if (!args.empty() && args.find('=') != std::string::npos) routed.request.Args = sb::FormatArguments(args);
  }
  (byId ? routed.request.Action.ID : routed.request.Action.Name) = target;
  routed.logLine = "Triggered \"" + target + "\"";
  return routed;
}

}  // namespace app
