#pragma once
// The messages exchanged with Streamer.bot's WebSocket server, as plain records with their JSON
// bindings. Outbound requests are written by the JSON writing rules of common/json.hpp, inbound
// messages read by its reading rules.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "modules/streamerbot/catalogue.hpp"

namespace sb {

// ---- Outbound ----

// The events of a Subscribe or UnSubscribe request, by source, in wire order.
using EventsBySource = common::json::Members<std::vector<std::string>>;

// Add `type` of `source` to `events`: sources in the order first met, each type once.
inline void AddEvent(EventsBySource& events, std::string_view source, std::string_view type) {
  auto it = events.list.begin();
  while (it != events.list.end() && it->first != source) ++it;
  if (it == events.list.end()) it = events.list.insert(it, {std::string(source), {}});
  for (const auto& t : it->second) {
    if (t == type) return;
  }
  it->second.emplace_back(type);
}

// The events of the default Subscribe: the catalogue's, in its order.
inline EventsBySource DefaultEvents() {
  EventsBySource events;
  for (const auto& event : catalogue::kDefaultSubscription) AddEvent(events, event.source, event.type);
  return events;
}

// "Subscribe": sent after every Hello, since subscriptions last for one connection. With other
// members it is any Subscribe or UnSubscribe.
struct SubscribeRequest {
  std::string Request = "Subscribe";
  std::string ID = "Subscribe";
  EventsBySource Events = DefaultEvents();
};

// A request that carries only its name and its id, such as "GetActions" (the action catalogue,
// whose reply carries the id "getActions"), "GetEvents" or "GetInfo".
struct PlainRequest {
  std::string Request;
  std::string ID;
};

// The action a DoAction request runs: by name or by id; the other one stays "".
struct ActionRef {
  std::string Name;
  std::string ID;
};

// "DoAction": runs one action, with an optional argument map (written null when absent).
struct ActionRequest {
  std::string Request;
  ActionRef Action;
  std::optional<std::map<std::string, std::string>> Args;
  std::string ID;
};

// "Authenticate": the answer to a Hello that carries an authentication challenge. The value of
// "authentication" is derived from the password: never log it.
struct AuthenticateRequest {
  std::string Request = "Authenticate";
  std::string ID;
  std::string Authentication;
};

// "SendMessage": posts `Message` to the chat of `Platform` as the bot account or the broadcaster;
// never to Streamer.bot's internal chat only.
struct ChatMessageRequest {
  std::string Request = "SendMessage";
  std::string ID;
  std::string Platform;
  bool Bot = true;
  bool Internal = false;
  std::string Message;
};

// "ExecuteCodeTrigger": fires a custom code trigger by its event name, with arguments.
struct CodeTriggerRequest {
  std::string Request = "ExecuteCodeTrigger";
  std::string ID;
  std::string TriggerName;
  std::map<std::string, std::string> Args;
};

// ---- Inbound ----

struct EventInfo {
  std::string Source;
  std::string Type;
};

// The envelope every inbound message is first read into; its fields decide the routing.
struct SB_Msg_Check {
  std::string Request;
  std::string ID;
  std::string Status;
  EventInfo Event;
  common::json::Any Data;
  std::string Timestamp;
};

struct PairInfo {
  std::string InstanceID;
  std::string Name;
  std::string Version;
  std::string Os;
  std::string OsVersion;
  std::string Mode;
  std::string Source;
};

// What a Hello carries when the server has authentication enabled.
struct AuthChallenge {
  std::string Salt;
  std::string Challenge;
};

// The Hello greeting of a new connection.
struct PairResponse {
  std::string Timestamp;
  std::string Session;
  std::string Request;
  PairInfo Info;
  std::optional<AuthChallenge> Authentication;  // absent when the server asks for none
};

// One entry of the action catalogue.
struct StreamerBotAction {
  std::string ID;
  std::string Name;
  std::string Group;
  bool Enabled = false;
  std::int64_t Subaction_Count = 0;
  std::int64_t Trigger_Count = 0;
};

// The part of the GetActions reply that we read.
struct ActionsReply {
  std::vector<StreamerBotAction> Actions;
};

// One platform's accounts in the GetBroadcaster reply: Twitch and YouTube name the broadcaster
// "broadcastUser…", Kick "broadcaster…"; Twitch's "broadcastUser" is the display name.
struct BroadcasterAccount {
  std::string BroadcastUser;
  std::string BroadcastUserName;
  std::string BroadcasterUserName;
  std::string BroadcasterLogin;
};

struct BroadcasterPlatforms {
  BroadcasterAccount Twitch;
  BroadcasterAccount YouTube;
  BroadcasterAccount Kick;
};

// The part of the GetBroadcaster reply that we read; "connected" lists the platforms that are.
struct BroadcasterReply {
  BroadcasterPlatforms Platforms;
  std::optional<std::vector<std::string>> Connected;
};

// One custom code trigger: its display name and the event name that fires it.
struct CodeTrigger {
  std::string Name;
  std::string EventName;
};

// The part of the GetCodeTriggers reply that we read.
struct CodeTriggersReply {
  std::vector<CodeTrigger> Triggers;
};

}  // namespace sb

