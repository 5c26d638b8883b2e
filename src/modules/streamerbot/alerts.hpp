#pragma once
// Alerts: Streamer.bot events that reach Touch Portal on every occurrence. Each alert is one row
// of the alert table in the catalogue: its Streamer.bot source and type, its group, the values it
// reads (each with its fallbacks), the "last …" states those values set and the event that
// carries them as local states. The subscriptions, the decoding, the states, the events and
// entry.tp all come from it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "modules/streamerbot/catalogue.hpp"
#include "modules/streamerbot/records.hpp"

namespace sb {

// The groups the "Alerts" setting turns on, as bits of one set (AlertGroup: catalogue.hpp).
using AlertGroups = std::uint8_t;
inline constexpr AlertGroups kNoAlertGroups = 0;
inline constexpr AlertGroups kAllAlertGroups = 31;

inline constexpr bool HasGroup(AlertGroups groups, AlertGroup group) {
  return (groups & static_cast<AlertGroups>(group)) != 0;
}

// The groups a value of the "Alerts" setting names: a comma-separated list of "twitch",
// "youtube", "kick", "donations", "stream", "all" (every group but "chat") or "chat", in any
// letter case, blanks around each name trimmed. Names that are none of these are appended to `unknown` as written (trimmed); empty
// items are passed over.
AlertGroups ParseAlertGroups(std::string_view text, std::vector<std::string>& unknown);

// ---- What alerts read of an event's "data" ----

struct AlertUser {
  std::string Name;
  std::string DisplayNameSnake;  // "display_name": Twitch chat, 2022
  std::string Login;
};
// A cheer's "message" object; in other events "message" is the text.
// A chat message's too.
struct AlertMessage {
  std::string DisplayName;
  common::json::Any Bits;
  std::string Message;
  std::string UserName;  // chat: "username"
};
// A poll's winning choice, a prediction's winning outcome.
struct AlertTitled {
  std::string Title;
};
struct AlertReward {
  std::string Title;
  common::json::Any Cost;
};

// Every member some alert reads, under each name Streamer.bot has used for it, filled from the
// one parse of the message. Numbers (and tiers, which are texts in some versions) are kept as
// they came; a member that is missing or of a type the alert cannot use reads as empty.
struct AlertData {
  AlertUser User;                              // the current shape: who
  std::string UserNameSnake;                   // "user_name": redemptions, follows (EventSub)
  std::string DisplayName;                     // 2022/2023 flat shape
  common::json::TextOr<AlertMessage> Message;  // cheer object, or a text
  std::string Text;                            // resub message (current)
  common::json::Any Bits;                      // cheer, newer servers
  common::json::Any SubTierSnake;              // "sub_tier"
  common::json::Any SubTier;                   // "subTier"
  common::json::Any Tier;                      // YouTube
  std::optional<bool> IsPrimeSnake;            // "is_prime"
  std::optional<bool> IsPrime;                 // "isPrime"
  common::json::Any CumulativeMonths;          // Twitch resub
  common::json::Any StreakMonths;              // Twitch resub
  common::json::Any Duration;                  // Kick: months
  common::json::Any MonthsSubscribed;          // Kick resub
  AlertUser Recipient;                         // gift sub, current shape
  std::string RecipientDisplayName;            // 2023 flat
  std::string RecipientUserName;               // 2023 flat
  std::vector<AlertUser> Recipients;           // gift bombs: one per gift
  bool FromCommunitySubGift = false;           // a gift sub that belongs to a bomb
  bool FromSubBomb = false;                    // the same, 2023
  common::json::Any Total;                     // gift bomb
  common::json::Any Gifts;                     // gift bomb, 2023
  common::json::Any Count;                     // YouTube membership gift
  std::string RaiderName;                      // "from_broadcaster_user_name"
  common::json::Any Viewers;                   // raid (EventSub), viewer count
  common::json::Any ViewerCount;               // raid, 2023
  AlertReward Reward;                          // redemption
  std::string Title;                           // redemption 2022 flat; stream title fallback
  common::json::Any Cost;                      // redemption 2022 flat
  std::string UserInput;                       // redemption
  std::string LevelName;                       // YouTube membership
  common::json::Any Amount;                    // donations, YouTube Super Chats
  std::string Currency;                        // donations
  std::string CurrencyCode;                    // YouTube
  std::string From;                            // Streamlabs, Ko-fi donor
  std::string UserName;                        // StreamElements donor
  std::string Status;                          // stream title
  common::json::TextOr<AlertUser> Game;        // stream game: {"name":…} or a text
  AlertTitled WinningChoice;                   // poll
  AlertTitled WinningChoiceSnake;              // poll (EventSub)
  AlertTitled WinningOutcomeSnake;             // prediction
  AlertTitled WinningOutcome;                  // prediction, camel case
  common::json::Any Level;                     // hype train
  common::json::Any LengthSeconds;             // ad break, current shape: "length_seconds"
  common::json::Any Length;                    // ad break, 2023
  common::json::Any AdLength;                  // upcoming ad break: its length in seconds
  common::json::Any Minutes;                   // upcoming ad break: minutes until it
  common::json::Any NextAdAt;                  // upcoming ad break: when it starts
};

struct AlertEnvelope {
  AlertData Data;
};

// ---- The table (catalogue.hpp) ----

// The alert of an enabled group for an event of `source` and `type` (compared exactly), or null.
const Alert* FindAlert(AlertGroups enabled, std::string_view source, std::string_view type);

// Append the lines of one occurrence of `alert` to `lines`: its "last …" states, then its
// "triggerEvent" with the local states; nothing for an occurrence the row skips.
void HandleAlert(const Alert& alert, const AlertData& data, std::string& lines);

// ---- Subscriptions ----

struct OfferedEvents;
// Whether `offered` lists `type` for `source` (letter case aside); every event when it is null.
bool Offers(const OfferedEvents* offered, std::string_view source, std::string_view type);

// The events a GetEvents reply lists, for the sources alerts use.
struct OfferedEvents {
  std::vector<std::string> Twitch;
  std::vector<std::string> YouTube;
  std::vector<std::string> Kick;
  std::vector<std::string> Streamlabs;
  std::vector<std::string> StreamElements;
  std::vector<std::string> Kofi;
};
struct EventsReply {
  OfferedEvents Events;
};

// A Subscribe or UnSubscribe request (`request`, `id`) for the alerts of `groups` that the server
// offers (every one when `offered` is null), each event once, sources and types in table order.
// With `withDefaults` the default subscription's events come first, in its order; without it
// they are left out, so that an UnSubscribe never removes them. Empty when no event is left.
std::string AlertSubscription(std::string_view request, std::string_view id, AlertGroups groups,
                              const OfferedEvents* offered, bool withDefaults);
// The same request as a record, to add to before it is written; none when no event is left.
std::optional<SubscribeRequest> AlertSubscriptionRequest(std::string_view request, std::string_view id,
                                                         AlertGroups groups, const OfferedEvents* offered,
                                                         bool withDefaults);

}  // namespace sb

