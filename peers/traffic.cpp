// The benchmark's traffic: see the header.

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "peers/framing.hpp"
#include "peers/traffic.hpp"

namespace peers {

namespace {

// Where the sequence number goes, in the templates below.
constexpr std::string_view kMark = "~~~~~~~~~";
static_assert(kMark.size() == kSeqDigits);

constexpr std::string_view kStamp = R"("timeStamp":"2024-03-09T21:32:04.4588947-05:00")";

std::vector<std::size_t> FindMarks(const std::string& text) {
  std::vector<std::size_t> at;
  for (std::size_t pos = text.find(kMark); pos != std::string::npos; pos = text.find(kMark, pos + kMark.size())) {
    at.push_back(pos);
  }
  return at;
}

std::string StateLine(std::string_view id, std::string_view value) {
  // The values used here hold no character that JSON escapes.
  return R"({"type":"stateUpdate","id":")" + std::string(id) + R"(","name":"","value":")" + std::string(value) +
         "\"}\n";
}

Workload Make(std::string name, std::string message, std::string lines, std::size_t linesPerEvent) {
  Workload w;
  w.name = std::move(name);
  w.message = std::move(message);
  const auto messageSlots = FindMarks(w.message);
  if (messageSlots.empty()) throw std::logic_error("workload without a sequence slot");
  w.messageSlot = messageSlots.front();
  w.frame = ServerFrame(kText, w.message);
  const std::size_t head = w.frame.size() - w.message.size();
  for (std::size_t at : messageSlots) w.frameSlots.push_back(at + head);
  w.lines = std::move(lines);
  w.lineSlots = FindMarks(w.lines);
  w.linesPerEvent = linesPerEvent;
  PatchSeq(w.message.data(), messageSlots, 0);
  PatchSeq(w.frame.data(), w.frameSlots, 0);
  return w;
}

}  // namespace

void PatchSeq(char* base, const std::vector<std::size_t>& slots, std::uint64_t seq) {
  char digits[kSeqDigits];
  std::uint64_t v = kSeqBase + seq;
  for (std::size_t i = kSeqDigits; i-- > 0;) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  for (std::size_t at : slots) std::memcpy(base + at, digits, kSeqDigits);
}

std::uint64_t ReadSeq(const char* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kSeqDigits; ++i) v = v * 10 + static_cast<std::uint64_t>(p[i] - '0');
  return v - kSeqBase;
}

Workload CheerLarge() {
  std::string m = "{" + std::string(kStamp) +
                  R"(,"event":{"source":"Twitch","type":"Cheer"},"data":{"message":{"internal":false,)"
                  R"("userId":"123456789","username":"viewer~~~~~~~~~",)"
                  R"("role":1,"subscriber":true,"subscriptionTier":"1000","displayName":"Viewer~~~~~~~~~",)"
                  R"("message":"Cheer100 Cheer100 what a run, keep going!",)"
                  R"("isHighlighted":false,"isMe":false,"isCustomReward":false,"isAnonymous":false,"isReply":false,)"
                  R"("bits":~~~~~~~~~,"firstMessage":false,"returningChatter":false,"hasBits":true,"emotes":[],)"
                  R"("cheerEmotes":[{"bits":100,"color":"#9c3ee8","type":"Cheer","startIndex":0,"endIndex":7,)"
                  R"("imageUrl":"https://d3aqoihi2n8ty8.cloudfront.net/actions/cheer/dark/100/4.gif"},)"
                  R"({"bits":100,"color":"#9c3ee8","type":"Cheer","startIndex":9,"endIndex":16,"imageUrl":null}],)"
                  R"("badges":[{"name":"subscriber","version":"12"},)"
                  R"({"name":"bits","version":"1000"}],)"
                  R"("monthsSubscribed":12,"color":"#1E90FF","replyParent":null,"pinned":null,"score":0.75},)"
                  R"("user":{"id":"123456789","login":"viewer~~~~~~~~~","name":"Viewer~~~~~~~~~","type":"twitch",)"
                  R"("role":1,"subscribed":true,"monthsSubscribed":12,"badges":[]},)"
                  R"("bits":~~~~~~~~~,"anonymous":false,"isTest":false}})";
  return Make("cheer-1.1k", std::move(m),
              StateLine("twitch_last_cheer", "Viewer~~~~~~~~~") + StateLine("twitch_cheer_amount", "~~~~~~~~~"), 2);
}