namespace common::json {
template <>
struct Fields<sb::SubscribeRequest> {
  using R = sb::SubscribeRequest;
  static constexpr auto list =
      std::make_tuple(Field{"request", &R::Request}, Field{"id", &R::ID}, Field{"events", &R::Events});
};
template <>
struct Fields<sb::PlainRequest> {
  using R = sb::PlainRequest;
  static constexpr auto list = std::make_tuple(Field{"request", &R::Request}, Field{"id", &R::ID});
};
template <>
struct Fields<sb::ActionRef> {
  using R = sb::ActionRef;
  static constexpr auto list = std::make_tuple(Field{"name", &R::Name}, Field{"id", &R::ID});
};
template <>
struct Fields<sb::ActionRequest> {
  using R = sb::ActionRequest;
  static constexpr auto list = std::make_tuple(Field{"request", &R::Request}, Field{"action", &R::Action},
                                               Field{"args", &R::Args}, Field{"id", &R::ID});
};
template <>
struct Fields<sb::AuthenticateRequest> {
  using R = sb::AuthenticateRequest;
  static constexpr auto list =
      std::make_tuple(Field{"request", &R::Request}, Field{"id", &R::ID}, Field{"authentication", &R::Authentication});
};
template <>
struct Fields<sb::ChatMessageRequest> {
  using R = sb::ChatMessageRequest;
  static constexpr auto list =
      std::make_tuple(Field{"request", &R::Request}, Field{"id", &R::ID}, Field{"platform", &R::Platform},
                      Field{"bot", &R::Bot}, Field{"internal", &R::Internal}, Field{"message", &R::Message});
};
template <>
struct Fields<sb::CodeTriggerRequest> {
  using R = sb::CodeTriggerRequest;
  static constexpr auto list = std::make_tuple(Field{"request", &R::Request}, Field{"id", &R::ID},
                                               Field{"triggerName", &R::TriggerName}, Field{"args", &R::Args});
};
template <>
struct Fields<sb::EventInfo> {
  using R = sb::EventInfo;
  static constexpr auto list = std::make_tuple(Field{"source", &R::Source}, Field{"type", &R::Type});
};
template <>
struct Fields<sb::SB_Msg_Check> {
  using R = sb::SB_Msg_Check;
  static constexpr auto list =
      std::make_tuple(Field{"request", &R::Request}, Field{"id", &R::ID}, Field{"status", &R::Status},
                      Field{"event", &R::Event}, Field{"data", &R::Data}, Field{"timeStamp", &R::Timestamp});
};
template <>
struct Fields<sb::PairInfo> {
  using R = sb::PairInfo;
  static constexpr auto list = std::make_tuple(
      Field{"instanceId", &R::InstanceID}, Field{"name", &R::Name}, Field{"version", &R::Version}, Field{"os", &R::Os},
      Field{"osVersion", &R::OsVersion}, Field{"mode", &R::Mode}, Field{"source", &R::Source});
};
template <>
struct Fields<sb::AuthChallenge> {
  using R = sb::AuthChallenge;
  static constexpr auto list = std::make_tuple(Field{"salt", &R::Salt}, Field{"challenge", &R::Challenge});
};
template <>
struct Fields<sb::PairResponse> {
  using R = sb::PairResponse;
  static constexpr auto list =
      std::make_tuple(Field{"timestamp", &R::Timestamp}, Field{"session", &R::Session}, Field{"request", &R::Request},
                      Field{"info", &R::Info}, Field{"authentication", &R::Authentication});
};
template <>
struct Fields<sb::StreamerBotAction> {
  using R = sb::StreamerBotAction;
  static constexpr auto list = std::make_tuple(
      Field{"id", &R::ID}, Field{"name", &R::Name}, Field{"group", &R::Group}, Field{"enabled", &R::Enabled},
      Field{"subaction_count", &R::Subaction_Count}, Field{"trigger_count", &R::Trigger_Count});
};
template <>
struct Fields<sb::ActionsReply> {
  static constexpr auto list = std::make_tuple(Field{"actions", &sb::ActionsReply::Actions});
};
template <>
struct Fields<sb::BroadcasterAccount> {
  using R = sb::BroadcasterAccount;
  static constexpr auto list = std::make_tuple(
      Field{"broadcastUser", &R::BroadcastUser}, Field{"broadcastUserName", &R::BroadcastUserName},
      Field{"broadcasterUserName", &R::BroadcasterUserName}, Field{"broadcasterLogin", &R::BroadcasterLogin});
};
template <>
struct Fields<sb::BroadcasterPlatforms> {
  using R = sb::BroadcasterPlatforms;
  static constexpr auto list =
      std::make_tuple(Field{"twitch", &R::Twitch}, Field{"youtube", &R::YouTube}, Field{"kick", &R::Kick});
};
template <>
struct Fields<sb::BroadcasterReply> {
  using R = sb::BroadcasterReply;
  static constexpr auto list = std::make_tuple(Field{"platforms", &R::Platforms}, Field{"connected", &R::Connected});
};
template <>
struct Fields<sb::CodeTrigger> {
  using R = sb::CodeTrigger;
  static constexpr auto list = std::make_tuple(Field{"name", &R::Name}, Field{"eventName", &R::EventName});
};
template <>
struct Fields<sb::CodeTriggersReply> {
  static constexpr auto list = std::make_tuple(Field{"triggers", &sb::CodeTriggersReply::Triggers});
};
}  // namespace common::json
