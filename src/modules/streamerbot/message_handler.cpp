/*
 * Sorts each incoming Streamer.bot message by which of its fields are filled and acts on it: a
 * greeting leads to authentication or the session, a response refreshes the action list or is
 * logged, and an event updates Touch Portal states. The message is decoded first into a small
 * common shape, then again from the raw text by the handler that needs it. Events go through a
 * table of routes whose first matching row picks the function to run. Those functions cannot send
 * to Streamer.bot, so they return a follow-up, and eventHandler makes the request for them.
 */
#include "modules/streamerbot/message_handler.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "modules/streamerbot/sb.hpp"

// ---- Event shapes: each branch reads only the members it uses, from the top of the envelope ----

namespace sb {
namespace {

template <class T>
struct Envelope {
  T Data;
};

struct Choice {
  std::string Title;
  std::string ID;
};

// Shared by the poll and prediction results, of which only the winner's title is shown.
struct Titled {
  std::string Title;
};

struct CheerMessage {
  std::string DisplayName;
  // The explicit zero matters: a missing member leaves the field as it was, and an integer without
  // an initialiser would be indeterminate.
  std::int64_t Bits = 0;
};
struct CheerData {
  CheerMessage Message;
};

struct PollCreatedData {
  std::string Title;
  std::string Poll_ID;
  std::vector<Choice> Choices;
};
struct PollEndedData {
  Titled WinningChoice;
};

struct PredictionCreatedData {
  std::string Prediction_Title;
  std::string Prediction_ID;
  std::vector<Choice> Options;
};
struct PredictionCompletedData {
  Titled WinningChoice;
};

struct HypeTrainData {
  std::int64_t Level = 0;
};

struct YouTubeUser {
  std::string Name;
};
struct YouTubeMessageData {
  YouTubeUser User;
  std::string Message;
};


}  // namespace
}  // namespace sb

namespace common::json {
// These tables live in common::json because a specialization belongs to its template's namespace,
// and they stand before the first Decode of the shapes, since a specialization must be declared
// before it is used. Each entry pairs a JSON key with the member it fills.
template <class T> struct Fields<sb::Envelope<T>> {
  static constexpr auto list = std::make_tuple(Field{"data", &sb::Envelope<T>::Data});
};
template <> struct Fields<sb::Choice> {
  static constexpr auto list = std::make_tuple(Field{"title", &sb::Choice::Title}, Field{"id", &sb::Choice::ID});
};
template <> struct Fields<sb::Titled> {
  static constexpr auto list = std::make_tuple(Field{"title", &sb::Titled::Title});
};
template <> struct Fields<sb::CheerMessage> {
  static constexpr auto list = std::make_tuple(Field{"displayName", &sb::CheerMessage::DisplayName},
                                               Field{"bits", &sb::CheerMessage::Bits});
};
template <> struct Fields<sb::CheerData> {
  static constexpr auto list = std::make_tuple(Field{"message", &sb::CheerData::Message});
};
template <> struct Fields<sb::PollCreatedData> {
  using R = sb::PollCreatedData;
  static constexpr auto list =
      std::make_tuple(Field{"title", &R::Title}, Field{"id", &R::Poll_ID}, Field{"choices", &R::Choices});
};
template <> struct Fields<sb::PollEndedData> {
  static constexpr auto list = std::make_tuple(Field{"winningChoice", &sb::PollEndedData::WinningChoice});
};
template <> struct Fields<sb::PredictionCreatedData> {
  using R = sb::PredictionCreatedData;
  // The key is "outcomes" although the member is Options: only this string has to match the
  // message.
  static constexpr auto list = std::make_tuple(Field{"title", &R::Prediction_Title}, Field{"id", &R::Prediction_ID},
                                               Field{"outcomes", &R::Options});
};
template <> struct Fields<sb::PredictionCompletedData> {
  // This key is written in snake_case, unlike the "winningChoice" of a poll, so the two results
  // need separate shapes though both hold a Titled.
  static constexpr auto list =
      std::make_tuple(Field{"winning_outcome", &sb::PredictionCompletedData::WinningChoice});
};
template <> struct Fields<sb::HypeTrainData> {
  static constexpr auto list = std::make_tuple(Field{"level", &sb::HypeTrainData::Level});
};
template <> struct Fields<sb::YouTubeUser> {
  static constexpr auto list = std::make_tuple(Field{"name", &sb::YouTubeUser::Name});
};
template <> struct Fields<sb::YouTubeMessageData> {
  static constexpr auto list = std::make_tuple(Field{"user", &sb::YouTubeMessageData::User},
                                               Field{"message", &sb::YouTubeMessageData::Message});
};
}  // namespace common::json