Workload CheerSmall() {
  std::string m = "{" + std::string(kStamp) +
                  R"(,"event":{"source":"Twitch","type":"Cheer"},"data":{"message":{"displayName":"Viewer~~~~~~~~~",)"
                  R"("bits":~~~~~~~~~}}})";
  return Make("cheer-150", std::move(m),
              StateLine("twitch_last_cheer", "Viewer~~~~~~~~~") + StateLine("twitch_cheer_amount", "~~~~~~~~~"), 2);
}

Workload PollCreated() {
  std::string m = "{" + std::string(kStamp) +
                  R"(,"event":{"source":"Twitch","type":"PollCreated"},"data":{"id":"poll-~~~~~~~~~",)"
                  R"("title":"Which game next ~~~~~~~~~","duration":120,"startedAt":"2024-03-09T21:32:04Z",)"
                  R"("endsAt":"2024-03-09T21:34:04Z","channelPointsVotingEnabled":true,"channelPointsPerVote":100,)"
                  R"("bitsVotingEnabled":false,"bitsPerVote":0,"choices":[)";
  std::string lines = StateLine("twitch_poll_id", "poll-~~~~~~~~~") +
                      StateLine("twitch_poll_title", "Which game next ~~~~~~~~~") +
                      StateLine("twitch_poll_active", "true");
  const char* games[5] = {"Tetris", "Celeste", "Hades", "Outer Wilds", "Portal"};
  for (int n = 1; n <= 5; ++n) {
    std::string id = "c";
    id += std::to_string(n);
    id += "-~~~~~~~~~";
    const std::string title = std::string(games[n - 1]) + " ~~~~~~~~~";
    if (n > 1) m += ',';
    m += R"({"id":")";
    m += id;
    m += R"(","title":")";
    m += title;
    m += R"(","votes":0,"channelPointsVotes":0,"bitsVotes":0})";
    lines += StateLine("twitch_poll_opt" + std::to_string(n), title);
    lines += StateLine("twitch_poll_opt" + std::to_string(n) + "_id", id);
  }
  m += R"(],"user":{"id":"987654321","login":"brindle_live","name":"Brindle_Live","type":"twitch"},"isTest":false}})";
  return Make("poll-created", std::move(m), std::move(lines), 13);
}

Workload AlertsMix() {
  const std::string event = "{" + std::string(kStamp) + R"(,"event":{"source":"Twitch","type":")";
  const std::string messages[] = {
      event + R"(Follow"},"data":{"user_id":"~~~~~~~~~","user_login":"viewer~~~~~~~~~",)"
              R"("user_name":"Viewer~~~~~~~~~","followed_at":"2024-03-09T21:32:04Z","is_test":false}})",
      event + R"(Sub"},"data":{"user":{"id":"~~~~~~~~~","login":"sub~~~~~~~~~","name":"Sub~~~~~~~~~",)"
              R"("type":"twitch","role":1,"badges":[{"name":"subscriber","version":"0"}],"color":"#1E90FF",)"
              R"("subscribed":true,"subscriptionTier":"1000","monthsSubscribed":1},"messageId":"m-~~~~~~~~~",)"
              R"("systemMessage":"Sub~~~~~~~~~ subscribed at Tier 1.","isTest":false,"isInSharedChat":false,)"
              R"("isSharedChatHost":false,"isFromSharedChatGuest":false,"sub_tier":"1000","is_prime":false,)"
              R"("duration_months":1}})",
      event + R"(Raid"},"data":{"from_broadcaster_user_id":"~~~~~~~~~",)"
              R"("from_broadcaster_user_login":"raider~~~~~~~~~","from_broadcaster_user_name":"Raider~~~~~~~~~",)"
              R"("to_broadcaster_user_id":"987654321","to_broadcaster_user_login":"brindle_live",)"
              R"("to_broadcaster_user_name":"Brindle_Live","viewers":42,"is_test":false}})",
      event + R"(RewardRedemption"},"data":{"id":"r-~~~~~~~~~","user_id":"~~~~~~~~~",)"
              R"("user_login":"fan~~~~~~~~~","user_name":"Fan~~~~~~~~~","user_input":"play song ~~~~~~~~~",)"
              R"("status":"unfulfilled","reward":{"id":"rw-1","title":"Song request","cost":500,)"
              R"("prompt":"Name a song"},"redeemed_at":"2024-03-09T21:32:04Z"}})",
  };
  const auto trigger = [](std::string_view id, std::string_view states) {
    return R"({"type":"triggerEvent","eventId":")" + std::string(id) + R"(","states":{)" + std::string(states) + "}}\n";
  };
  std::string lines =
      StateLine("streamerbot_twitch_last_follower", "Viewer~~~~~~~~~") +
      trigger("streamerbot_twitch_follow", R"("streamerbot_twitch_follow_user":"Viewer~~~~~~~~~")") +
      StateLine("streamerbot_twitch_last_sub", "Sub~~~~~~~~~") + StateLine("streamerbot_twitch_last_sub_tier", "1000") +
      trigger(
          "streamerbot_twitch_sub",
          R"("streamerbot_twitch_sub_user":"Sub~~~~~~~~~","streamerbot_twitch_sub_tier":"1000","streamerbot_twitch_sub_prime":"false")") +
      StateLine("streamerbot_twitch_last_raider", "Raider~~~~~~~~~") +
      StateLine("streamerbot_twitch_last_raid_viewers", "42") +
      trigger("streamerbot_twitch_raid",
              R"("streamerbot_twitch_raid_user":"Raider~~~~~~~~~","streamerbot_twitch_raid_viewers":"42")") +
      StateLine("streamerbot_twitch_last_redeemer", "Fan~~~~~~~~~") +
      StateLine("streamerbot_twitch_last_reward", "Song request") +
      trigger("streamerbot_twitch_redemption",
              R"("streamerbot_twitch_redemption_user":"Fan~~~~~~~~~",)"
              R"("streamerbot_twitch_redemption_reward":"Song request","streamerbot_twitch_redemption_cost":"500",)"
              R"("streamerbot_twitch_redemption_input":"play song ~~~~~~~~~")");
  Workload w = Make("alerts-mix", messages[0], std::move(lines), 11);
  // The unit is all four frames, one after the other.
  w.frame.clear();
  w.frameSlots.clear();
  for (const auto& message : messages) {
    const std::string frame = ServerFrame(kText, message);
    const std::size_t head = frame.size() - message.size();
    for (std::size_t at : FindMarks(message)) w.frameSlots.push_back(w.frame.size() + head + at);
    w.frame += frame;
  }
  PatchSeq(w.frame.data(), w.frameSlots, 0);
  w.eventsPerUnit = std::size(messages);
  // The session counters go up by one with every alert, so their lines differ in length from one
  // unit to the next.
  w.skipLinesStartingWith = R"({"type":"stateUpdate","id":"streamerbot_session_)";
  return w;
}