namespace common::json {
template <>
struct Fields<sb::AlertUser> {
  using R = sb::AlertUser;
  static constexpr auto list =
      std::make_tuple(Field{"name", &R::Name}, Field{"display_name", &R::DisplayNameSnake}, Field{"login", &R::Login});
};
template <>
struct Fields<sb::AlertMessage> {
  using R = sb::AlertMessage;
  static constexpr auto list = std::make_tuple(Field{"displayName", &R::DisplayName}, Field{"bits", &R::Bits},
                                               Field{"message", &R::Message}, Field{"username", &R::UserName});
};
template <>
struct Fields<sb::AlertTitled> {
  static constexpr auto list = std::make_tuple(Field{"title", &sb::AlertTitled::Title});
};
template <>
struct Fields<sb::AlertReward> {
  using R = sb::AlertReward;
  static constexpr auto list = std::make_tuple(Field{"title", &R::Title}, Field{"cost", &R::Cost});
};
template <>
struct Fields<sb::AlertData> {
  using R = sb::AlertData;
  static constexpr auto list = std::make_tuple(
      Field{"user", &R::User}, Field{"user_name", &R::UserNameSnake}, Field{"displayName", &R::DisplayName},
      Field{"message", &R::Message}, Field{"text", &R::Text}, Field{"bits", &R::Bits},
      Field{"sub_tier", &R::SubTierSnake}, Field{"subTier", &R::SubTier}, Field{"tier", &R::Tier},
      Field{"is_prime", &R::IsPrimeSnake}, Field{"isPrime", &R::IsPrime},
      Field{"cumulativeMonths", &R::CumulativeMonths}, Field{"streakMonths", &R::StreakMonths},
      Field{"duration", &R::Duration}, Field{"monthsSubscribed", &R::MonthsSubscribed},
      Field{"recipient", &R::Recipient}, Field{"recipientDisplayName", &R::RecipientDisplayName},
      Field{"recipientUserName", &R::RecipientUserName}, Field{"recipients", &R::Recipients},
      Field{"fromCommunitySubGift", &R::FromCommunitySubGift}, Field{"fromSubBomb", &R::FromSubBomb},
      Field{"total", &R::Total}, Field{"gifts", &R::Gifts}, Field{"count", &R::Count},
      Field{"from_broadcaster_user_name", &R::RaiderName}, Field{"viewers", &R::Viewers},
      Field{"viewerCount", &R::ViewerCount}, Field{"reward", &R::Reward}, Field{"title", &R::Title},
      Field{"cost", &R::Cost}, Field{"user_input", &R::UserInput}, Field{"levelName", &R::LevelName},
      Field{"amount", &R::Amount}, Field{"currency", &R::Currency}, Field{"currencyCode", &R::CurrencyCode},
      Field{"from", &R::From}, Field{"username", &R::UserName}, Field{"status", &R::Status}, Field{"game", &R::Game},
      Field{"winningChoice", &R::WinningChoice}, Field{"winning_choice", &R::WinningChoiceSnake},
      Field{"winning_outcome", &R::WinningOutcomeSnake}, Field{"winningOutcome", &R::WinningOutcome},
      Field{"level", &R::Level}, Field{"length_seconds", &R::LengthSeconds}, Field{"length", &R::Length},
      Field{"adLength", &R::AdLength}, Field{"minutes", &R::Minutes}, Field{"nextAdAt", &R::NextAdAt});
};
template <>
struct Fields<sb::AlertEnvelope> {
  static constexpr auto list = std::make_tuple(Field{"data", &sb::AlertEnvelope::Data});
};
template <>
struct Fields<sb::OfferedEvents> {
  using R = sb::OfferedEvents;
  static constexpr auto list = std::make_tuple(Field{"Twitch", &R::Twitch}, Field{"YouTube", &R::YouTube},
                                               Field{"Kick", &R::Kick}, Field{"Streamlabs", &R::Streamlabs},
                                               Field{"StreamElements", &R::StreamElements}, Field{"Kofi", &R::Kofi});
};
template <>
struct Fields<sb::EventsReply> {
  static constexpr auto list = std::make_tuple(Field{"events", &sb::EventsReply::Events});
};
}  // namespace common::json