namespace sb {

namespace {

// The donor's name is "from" for Streamlabs and "username" for StreamElements.
template <const char* DonorKey>
struct Donation {
  // Any keeps the amount in whatever JSON type it comes, and TextOf makes text of it later.
  common::json::Any Amount;
  std::string Currency;
  std::string UserName;
};
// Named arrays, because a string literal cannot be a template argument while the address of a
// static array can.
constexpr char kStreamlabsDonor[] = "from";
constexpr char kStreamElementsDonor[] = "username";

}  // namespace
}  // namespace sb

namespace common::json {
template <const char* DonorKey> struct Fields<sb::Donation<DonorKey>> {
  using R = sb::Donation<DonorKey>;
  // The donor's key comes from the template argument, so {"from":"Ann"} fills UserName for
  // Streamlabs and {"username":"Ann"} fills it for StreamElements.
  static constexpr auto list = std::make_tuple(Field{"amount", &R::Amount}, Field{"currency", &R::Currency},
                                               Field{DonorKey, &R::UserName});
};
}  // namespace common::json

namespace sb {

namespace {

// Decoding errors are not acted on in the event table: a member that is missing or of the wrong
// type leaves its field at the zero value, and the other fields are still taken.
template <class T>
T decodeData(const std::string& message) {
  Envelope<T> envelope;
  static_cast<void>(common::json::Decode(message, envelope));
  // A member of a local is not moved by itself on return; without std::move its strings and
  // vectors would be copied.
  return std::move(envelope.Data);
}

void set(tp::TPClient& tp, std::string_view id, const std::string& value) { tp.UpdateState(std::string(id), value); }

// Copies `list` into the fixed slots; entries beyond the last slot are ignored.
template <std::size_t N>
std::array<Choice, N> fillSlots(const std::vector<Choice>& list) {
  // Value-initialised, so slots past the end of a short list hold an empty title and ID.
  std::array<Choice, N> slots{};
  for (std::size_t i = 0; i < N && i < list.size(); ++i) slots[i] = list[i];
  return slots;
}

using Branch = EventFollowUp (*)(tp::TPClient& tp, const std::string& message);

// ---- Twitch ----

EventFollowUp cheer(tp::TPClient& tp, const std::string& message) {
  const auto data = decodeData<CheerData>(message);
  set(tp, ids::kStateLastCheer, data.Message.DisplayName);
  set(tp, ids::kStateCheerAmount, std::to_string(data.Message.Bits));
  return EventFollowUp::None;
}

EventFollowUp pollCreated(tp::TPClient& tp, const std::string& message) {
  const auto data = decodeData<PollCreatedData>(message);
  const auto slots = fillSlots<ids::kPollSlots>(data.Choices);
  set(tp, ids::kStatePollId, data.Poll_ID);
  set(tp, ids::kStatePollTitle, data.Title);
  set(tp, ids::kStatePollActive, "true");
  // Slot numbers in the ids start at 1, array indexes at 0. Every slot is written, even an empty
  // one, so the options of an earlier, longer poll do not linger.
  for (int n = 1; n <= ids::kPollSlots; ++n) {
    const Choice& slot = slots[static_cast<std::size_t>(n - 1)];
    set(tp, ids::PollOption(n), slot.Title);
    set(tp, ids::PollOptionId(n), slot.ID);
  }
  return EventFollowUp::None;
}

// Serves both a completed and a terminated poll. One without a winning choice writes an empty
// winner, which clears that of the poll before; title, id and options stay.
EventFollowUp pollEnded(tp::TPClient& tp, const std::string& message) {
  const auto data = decodeData<PollEndedData>(message);
  set(tp, ids::kStatePollActive, "false");
  set(tp, ids::kStatePollWinner, data.WinningChoice.Title);
  return EventFollowUp::None;
}

EventFollowUp predictionCreated(tp::TPClient& tp, const std::string& message) {
  const auto data = decodeData<PredictionCreatedData>(message);
  const auto slots = fillSlots<ids::kPredictionSlots>(data.Options);
  set(tp, ids::kStatePredictionActive, "true");
  set(tp, ids::kStatePredictionTitle, data.Prediction_Title);
  set(tp, ids::kStatePredictionId, data.Prediction_ID);
  // As with polls, unused slots are written empty to clear what the last prediction left in them.
  for (int n = 1; n <= ids::kPredictionSlots; ++n) {
    const Choice& slot = slots[static_cast<std::size_t>(n - 1)];
    set(tp, ids::PredictionOption(n), slot.Title);
    set(tp, ids::PredictionOptionId(n), slot.ID);
  }
  return EventFollowUp::None;
}

// Only the active flag changes; the winner state keeps the result of the last completed
// prediction.
EventFollowUp predictionCanceled(tp::TPClient& tp, const std::string&) {
  set(tp, ids::kStatePredictionActive, "false");
  return EventFollowUp::None;
}

EventFollowUp predictionCompleted(tp::TPClient& tp, const std::string& message) {
  const auto data = decodeData<PredictionCompletedData>(message);
  set(tp, ids::kStatePredictionActive, "false");
  set(tp, ids::kStatePredictionWinner, data.WinningChoice.Title);
  return EventFollowUp::None;
}

EventFollowUp hypeTrainStart(tp::TPClient& tp, const std::string& message) {
  const auto data = decodeData<HypeTrainData>(message);
  set(tp, ids::kStateHypeTrainActive, "true");
  set(tp, ids::kStateHypeTrainLevel, std::to_string(data.Level));
  return EventFollowUp::None;
}

// Leaves the active state alone: hypeTrainStart sets it and hypeTrainEnd clears it.
EventFollowUp hypeTrainLevelUp(tp::TPClient& tp, const std::string& message) {
  const auto data = decodeData<HypeTrainData>(message);
  set(tp, ids::kStateHypeTrainLevel, std::to_string(data.Level));
  return EventFollowUp::None;
}

EventFollowUp hypeTrainEnd(tp::TPClient& tp, const std::string&) {
  set(tp, ids::kStateHypeTrainActive, "false");
  return EventFollowUp::None;
}

// A type we did not subscribe to: show it, so that new Streamer.bot events can be spotted.
EventFollowUp otherTwitch(tp::TPClient&, const std::string& message) {
  common::PrintStdout(message + "\n");
  return EventFollowUp::None;
}

// ---- YouTube ----

EventFollowUp youTubeMessage(tp::TPClient& tp, const std::string& message) {
  const auto data = decodeData<YouTubeMessageData>(message);
  set(tp, ids::kStateYouTubeUser, data.User.Name);
  set(tp, ids::kStateYouTubeMessage, data.Message);
  return EventFollowUp::None;
}

// ---- General ----

EventFollowUp custom(tp::TPClient&, const std::string& message) {
  common::Log("Custom Event Data: " + message + "\n");
  return EventFollowUp::None;
}

// ---- Application ----

EventFollowUp actionsChanged(tp::TPClient&, const std::string&) { return EventFollowUp::RequestActions; }

// ---- Donations ----

template <const char* DonorKey>
EventFollowUp donation(tp::TPClient& tp, const std::string& message, std::string_view platform) {
  const auto data = decodeData<Donation<DonorKey>>(message);
  const std::string dono = common::TextOf(data.Amount) + " " + data.Currency;
  common::Log(data.UserName + " donated " + dono + " [" + std::string(platform) + "]\n");
  set(tp, ids::kStateDonationUser, data.UserName);
  set(tp, ids::kStateDonationAmount, dono);
  return EventFollowUp::None;
}

// The wrapper fixes the donor key and the platform name, giving the three-argument donation the
// two-argument signature that Branch needs for the table.
EventFollowUp streamlabs(tp::TPClient& tp, const std::string& message) {
  return donation<kStreamlabsDonor>(tp, message, "Streamlabs");
}

EventFollowUp streamElements(tp::TPClient& tp, const std::string& message) {
  return donation<kStreamElementsDonor>(tp, message, "StreamElements");
}

// One row per handled event. An empty `type` takes every type of its source that no row above
// it names. `logLine`, when not empty, is logged before the branch runs.
struct EventRoute {
  std::string_view source;
  std::string_view type;
  std::string_view logLine;
  Branch branch;
};

// Order matters: HandleEvent stops at the first match, so the Twitch row with the empty type must
// stay below every other Twitch row, or it would take their events.
constexpr EventRoute kEventTable[] = {
    // Twitch
    {"Twitch", "Cheer", "", cheer},
    {"Twitch", "PollCreated", "Poll Created", pollCreated},
    {"Twitch", "PollCompleted", "Poll Completed", pollEnded},
    {"Twitch", "PollTerminated", "Poll Terminated", pollEnded},
    {"Twitch", "PredictionCreated", "Prediction Created", predictionCreated},
    {"Twitch", "PredictionCanceled", "Prediction Cancelled", predictionCanceled},
    {"Twitch", "PredictionCompleted", "Prediction Solved", predictionCompleted},
    {"Twitch", "HypeTrainStart", "Hype Train Started!", hypeTrainStart},
    {"Twitch", "HypeTrainLevelUp", "Hype Train Leveld Up!", hypeTrainLevelUp},
    {"Twitch", "HypeTrainEnd", "Hype Train Ended", hypeTrainEnd},
    {"Twitch", "", "", otherTwitch},
    // YouTube
    {"YouTube", "Message", "", youTubeMessage},
    // General
    {"General", "Custom", "", custom},
    // Application
    {"Application", "ActionAdded", "Actions updated", actionsChanged},
    {"Application", "ActionUpdated", "Actions updated", actionsChanged},
    {"Application", "ActionDeleted", "Actions updated", actionsChanged},
    // Donations: every event of these sources counts as one, whatever its type
    {"Streamlabs", "", "", streamlabs},
    {"StreamElements", "", "", streamElements},
};

}  // namespace

// ---- Classification and the pieces that need no connection ----

MsgType checkMsgType(const SB_Msg_Check& msg) {
  // Request is tested first, so a message with a request is Pairing even if it also has an id and
  // a status. The other kinds need both of their fields: an event type without a source is Idk.
  if (!msg.Request.empty()) return MsgType::Pairing;
  if (!msg.ID.empty() && !msg.Status.empty()) return MsgType::Response;
  if (!msg.Event.Type.empty() && !msg.Event.Source.empty()) return MsgType::Event;
  return MsgType::Idk;
}

std::string UnclassifiedLine(const SB_Msg_Check& msg) {
  return "{" + msg.Request + " " + msg.ID + " " + msg.Status + " {" + msg.Event.Source + " " + msg.Event.Type + "} " +
         common::TextOf(msg.Data) + " " + msg.Timestamp + "}\n";
}

// Disabled counts the disabled actions whether or not they are hidden. With three actions, one of
// them disabled, the result is 2 names and Disabled 1 when hiding, and 3 names and Disabled 1 when
// not.
CatalogueChoices ChoicesFor(const std::vector<StreamerBotAction>& actions, bool hideDisabled) {
  CatalogueChoices choices;
  for (const auto& action : actions) {
    if (!action.Enabled) ++choices.Disabled;
    if (action.Enabled || !hideDisabled) choices.Names.push_back(action.Name);
  }
  return choices;
}

EventFollowUp HandleEvent(tp::TPClient& tp, const std::string& message, std::string_view event_source,
                          std::string_view event_type) {
  for (const auto& route : kEventTable) {
    // An empty route type matches any type: a Twitch "Follow" falls through to the last Twitch
    // row, while a YouTube "Follow" matches no row and ends at None.
    if (route.source != event_source || (!route.type.empty() && route.type != event_type)) continue;
    if (!route.logLine.empty()) common::Log(route.logLine);
    return route.branch(tp, message);
  }
  return EventFollowUp::None;  // a source or type we do not handle
}

// ---- SB_Client's inbound side, on the reader thread ----

void SB_Client::message_handler(const std::string& raw_message) {
  SB_Msg_Check msg;
  static_cast<void>(common::json::Decode(raw_message, msg));  // whatever was filled is used
  // The reply to our Authenticate request, whatever else it carries.
  if (!m_authRequestId.empty() && msg.ID == m_authRequestId) {
    // The emptiness test in the condition matters: while no request is pending, a message without
    // an id would otherwise equal the empty m_authRequestId and land here.
    authenticationReply(msg);
    return;
  }
  switch (checkMsgType(msg)) {
    case MsgType::Pairing:
      pairingHandler(raw_message);
      break;
    case MsgType::Response:
      responseHandler(raw_message);
      break;
    case MsgType::Event:
      eventHandler(raw_message, msg.Event.Source, msg.Event.Type);
      break;
    case MsgType::Idk:
      common::PrintStdout(UnclassifiedLine(msg));
      break;
  }
}

void SB_Client::pairingHandler(const std::string& raw_message) {
  PairResponse hello;
  static_cast<void>(common::json::Decode(raw_message, hello));
  if (hello.Request != "Hello") return;
  // A new greeting voids an authentication still waiting: a late reply to it no longer matches in
  // message_handler.
  m_authRequestId.clear();
  common::Log("Connected with StreamerBot ✅");
  m_tp.UpdateState(std::string(ids::kStateConnected), "Connected");
  if (hello.Authentication) {
    std::string password;
    {
      // The password is copied under the lock, which is released before authenticate runs.
      std::lock_guard lock(m_mutex);
      password = m_settings.Password;
    }
    // Subscribe and GetActions wait for the server to accept the password.
    if (!password.empty()) return authenticate(password, *hello.Authentication);
    common::Log("StreamerBot asks for authentication but the \"Password\" setting is empty: requests may fail "
                "until it is set");
  }
  // Reached when no authentication is asked for or no password is set; otherwise
  // authenticationReply starts the session after an "ok".
  startSession();
}

void SB_Client::authenticationReply(const SB_Msg_Check& reply) {
  // Cleared whatever the outcome, so one reply settles the request and later messages are sorted
  // in the usual way.
  m_authRequestId.clear();
  if (reply.Status == "ok") {
    common::Log("Authenticated with StreamerBot ✅");
    startSession();
    return;
  }
  // Trying the same password again cannot help: stay quiet on this connection until it is lost
  // or the setting changes.
  {
    std::lock_guard lock(m_mutex);
    m_authRefused = true;
  }
  common::Log("Authentication with StreamerBot failed ❌ The \"Password\" setting must match the password of "
              "StreamerBot's WebSocket server");
}

void SB_Client::responseHandler(const std::string& raw_message) {
  SB_Msg_Check msg;
  static_cast<void>(common::json::Decode(raw_message, msg));
  // The id tells which request is being answered; a "getActions" reply with any other status
  // leaves the catalogue as it is.
  if (msg.ID == "getActions" && msg.Status == "ok") {
    updateActions(raw_message);
  } else if (msg.ID == "Subscribe" && msg.Status == "ok") {
    common::Log("Subscribed to SB events ✅");
  } else if (msg.Status == "ok") {
    common::Log("Success ✅");
  }
  // A failed request is dropped without a word.
}

void SB_Client::updateActions(const std::string& raw_message) {
  ActionsReply reply;
  // Unlike events, where partial data is used, an error here rejects the whole reply: half a list
  // would take actions out of the choices.
  if (const auto result = common::json::Decode(raw_message, reply); !result.ok()) {
    // A malformed reply must not end the plugin: keep the previous catalogue and choice list.
    common::Log("Failed to decode actions:" + result.error);
    return;
  }
  bool hideDisabled = false;
  {
    std::lock_guard lock(m_mutex);
    hideDisabled = m_settings.Ignored_Disabled_Actions;
  }
  // The list is moved before the choices are made, so ChoicesFor must read m_actions and not
  // reply.Actions, whose content has been handed over.
  m_actions = std::move(reply.Actions);
  auto choices = ChoicesFor(m_actions, hideDisabled);
  m_disabledActions = choices.Disabled;
  m_tp.UpdateChoice(std::string(ids::kChoiceActionList), choices.Names);
  // The first count includes disabled actions even when they are hidden from the list: 3 actions
  // with one disabled are logged as 3 and 1.
  common::Log("Got " + std::to_string(m_actions.size()) + " SB Actions ✅ (" + std::to_string(m_disabledActions) +
              " Disabled)\n");
}

void SB_Client::eventHandler(const std::string& message, const std::string& event_source,
                             const std::string& event_type) {
  // The event's own data is not used to patch the catalogue; the whole list is asked for again.
  // The result of the call is ignored, so a request that fails leaves the old list in place.
  if (HandleEvent(m_tp, message, event_source, event_type) == EventFollowUp::RequestActions) {
    static_cast<void>(requestActions());
  }
}

}  // namespace sb
