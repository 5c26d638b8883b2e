#pragma once
// The counters part: while any alert group is on, the deck shows how many follows, subs, resubs,
// gift subs, gift bombs, cheers, raids and redemptions this stream session has had. On every
// connection Streamer.bot's credits are asked for (GetCredits) and each counter is set to the
// length of its list; every alert after that adds one. An accepted "Clear credits" or "Fill the
// credits with test data" press asks again. A refused or unanswered GetCredits leaves the
// counters at what the plugin counted itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "modules/streamerbot/parts/part.hpp"

namespace sb {

class Session;

// The counters, in the order of their states; they outlive a connection (the client holds them).
struct SessionCounts {
  static constexpr std::size_t kCount = 8;
  std::array<std::int64_t, kCount> values{};
  // Chat messages the flood cap held back since start, and the count the deck shows.
  std::int64_t chatSkipped = 0;
  std::int64_t chatSkippedShown = 0;
};

// What a GetCredits reply is read for: the length of each list.
struct CreditsEvents {
  std::vector<common::json::Any> Follows;
  std::vector<common::json::Any> Subs;
  std::vector<common::json::Any> Resubs;
  std::vector<common::json::Any> GiftSubs;
  std::vector<common::json::Any> GiftBombs;
  std::vector<common::json::Any> Cheers;
  std::vector<common::json::Any> Raided;
  std::vector<common::json::Any> RewardRedemptions;
};
struct CreditsReply {
  CreditsEvents Events;
};

// The counters a GetCredits reply sets (lists that are missing or not lists count 0).
SessionCounts CountsOf(const CreditsReply& reply);

class CountersPart : public Part {
 public:
  explicit CountersPart(Session& session);
  void Subscribed() override;
  void Handled(const InboundMessage& in, const Alert* alert) override;
  void Pressed(std::string_view request, const std::string& id) override;
  void Replied(const InboundMessage& in) override;
  void SettingsChanged(const SettingsChange& change) override;

 private:
  void ask();
  bool creditsReply(const InboundMessage& in, std::string_view raw);

  Session& m_session;
  bool m_asked = false;
  // The ids of credits presses whose reply has not come, the newest last (a few at most).
  std::deque<std::string> m_presses;
};

}  // namespace sb

namespace common::json {
template <>
struct Fields<sb::CreditsEvents> {
  using R = sb::CreditsEvents;
  static constexpr auto list =
      std::make_tuple(Field{"follows", &R::Follows}, Field{"subs", &R::Subs}, Field{"resubs", &R::Resubs},
                      Field{"giftsubs", &R::GiftSubs}, Field{"giftbombs", &R::GiftBombs}, Field{"cheers", &R::Cheers},
                      Field{"raided", &R::Raided}, Field{"rewardredemptions", &R::RewardRedemptions});
};
template <>
struct Fields<sb::CreditsReply> {
  static constexpr auto list = std::make_tuple(Field{"events", &sb::CreditsReply::Events});
};
}  // namespace common::json
