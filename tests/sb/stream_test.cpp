// The stream as it happens: polls, predictions and hype trains fire an event on every occurrence
// after today's states, and the session counters follow Streamer.bot's credits and every alert,
// through the real client against the Streamer.bot and Touch Portal stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge_fixture.hpp"

namespace {

using sbtest::BridgeTest;
using sbtest::StateLine;
using sbtest::Trigger;
using sbtest::WithAlerts;
using Lines = std::vector<std::string>;

// ---- Polls, predictions and hype trains ----

struct MomentCase {
  const char* name;
  const char* type;
  std::string data;
  std::string event;  // the line the occurrence adds after today's states
};

void PrintTo(const MomentCase& c, std::ostream* os) { *os << c.name; }

const MomentCase kMomentCases[] = {
    {"PollCreated", "PollCreated", R"({"id":"p1","title":"Best?","choices":[{"id":"c1","title":"A"}]})",
     Trigger("streamerbot_twitch_poll_started", {{"streamerbot_twitch_poll_started_title", "Best?"}})},
    {"PollCompleted", "PollCompleted", R"({"title":"Best?","winningChoice":{"title":"A"}})",
     Trigger("streamerbot_twitch_poll_ended",
             {{"streamerbot_twitch_poll_ended_title", "Best?"}, {"streamerbot_twitch_poll_ended_winner", "A"}})},
    {"PollTerminatedSnakeWinner", "PollTerminated", R"({"title":"T","winning_choice":{"title":"B"}})",
     Trigger("streamerbot_twitch_poll_ended",
             {{"streamerbot_twitch_poll_ended_title", "T"}, {"streamerbot_twitch_poll_ended_winner", "B"}})},
    {"PollCompletedWithoutData", "PollCompleted", "",
     Trigger("streamerbot_twitch_poll_ended",
             {{"streamerbot_twitch_poll_ended_title", ""}, {"streamerbot_twitch_poll_ended_winner", ""}})},
    {"PredictionCreated", "PredictionCreated", R"({"id":"q","title":"Win?","outcomes":[{"id":"o","title":"Yes"}]})",
     Trigger("streamerbot_twitch_prediction_started", {{"streamerbot_twitch_prediction_started_title", "Win?"}})},
    {"PredictionLocked", "PredictionLocked", R"({"title":"Win?"})",
     Trigger("streamerbot_twitch_prediction_locked", {{"streamerbot_twitch_prediction_locked_title", "Win?"}})},
    {"PredictionCompleted", "PredictionCompleted", R"({"title":"Win?","winning_outcome":{"title":"Yes"}})",
     Trigger("streamerbot_twitch_prediction_ended", {{"streamerbot_twitch_prediction_ended_title", "Win?"},
                                                     {"streamerbot_twitch_prediction_ended_winner", "Yes"}})},
    {"PredictionCompletedCamelWinner", "PredictionCompleted", R"({"title":"Win?","winningOutcome":{"title":"No"}})",
     Trigger("streamerbot_twitch_prediction_ended", {{"streamerbot_twitch_prediction_ended_title", "Win?"},
                                                     {"streamerbot_twitch_prediction_ended_winner", "No"}})},
    {"PredictionCanceledHasNoWinner", "PredictionCanceled", R"({"title":"Win?","winning_outcome":{"title":"Yes"}})",
     Trigger("streamerbot_twitch_prediction_ended", {{"streamerbot_twitch_prediction_ended_title", "Win?"},
                                                     {"streamerbot_twitch_prediction_ended_winner", ""}})},
    {"HypeTrainStart", "HypeTrainStart", R"({"level":1})", Trigger("streamerbot_twitch_hype_train_started", {})},
    {"HypeTrainLevelUp", "HypeTrainLevelUp", R"({"level":3})",
     Trigger("streamerbot_twitch_hype_train_level", {{"streamerbot_twitch_hype_train_level_level", "3"}})},
    {"HypeTrainEnd", "HypeTrainEnd", R"({"level":4})",
     Trigger("streamerbot_twitch_hype_train_ended", {{"streamerbot_twitch_hype_train_ended_level", "4"}})},
    {"HypeTrainEndWithTextLevel", "HypeTrainEnd", R"({"level":"four"})",
     Trigger("streamerbot_twitch_hype_train_ended", {{"streamerbot_twitch_hype_train_ended_level", ""}})},
};

class StreamTest : public BridgeTest {
 protected:
  StreamTest() { m_passOverHealth = true; }
  void Settings(std::string_view alerts) { ChangeSettings(WithAlerts(m_sbFake.Port(), alerts)); }
};

class MomentCaseTest : public StreamTest, public ::testing::WithParamInterface<MomentCase> {};

// The same event with the twitch group off and on: on, it writes the same lines and then its
// event; another group on changes nothing.
TEST_P(MomentCaseTest, TodaysLinesThenOneEvent) {
  const MomentCase& c = GetParam();
  ConnectAndGreet(WithAlerts(m_sbFake.Port(), "kick"));
  ASSERT_TRUE(m_sbFake.SendEvent("Twitch", c.type, c.data));
  const Lines today = LinesUntilSync();
  Settings("twitch");
  ASSERT_TRUE(m_sbFake.SendEvent("Twitch", c.type, c.data));
  Lines expected = today;
  expected.push_back(c.event);
  EXPECT_EQ(LinesUntilSync(), expected);
}

INSTANTIATE_TEST_SUITE_P(Moments, MomentCaseTest, ::testing::ValuesIn(kMomentCases),
                         [](const ::testing::TestParamInfo<MomentCase>& param) { return param.param.name; });

// ---- Session counters ----

class CountersTest : public StreamTest {
 protected:
  CountersTest() { m_passOverHealth = false; }
  // The counter lines among the lines until the sync.
  Lines CounterLines() {
    Lines lines = LinesUntilSync();
    std::erase_if(lines, [](const std::string& line) {
      return line.rfind(R"({"type":"stateUpdate","id":"streamerbot_session_)", 0) != 0;
    });
    return lines;
  }
  // Waits for the next GetCredits request.
  bool AskedForCredits() {
    while (auto message = m_sbFake.NextMessage()) {
      if (message->rfind(R"({"request":"GetCredits","id":"getCredits"})", 0) == 0) return true;
    }
    return false;
  }
  static Lines Counters(std::initializer_list<int> values) {
    static const char* const kIds[] = {"follows",    "subs",   "resubs", "gift_subs",
                                       "gift_bombs", "cheers", "raids",  "redemptions"};
    Lines lines;
    std::size_t i = 0;
    for (int value : values)
      lines.push_back(StateLine("streamerbot_session_" + std::string(kIds[i++]), std::to_string(value)));
    return lines;
  }
  static std::string Counter(std::string_view id, int value) {
    return StateLine("streamerbot_session_" + std::string(id), std::to_string(value));
  }
  std::size_t CreditsAsked() const {
    const auto all = m_sbFake.Received();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const std::string& m) {
      return m.find(R"("request":"GetCredits")") != std::string::npos;
    }));
  }
};

