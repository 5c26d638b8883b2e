// The deck's health states and the code-trigger choices: see the header.

#include "modules/streamerbot/health.hpp"

#include <ctime>
#include <unordered_set>

#include "common/text.hpp"
#include "modules/streamerbot/tp_ids.hpp"
#include "sdk/tp/client.hpp"

namespace sb {

// Both platform calls fill the caller's own tm, so no static buffer is shared between threads.
// They report failure differently, one by a non-zero result and the other by null, and either way
// the text is empty.
std::string LocalTimeText(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &seconds) != 0) return {};
#else
  if (!localtime_r(&seconds, &local)) return {};
#endif
  char text[16];
  // strftime returns the length without the terminator: 8 for "09:05:03", well inside the 16
  // bytes.
  const std::size_t n = std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return std::string(text, n);
}

void AppendError(std::string& lines, std::string_view text, std::string_view time) {
  tp::AppendStateUpdate(lines, ids::kStateLastError, text);
  tp::AppendStateUpdate(lines, ids::kStateLastErrorTime, time);
  // The event line comes last, so whatever it triggers finds both states already holding this
  // error.
  const tp::LocalState local{ids::kLocalErrorText, text};
  tp::AppendTriggerEvent(lines, ids::kEventError, std::span(&local, 1));
}

void AppendBroadcasterStates(std::string& lines, const BroadcasterReply& reply) {
  struct Platform {
    const char* name;
    const BroadcasterAccount& account;
    std::string_view connectedState;
    std::string_view broadcasterState;
  };
  const Platform platforms[] = {
      {"twitch", reply.Platforms.Twitch, ids::kStateTwitchConnected, ids::kStateTwitchBroadcaster},
      {"youtube", reply.Platforms.YouTube, ids::kStateYouTubeConnected, ids::kStateYouTubeBroadcaster},
      {"kick", reply.Platforms.Kick, ids::kStateKickConnected, ids::kStateKickBroadcaster},
  };
  for (const auto& platform : platforms) {
    const BroadcasterAccount& a = platform.account;
    // The display name where the platform gives one, else the account name.
    const std::string& broadcaster = !a.BroadcastUser.empty()         ? a.BroadcastUser
                                     : !a.BroadcastUserName.empty()   ? a.BroadcastUserName
                                     : !a.BroadcasterUserName.empty() ? a.BroadcasterUserName
                                                                      : a.BroadcasterLogin;
    bool connected = false;
    // A list that is present decides alone: an empty one makes every platform "false", even one
    // with a broadcaster name.
    if (reply.Connected) {
      for (const auto& name : *reply.Connected) connected = connected || common::EqualFold(name, platform.name);
    } else {
      connected = !broadcaster.empty();
    }
    tp::AppendStateUpdate(lines, platform.connectedState, connected ? "true" : "false");
    tp::AppendStateUpdate(lines, platform.broadcasterState, broadcaster);
  }
}

namespace {

// Returns a reference into the trigger, so no copy is made and views of it stay valid while the
// trigger does.
const std::string& shownName(const CodeTrigger& trigger) {
  return trigger.Name.empty() ? trigger.EventName : trigger.Name;
}

}  // namespace

std::vector<std::string> CodeTriggerChoices(const std::vector<CodeTrigger>& triggers) {
  std::vector<std::string> choices;
  // The set holds views of names owned by `triggers`, not of those in `choices`, whose strings may
  // move when the vector grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& trigger : triggers) {
    const std::string& name = shownName(trigger);
    if (!name.empty() && seen.insert(name).second) choices.push_back(name);
  }
  return choices;
}

std::string CodeTriggerEvent(const std::vector<CodeTrigger>& triggers, const std::string& choice) {
  for (const auto& trigger : triggers) {
    // Matches on the same shown name that CodeTriggerChoices lists. A trigger without an event
    // name is skipped: with "Go" listed first without one and then again with "go_event", the
    // result is go_event.
    if (shownName(trigger) == choice && !trigger.EventName.empty()) return trigger.EventName;
  }
  return choice;
}

}  // namespace sb