Workload ChatMessage() {
  std::string message = "{" + std::string(kStamp) +
                        R"(,"event":{"source":"Twitch","type":"ChatMessage"},"data":{"message":{)"
                        R"("msgId":"c-~~~~~~~~~","userId":"~~~~~~~~~","username":"chatter~~~~~~~~~",)"
                        R"("role":1,"subscriber":false,"displayName":"Chatter~~~~~~~~~","channel":"brindle_live",)"
                        R"("message":"hello from ~~~~~~~~~","isHighlighted":false,"isMe":false,"isReply":false,)"
                        R"("bits":0,"firstMessage":false,"hasBits":false,"emotes":[],"cheerEmotes":[],)"
                        R"("badges":[{"name":"glhf-pledge","version":"1"}],"color":"#8A2BE2"}}})";
  std::string lines = StateLine("streamerbot_twitch_last_chatter", "Chatter~~~~~~~~~") +
                      StateLine("streamerbot_twitch_last_chat_message", "hello from ~~~~~~~~~") +
                      R"({"type":"triggerEvent","eventId":"streamerbot_twitch_chat","states":{)"
                      R"("streamerbot_twitch_chat_user":"Chatter~~~~~~~~~",)"
                      R"("streamerbot_twitch_chat_message":"hello from ~~~~~~~~~"}})"
                      "\n";
  return Make("chat", std::move(message), std::move(lines), 3);
}

// ---------------------------------------------------------------- batches

Batcher::Batcher(std::string_view unit, const std::vector<std::size_t>& slots, std::size_t eventsPerBatch)
    : m_unit(unit.size()), m_slots(slots), m_capacity(std::max<std::size_t>(1, eventsPerBatch)) {
  m_buffer.reserve(m_capacity * m_unit);
  for (std::size_t i = 0; i < m_capacity; ++i) m_buffer += unit;
}

std::string_view Batcher::Fill(std::uint64_t first, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) PatchSeq(m_buffer.data() + i * m_unit, m_slots, first + i);
  return std::string_view(m_buffer.data(), count * m_unit);
}

// ---------------------------------------------------------------- checking

ExpectStream::ExpectStream(const Workload& w, std::uint64_t first, std::uint64_t count, bool recordTimes)
    : m_w(w), m_first(first), m_count(count), m_windowFirst(first) {
  if (recordTimes) m_arrivals.assign(count, 0);
}