TEST_F(CountersTest, CreditsSetThemEachAlertAddsOneAndAnAcceptedResetAsksAgain) {
  // Lists in either letter case; a member that is not a list counts nothing.
  m_sbFake.SetReply("GetCredits",
                    R"("events":{"Follows":[{"user":"a"},"b"],"subs":["x"],"ReSubs":[],"giftsubs":"none",)"
                    R"("GiftBombs":[1,2],"cheers":null,"raided":["r1","r2","r3"],"RewardRedemptions":["z"]},)"
                    R"("status":"ok")");
  ConnectAndGreet(WithAlerts(m_sbFake.Port(), "twitch"));
  ASSERT_TRUE(AskedForCredits());
  EXPECT_EQ(CounterLines(), Counters({2, 1, 0, 0, 2, 0, 3, 1}));

  // A gift sub that a bomb stands for is not one more; a Kick follow is not in the credits.
  ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "Follow", R"({"user_name":"Ann"})"));
  ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "GiftSub", R"({"user":{"name":"G"},"fromCommunitySubGift":true})"));
  ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "GiftSub", R"({"user":{"name":"G"}})"));
  ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "Cheer", R"({"message":{"displayName":"B","bits":5}})"));
  ASSERT_TRUE(m_sbFake.SendEvent("Kick", "Follow", R"({"user":{"name":"K"}})"));
  ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "Follow", "{}"));
  EXPECT_EQ(CounterLines(),
            (Lines{Counter("follows", 3), Counter("gift_subs", 1), Counter("cheers", 1), Counter("follows", 4)}));

  // A refused press asks nothing; an accepted one asks again.
  m_sbFake.SetReply("TestCredits", R"("status":"error","error":"No")");
  m_client->TestCredits();
  m_sbFake.SetReply("ClearCredits", R"("status":"ok")");
  m_sbFake.SetReply("GetCredits", R"("events":{},"status":"ok")");
  m_client->ClearCredits();
  ASSERT_TRUE(AskedForCredits());
  EXPECT_EQ(CounterLines(), Counters({0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(CreditsAsked(), 2u);
}

TEST_F(CountersTest, RefusedCreditsLeaveWhatThePluginCountedAndNoGroupCountsNothing) {
  m_sbFake.SetReply("GetCredits", R"("status":"error","error":"Unknown request")");
  ConnectAndGreet(WithAlerts(m_sbFake.Port(), "twitch"));
  ASSERT_TRUE(AskedForCredits());
  ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "Raid", R"({"viewers":3})"));
  ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "Raid", R"({"viewers":4})"));
  EXPECT_EQ(CounterLines(), (Lines{Counter("raids", 1), Counter("raids", 2)}));
  // Not told on the deck as an error.
  EXPECT_EQ(m_log.Count("StreamerBot refused request getCredits: Unknown request\n"), 1u);

  // With every group off: nothing asked, nothing counted.
  Settings("");
  ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "Raid", R"({"viewers":5})"));
  EXPECT_EQ(CounterLines(), Lines{});
  EXPECT_EQ(CreditsAsked(), 1u);
}

