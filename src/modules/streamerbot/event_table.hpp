#pragma once
// The event table: what each Streamer.bot event sets in Touch Portal. Pure translation: an event
// in, log lines and state lines out; the caller writes the lines.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sdk/tp/client.hpp"

namespace sb {

struct Choice {
  std::string Title;
  std::string ID;
};

struct Titled {
  std::string Title;
};

struct CheerMessage {
  std::string DisplayName;
  std::int64_t Bits = 0;
};

struct YouTubeUser {
  std::string Name;
};

// Every member of an event's "data" that some row of the table reads, filled from the one parse
// of the message whatever the event. A member that is missing or of the wrong type leaves its
// field at the zero value, and the others are still taken.
struct EventData {
  common::json::TextOr<CheerMessage> Message;  // a cheer's object, a YouTube chat message's text
  std::string Title;                           // poll, prediction
  std::string ID;                              // poll, prediction
  std::vector<Choice> Choices;                 // poll
  std::vector<Choice> Outcomes;                // prediction
  Titled WinningChoice;                        // poll
  Titled WinningOutcome;                       // prediction
  std::int64_t Level = 0;                      // hype train
  YouTubeUser User;                            // YouTube chat
  common::json::Any Amount;                    // donations
  std::string Currency;
  std::string From;         // Streamlabs' donor
  std::string UserName;     // StreamElements' donor
  std::string DisplayName;  // a cheer in the flat shape: its members in "data" itself
  std::int64_t Bits = 0;
};

// The part of an event envelope the table reads.
struct EventEnvelope {
  EventData Data;
};

// What the client must do once an event has been handled.
enum class EventFollowUp { None, RequestActions };

// Handle one event by the event table: log its lines and append its state lines, in order, to
// `lines`. `message` is the whole envelope text (some rows show it); `event_source` and
// `event_type` are compared exactly. Returns `RequestActions` for a change of the action list.
// `alertHandled`: an alert handles the event too, so it is no Twitch type we did not subscribe to.
EventFollowUp HandleEvent(const EventData& data, std::string_view message, std::string_view event_source,
                          std::string_view event_type, std::string& lines, bool alertHandled = false);

}  // namespace sb

namespace common::json {
template <>
struct Fields<sb::Choice> {
  static constexpr auto list = std::make_tuple(Field{"title", &sb::Choice::Title}, Field{"id", &sb::Choice::ID});
};
template <>
struct Fields<sb::Titled> {
  static constexpr auto list = std::make_tuple(Field{"title", &sb::Titled::Title});
};
template <>
struct Fields<sb::CheerMessage> {
  static constexpr auto list =
      std::make_tuple(Field{"displayName", &sb::CheerMessage::DisplayName}, Field{"bits", &sb::CheerMessage::Bits});
};
template <>
struct Fields<sb::YouTubeUser> {
  static constexpr auto list = std::make_tuple(Field{"name", &sb::YouTubeUser::Name});
};
template <>
struct Fields<sb::EventData> {
  using R = sb::EventData;
  static constexpr auto list = std::make_tuple(
      Field{"message", &R::Message}, Field{"title", &R::Title}, Field{"id", &R::ID}, Field{"choices", &R::Choices},
      Field{"outcomes", &R::Outcomes}, Field{"winningChoice", &R::WinningChoice},
      Field{"winning_outcome", &R::WinningOutcome}, Field{"level", &R::Level}, Field{"user", &R::User},
      Field{"amount", &R::Amount}, Field{"currency", &R::Currency}, Field{"from", &R::From},
      Field{"username", &R::UserName}, Field{"displayName", &R::DisplayName}, Field{"bits", &R::Bits});
};
template <>
struct Fields<sb::EventEnvelope> {
  static constexpr auto list = std::make_tuple(Field{"data", &sb::EventEnvelope::Data});
};
}  // namespace common::json
