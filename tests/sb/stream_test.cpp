// The stream as it happens: polls, predictions and hype trains fire an event on every occurrence
// after today's states, and the session counters follow Streamer.bot's credits and every alert,
// through the real client against the Streamer.bot and Touch Portal stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bridge_fixture.hpp"

namespace {

using sbtest::BridgeTest;
using sbtest::StateLine;
using Lines = std::vector<std::string>;
using States = std::vector<std::pair<std::string, std::string>>;

std::string Trigger(std::string_view event, const States& states) {
  std::string line = R"({"type":"triggerEvent","eventId":")" + std::string(event) + R"(","states":{)";
  bool first = true;
  for (const auto& [id, value] : states) {
    line += (first ? "\"" : ",\"") + id + "\":\"" + value + "\"";
    first = false;
  }
  return line + "}}";
}

std::string WithAlerts(unsigned short port, std::string_view alerts) {
  std::string settings = sbtest::SettingsFor(port);
  settings.pop_back();
  return settings + R"(,{"Alerts":")" + std::string(alerts) + R"("}])";
}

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
    static const char* const kIds[] = {"follows", "subs", "resubs", "gift_subs", "gift_bombs", "cheers", "raids",
                                       "redemptions"};
    Lines lines;
    std::size_t i = 0;
    for (int value : values) lines.push_back(StateLine("streamerbot_session_" + std::string(kIds[i++]), std::to_string(value)));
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

}  // namespace