// ---- Chat ----

std::string TwitchLast(std::string_view user, std::string_view message) {
  return StateLine("streamerbot_twitch_last_chatter", user) + "\n" +
         StateLine("streamerbot_twitch_last_chat_message", message);
}
std::string KickLast(std::string_view user, std::string_view message) {
  return StateLine("streamerbot_kick_last_chatter", user) + "\n" +
         StateLine("streamerbot_kick_last_chat_message", message);
}
std::string TwitchChat(const std::string& user, const std::string& message) {
  return Trigger("streamerbot_twitch_chat",
                 {{"streamerbot_twitch_chat_user", user}, {"streamerbot_twitch_chat_message", message}});
}
std::string KickChat(const std::string& user, const std::string& message) {
  return Trigger("streamerbot_kick_chat",
                 {{"streamerbot_kick_chat_user", user}, {"streamerbot_kick_chat_message", message}});
}
std::string FirstWords(const std::string& platform, const std::string& user, const std::string& message) {
  return Trigger("streamerbot_first_words", {{"streamerbot_first_words_platform", platform},
                                             {"streamerbot_first_words_user", user},
                                             {"streamerbot_first_words_message", message}});
}
std::string Skipped(int count) { return StateLine("streamerbot_chat_skipped", std::to_string(count)); }

