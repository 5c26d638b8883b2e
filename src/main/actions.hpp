#pragma once
// Routing of Touch Portal actions to Streamer.bot requests.

#include <map>
#include <string>

#include "modules/streamerbot/records.hpp"
#include "sdk/tp/records.hpp"

namespace app {

// What one Touch Portal action turns into: the log line to write and the request to send.
struct RoutedAction {
  enum class Kind { ClearCredits, TestCredits, ChatMessage, CodeTrigger, Trigger, Nothing };
  Kind kind = Kind::Trigger;
  std::string logLine;
  sb::ActionRequest request;  // for Kind::Trigger
  // For Kind::ChatMessage: the platform as Streamer.bot names it, the account, the text.
  std::string platform;
  bool bot = true;
  std::string message;
  // For Kind::CodeTrigger: the trigger as its choice shows it, and the arguments.
  std::string trigger;
  std::map<std::string, std::string> args;
};

// Route `action` by its id: clear credits; fill the credits with test data; a chat message
// (platform, account and text: Twitch, YouTube or Kick in any letter case, "broadcaster" or the
// bot; an unknown platform or a message without items sends nothing); a code trigger (the first
// data item, arguments from the second when it holds "="; none chosen sends nothing); run an
// action by id or by name (the first data item), with arguments from the second data item when it
// holds "="; any other id gives an empty log line and an empty request. An id or name action
// without data items sends nothing.
// Touches no shared state.
RoutedAction RouteAction(const tp::TP_Action& action);

}  // namespace app
