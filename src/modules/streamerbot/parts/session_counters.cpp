#include "modules/streamerbot/parts/session_counters.hpp"

#include <algorithm>
#include <string>

#include "modules/streamerbot/catalogue.hpp"
#include "modules/streamerbot/client.hpp"
#include "modules/streamerbot/records.hpp"
#include "modules/streamerbot/routing.hpp"
#include "modules/streamerbot/session.hpp"
#include "sdk/tp/client.hpp"

namespace sb {

namespace {

// The id of our GetCredits request.
constexpr std::string_view kGetCreditsId = "getCredits";

// Credits presses remembered at once: more are unanswered ones, and the oldest goes.
constexpr std::size_t kPressesKept = 8;

using namespace catalogue;

// The state of each counter, in the order of SessionCounts.
constexpr const State* kCounterStates[SessionCounts::kCount] = {&kSessionFollows,  &kSessionSubs,       &kSessionResubs,
                                                                &kSessionGiftSubs, &kSessionGiftBombs,  &kSessionCheers,
                                                                &kSessionRaids,    &kSessionRedemptions};

// The Twitch alert each counter counts, as Streamer.bot's credits do.
struct Counted {
  std::string_view type;
  std::size_t counter;
};
constexpr Counted kCounted[] = {{"Follow", 0},   {"Sub", 1},   {"ReSub", 2}, {"GiftSub", 3},
                                {"GiftBomb", 4}, {"Cheer", 5}, {"Raid", 6},  {"RewardRedemption", 7}};

void appendCounter(std::string& lines, const SessionCounts& counts, std::size_t counter) {
  tp::AppendStateUpdate(lines, kCounterStates[counter]->id, std::to_string(counts.values[counter]));
}

}  // namespace

SessionCounts CountsOf(const CreditsReply& reply) {
  const CreditsEvents& e = reply.Events;
  SessionCounts counts;
  std::size_t i = 0;
  for (const auto* list :
       {&e.Follows, &e.Subs, &e.Resubs, &e.GiftSubs, &e.GiftBombs, &e.Cheers, &e.Raided, &e.RewardRedemptions}) {
    counts.values[i++] = static_cast<std::int64_t>(list->size());
  }
  return counts;
}

CountersPart::CountersPart(Session& session) : m_session(session) {
  m_session.Route(std::string(kGetCreditsId),
                  [this](InboundMessage& in, std::string_view raw) { return creditsReply(in, raw); });
}

void CountersPart::Subscribed() {
  if (m_session.AlertGroupsOn() != kNoAlertGroups) ask();
}

void CountersPart::SettingsChanged(const SettingsChange& change) {
  // Counters turned on during a connection start from the credits too.
  if (change.alerts && !m_asked && m_session.AlertGroupsOn() != kNoAlertGroups) ask();
}

void CountersPart::ask() {
  m_asked = true;
  m_session.Send(common::json::Encode(PlainRequest{"GetCredits", std::string(kGetCreditsId)}));
  // Unanswered: the counters stay what they are, and a late reply is still taken.
  m_session.Await(kGetCreditsId, m_session.Limits().deckRepliesTimeout);
}

bool CountersPart::creditsReply(const InboundMessage& in, std::string_view raw) {
  // Only the counters ask for it: a refusal is a server without credits, not told on the deck.
  if (!m_session.DeckOn()) return false;
  if (in.Head.Status != "ok") return true;
  // Read once per connection or press, so it is read here rather than with every message.
  CreditsReply reply;
  static_cast<void>(common::json::Decode(raw, reply));
  SessionCounts& counts = m_session.Counts();
  counts.values = CountsOf(reply).values;
  for (std::size_t i = 0; i < SessionCounts::kCount; ++i) appendCounter(m_session.Lines(), counts, i);
  m_session.Flush();
  return true;
}

void CountersPart::Handled(const InboundMessage& in, const Alert* alert) {
  if (!alert || alert->source != kSourceTwitch || !in.Alert) return;
  if (alert->skip && alert->skip(in.Alert->Data)) return;
  for (const Counted& counted : kCounted) {
    if (counted.type != alert->type) continue;
    SessionCounts& counts = m_session.Counts();
    ++counts.values[counted.counter];
    appendCounter(m_session.Lines(), counts, counted.counter);
    return;
  }
}

void CountersPart::Pressed(std::string_view request, const std::string& id) {
  if (m_session.AlertGroupsOn() == kNoAlertGroups) return;
  if (request != "ClearCredits" && request != "TestCredits") return;
  if (m_presses.size() == kPressesKept) m_presses.pop_front();
  m_presses.push_back(id);
}

void CountersPart::Replied(const InboundMessage& in) {
  const auto it = std::find(m_presses.begin(), m_presses.end(), in.Head.ID);
  if (it == m_presses.end()) return;
  m_presses.erase(it);
  if (in.Head.Status == "ok") ask();
}

}  // namespace sb