// Lines joined by line feeds, as the expected texts above are.
std::string Joined(const Lines& lines) {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

// `prefix` and `n`: a chatter's name or a message's text.
std::string Numbered(std::string_view prefix, int n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

struct ChatCase {
  const char* name;
  const char* source;
  const char* type;
  std::string data;
  std::string lines;
};

void PrintTo(const ChatCase& c, std::ostream* os) { *os << c.name; }

const ChatCase kChatCases[] = {
    {"TwitchMessageObject", "Twitch", "ChatMessage",
     R"({"message":{"displayName":"Ann","username":"ann","message":"hi"}})",
     TwitchLast("Ann", "hi") + "\n" + TwitchChat("Ann", "hi")},
    {"TwitchUsernameOnly", "Twitch", "ChatMessage", R"({"message":{"username":"ann","message":"hi"}})",
     TwitchLast("ann", "hi") + "\n" + TwitchChat("ann", "hi")},
    {"TwitchNestedUserAndText", "Twitch", "ChatMessage", R"({"user":{"name":"Bo","login":"bo"},"text":"yo"})",
     TwitchLast("Bo", "yo") + "\n" + TwitchChat("Bo", "yo")},
    {"TwitchNestedUserLoginOnly", "Twitch", "ChatMessage", R"({"user":{"login":"bo"},"message":{"message":"yo"}})",
     TwitchLast("bo", "yo") + "\n" + TwitchChat("bo", "yo")},
    {"TwitchWithoutData", "Twitch", "ChatMessage", "", TwitchLast("", "") + "\n" + TwitchChat("", "")},
    {"TwitchWrongTypes", "Twitch", "ChatMessage", R"({"message":{"displayName":5,"message":[1]},"user":"x"})",
     TwitchLast("", "") + "\n" + TwitchChat("", "")},
    {"KickMessageText", "Kick", "ChatMessage", R"({"user":{"name":"Kay","login":"kay"},"message":"hello"})",
     KickLast("Kay", "hello") + "\n" + KickChat("Kay", "hello")},
    {"KickTextMember", "Kick", "ChatMessage", R"({"user":{"name":"Kay"},"text":"hello"})",
     KickLast("Kay", "hello") + "\n" + KickChat("Kay", "hello")},
    {"KickMessageObject", "Kick", "ChatMessage", R"({"user":{"name":"Kay"},"message":{"message":"hello"}})",
     KickLast("Kay", "hello") + "\n" + KickChat("Kay", "hello")},
    {"TwitchFirstWord", "Twitch", "FirstWord",
     R"({"message":{"displayName":"Neo","username":"neo","message":"first!"}})", FirstWords("twitch", "Neo", "first!")},
    {"TwitchFirstWord2022", "Twitch", "FirstWord", R"({"message":"test","user":{"display_name":"Old","login":"old"}})",
     FirstWords("twitch", "Old", "test")},
    {"KickFirstWords", "Kick", "FirstWords", R"({"user":{"name":"Kay"},"message":"hi all"})",
     FirstWords("kick", "Kay", "hi all")},
    {"YouTubeFirstWords", "YouTube", "FirstWords", R"({"user":{"name":"Yu"},"message":"hello"})",
     FirstWords("youtube", "Yu", "hello")},
    {"YouTubeFirstWordsWithoutData", "YouTube", "FirstWords", "", FirstWords("youtube", "", "")},
};

class ChatCaseTest : public StreamTest, public ::testing::WithParamInterface<ChatCase> {};

// Each payload shape with "all" (today: chat is not part of it) and then with "all, chat".
TEST_P(ChatCaseTest, AllLeavesItAsTodayAndChatFiresIt) {
  const ChatCase& c = GetParam();
  ConnectAndGreet(WithAlerts(m_sbFake.Port(), ""));
  ASSERT_TRUE(m_sbFake.SendEvent(c.source, c.type, c.data));
  const Lines today = LinesUntilSync();
  Settings("all");
  ASSERT_TRUE(m_sbFake.SendEvent(c.source, c.type, c.data));
  EXPECT_EQ(LinesUntilSync(), today);
  Settings("all, chat");
  ASSERT_TRUE(m_sbFake.SendEvent(c.source, c.type, c.data));
  EXPECT_EQ(Joined(LinesUntilSync()), c.lines);
}

INSTANTIATE_TEST_SUITE_P(Chat, ChatCaseTest, ::testing::ValuesIn(kChatCases),
                         [](const ::testing::TestParamInfo<ChatCase>& param) { return param.param.name; });

TEST_F(StreamTest, ChatIsSubscribedOnlyWhenNamed) {
  m_sbFake.SetEventsReply(peers::StreamerBot::EventsReply::List,
                          R"({"Twitch":["ChatMessage","FirstWord","Follow"],"Kick":["ChatMessage"],)"
                          R"("YouTube":["FirstWords"]})");
  ConnectAndGreet(WithAlerts(m_sbFake.Port(), "chat"));
  EXPECT_EQ(NextRequest(), R"({"request":"GetEvents","id":"getEvents"})");
  // The default events come again with the chat's offered ones.
  EXPECT_EQ(NextRequest(),
            R"({"request":"Subscribe","id":"Subscribe","events":{"Twitch":["Cheer","PollCreated","PollCompleted",)"
            R"("PollTerminated","PredictionCreated","PredictionCompleted","PredictionCanceled","HypeTrainStart",)"
            R"("HypeTrainLevelUp","HypeTrainEnd","ChatMessage","FirstWord"],"YouTube":["Message","FirstWords"],)"
            R"("Application":["ActionAdded","ActionUpdated","ActionDeleted"],"StreamElements":["Tip"],)"
            R"("Streamlabs":["Donation"],"General":["Custom"],"Kick":["ChatMessage"]}})");
  constexpr std::string_view kChatEvents =
      R"("events":{"Twitch":["ChatMessage","FirstWord"],"Kick":["ChatMessage"],"YouTube":["FirstWords"]}})";
  Settings("all");
  EXPECT_EQ(NextRequest(), R"({"request":"Subscribe","id":"Subscribe","events":{"Twitch":["Follow"]}})");
  EXPECT_EQ(NextRequest(), R"({"request":"UnSubscribe","id":"UnSubscribe",)" + std::string(kChatEvents));
  Settings("all, chat");
  EXPECT_EQ(NextRequest(), R"({"request":"Subscribe","id":"Subscribe",)" + std::string(kChatEvents));
}

// The flood cap on a clock the test moves: no waiting, and the count is exact.
class ChatCapTest : public StreamTest {
 protected:
  ChatCapTest() {
    sb::SessionLimits limits;
    // Long enough that the task writing held messages never runs during the test.
    limits.chatWindow = std::chrono::hours(1);
    limits.chatClock = [now = m_now] {
      return std::chrono::steady_clock::time_point(std::chrono::minutes(now->load()));
    };
    m_limits = limits;
  }
  void Chat(const std::string& source, int n) {
    ASSERT_TRUE(
        m_sbFake.SendEvent(source, "ChatMessage",
                           R"({"user":{"name":")" + Numbered("u", n) + R"("},"text":")" + Numbered("m", n) + R"("})"));
  }
  std::shared_ptr<std::atomic<int>> m_now = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ChatCapTest, TenLeaveAWindowFirstWordsAlwaysAndTheNewestEndsLast) {
  ConnectAndGreet(WithAlerts(m_sbFake.Port(), "chat"));
  Lines expected;
  for (int n = 1; n <= 9; ++n) {
    Chat("Twitch", n);
    const std::string u = Numbered("u", n), m = Numbered("m", n);
    expected.push_back(TwitchLast(u, m));
    expected.push_back(TwitchChat(u, m));
  }
  // The tenth of the window; then the window is full, but first words still leave.
  ASSERT_TRUE(m_sbFake.SendEvent("Kick", "FirstWords", R"({"user":{"name":"F"},"message":"hey"})"));
  expected.push_back(FirstWords("kick", "F", "hey"));
  Chat("Twitch", 10);
  Chat("Twitch", 11);
  Chat("Kick", 1);
  ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "FirstWord", R"({"message":{"displayName":"G","message":"yo"}})"));
  expected.push_back(FirstWords("twitch", "G", "yo"));
  EXPECT_EQ(Joined(LinesUntilSync()), Joined(expected));

  // A window later the next message leaves with the count of those held back.
  *m_now += 60;
  Chat("Twitch", 12);
  Chat("Kick", 2);
  EXPECT_EQ(Joined(LinesUntilSync()), Joined({TwitchLast("u12", "m12"), Skipped(3), TwitchChat("u12", "m12"),
                                              KickLast("u2", "m2"), KickChat("u2", "m2")}));

  // A flood: ten of them leave in each window; the count is the total since start.
  *m_now += 60;
  for (int n = 13; n <= 40; ++n) Chat("Twitch", n);
  Lines lines = LinesUntilSync();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("\"streamerbot_twitch_chat\"") != std::string::npos; }),
      10);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Skipped(3)), 0);
  *m_now += 60;
  Chat("Twitch", 41);
  EXPECT_EQ(Joined(LinesUntilSync()), Joined({TwitchLast("u41", "m41"), Skipped(3 + 18), TwitchChat("u41", "m41")}));
}