void ExpectStream::refill() {
  m_windowFirst += m_windowEvents;
  const std::size_t size = m_w.lines.size();
  const std::uint64_t left = m_first + m_count - m_windowFirst;
  const std::size_t per = std::max<std::size_t>(1, (256 * 1024) / size);
  m_windowEvents = static_cast<std::size_t>(std::min<std::uint64_t>(left, per));
  m_window.resize(m_windowEvents * size);
  for (std::size_t i = 0; i < m_windowEvents; ++i) {
    std::memcpy(m_window.data() + i * size, m_w.lines.data(), size);
    PatchSeq(m_window.data() + i * size, m_w.lineSlots, m_windowFirst + i);
  }
  m_pos = 0;
}

bool ExpectStream::Feed(const char* data, std::size_t size, std::int64_t nowNs) {
  const std::string& skip = m_w.skipLinesStartingWith;
  if (skip.empty()) return check(data, size, nowNs);
  while (size > 0) {
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', size));
    const std::size_t toLineEnd = nl ? static_cast<std::size_t>(nl - data) + 1 : size;
    if (m_skipping) {
      m_skipping = nl == nullptr;
      m_lineStart = !m_skipping;
    } else if (m_lineStart) {
      // Gather the line's start (never past its line feed) until it is known whether to skip it.
      const std::size_t take = std::min(toLineEnd, skip.size() - m_head.size());
      m_head.append(data, take);
      data += take;
      size -= take;
      if (skip.compare(0, m_head.size(), m_head) != 0) {
        const std::string head = std::move(m_head);
        m_head.clear();
        m_lineStart = head.back() == '\n';
        if (!check(head.data(), head.size(), nowNs)) return false;
      } else if (m_head.size() == skip.size()) {
        m_head.clear();
        m_lineStart = false;
        m_skipping = true;
      }
      continue;
    } else {
      if (!check(data, toLineEnd, nowNs)) return false;
      m_lineStart = nl != nullptr;
    }
    data += toLineEnd;
    size -= toLineEnd;
  }
  return true;
}

bool ExpectStream::check(const char* data, std::size_t size, std::int64_t nowNs) {
  const std::size_t eventSize = m_w.lines.size();
  while (size > 0) {
    if (m_done.load(std::memory_order_relaxed) == m_count) {
      m_error = "unexpected bytes after the last of " + std::to_string(m_count) +
                " events: " + std::string(data, std::min<std::size_t>(size, 300));
      return false;
    }
    if (m_pos == m_window.size()) refill();
    const std::size_t k = std::min(size, m_window.size() - m_pos);
    if (std::memcmp(data, m_window.data() + m_pos, k) != 0) {
      std::size_t diff = 0;
      while (data[diff] == m_window[m_pos + diff]) ++diff;
      const std::size_t at = m_pos + diff;  // in the window
      const std::size_t event = at / eventSize;
      const std::size_t inEvent = at % eventSize;
      const std::size_t lineStart = m_w.lines.rfind('\n', inEvent == 0 ? 0 : inEvent - 1);
      const std::size_t lineBegin = (lineStart == std::string::npos || inEvent == 0) ? 0 : lineStart + 1;
      std::size_t lineNo = 0;
      for (std::size_t i = 0; i < lineBegin; ++i) lineNo += m_w.lines[i] == '\n';
      const std::size_t lineEnd = m_w.lines.find('\n', lineBegin);
      const std::string expected = m_window.substr(event * eventSize + lineBegin, lineEnd - lineBegin);
      // What came, from the start of that line when it is in this chunk.
      const std::size_t back = std::min(diff, inEvent - lineBegin);
      std::string got(data + diff - back, std::min<std::size_t>(size - diff + back, 300));
      if (auto nl = got.find('\n'); nl != std::string::npos) got.resize(nl);
      m_error = m_w.name + ": event " + std::to_string(m_windowFirst + event - m_first) + " of " +
                std::to_string(m_count) + " (seq " + std::to_string(m_windowFirst + event) + "), line " +
                std::to_string(lineNo + 1) + " of " + std::to_string(m_w.linesPerEvent) + ", byte " +
                std::to_string(inEvent - lineBegin + 1) + "\n    expected: " + expected + "\n    received: " + got;
      return false;
    }
    const std::uint64_t before = m_windowFirst - m_first + m_pos / eventSize;
    m_pos += k;
    data += k;
    size -= k;
    const std::uint64_t after = m_windowFirst - m_first + m_pos / eventSize;
    if (after != before) {
      if (!m_arrivals.empty()) {
        for (std::uint64_t e = before; e < after; ++e) m_arrivals[e] = nowNs;
      }
      m_done.store(after, std::memory_order_release);
    }
  }
  return true;
}

}  // namespace peers