// On the steady clock with a short window, the task on the I/O thread writes the newest held
// message: whatever the timing, every message either left or was counted, and the "last" states
// end on the newest one.
TEST_F(StreamTest, HeldMessagesAreWrittenOnceTheWindowHasRoom) {
  sb::SessionLimits limits;
  limits.chatWindow = std::chrono::milliseconds(20);
  m_limits = limits;
  ConnectAndGreet(WithAlerts(m_sbFake.Port(), "chat"));
  constexpr int kMessages = 60;
  for (int n = 1; n <= kMessages; ++n) {
    ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "ChatMessage",
                                   R"({"message":{"displayName":")" + Numbered("u", n) + R"(","message":"m"}})"));
  }
  const std::string newest = StateLine("streamerbot_twitch_last_chatter", Numbered("u", kMessages));
  Lines lines;
  while (auto line = m_tpFake.NextLine()) {
    lines.push_back(*line);
    if (*line == newest) break;
  }
  ASSERT_EQ(lines.back(), newest);
  for (const auto& line : LinesUntilSync()) lines.push_back(line);
  long left = 0;
  int skipped = 0;
  for (const auto& line : lines) {
    if (line.find("\"streamerbot_twitch_chat\"") != std::string::npos) ++left;
    if (line.rfind(R"({"type":"stateUpdate","id":"streamerbot_chat_skipped","name":"","value":")", 0) == 0) {
      skipped = std::stoi(line.substr(line.rfind(':') + 2));
    }
  }
  EXPECT_GE(left, 10);
  EXPECT_EQ(left + skipped, kMessages);
}

}  // namespace
