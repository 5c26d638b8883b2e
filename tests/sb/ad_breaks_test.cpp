// Ad breaks on the deck: the events for every payload shape, the countdowns on a clock the test
// moves (nothing here waits for real seconds), a countdown that goes on while Streamer.bot is
// gone, and nothing new while the "stream" alerts are off. Through the real client against the
// Streamer.bot and Touch Portal stand-ins.
#include "modules/streamerbot/parts/ad_breaks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using sbtest::BridgeTest;
using sbtest::StateLine;
using sbtest::Trigger;
using Lines = std::vector<std::string>;

constexpr std::string_view kRunning = "streamerbot_twitch_ad_running";
constexpr std::string_view kLeft = "streamerbot_twitch_ad_seconds_left";
constexpr std::string_view kNextIn = "streamerbot_twitch_next_ad_in";
constexpr std::string_view kStarted = "streamerbot_twitch_ad_started";
constexpr std::string_view kUpcoming = "streamerbot_twitch_ad_upcoming";
const std::string kEnded = R"({"type":"triggerEvent","eventId":"streamerbot_twitch_ad_ended","states":{}})";

// 2024-05-01T20:00:00Z, the time of day by the test's clock.
const std::chrono::system_clock::time_point kWallNow = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 20h;

std::string Started(std::string_view seconds) {
  return Trigger(kStarted, {{"streamerbot_twitch_ad_started_seconds", std::string(seconds)}});
}
std::string Upcoming(std::string_view minutes, std::string_view seconds) {
  return Trigger(kUpcoming, {{"streamerbot_twitch_ad_upcoming_minutes", std::string(minutes)},
                             {"streamerbot_twitch_ad_upcoming_seconds", std::string(seconds)}});
}

class AdBreaksTest : public BridgeTest {
 protected:
  AdBreaksTest() {
    m_passOverHealth = true;
    // A steady clock that moves only when the test moves it, looked at every 5 ms.
    sb::SessionLimits limits;
    limits.adClock.now = [this] { return m_start + std::chrono::milliseconds(m_elapsedMs.load()); };
    limits.adClock.wallNow = [] { return kWallNow; };
    limits.adClock.tick = 5ms;
    m_limits = limits;
  }

  void Connect(std::string_view alerts = "stream") { ConnectAndGreet(sbtest::WithAlerts(m_sbFake.Port(), alerts)); }

  void AdRun(const std::string& data) { ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "AdRun", data)); }
  void UpcomingAd(const std::string& data) { ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "UpcomingAd", data)); }

  // Move the clock on by `seconds`.
  void Advance(int seconds) { m_elapsedMs += seconds * 1000; }

  // The next `count` lines of the ad breaks, passing over every other line.
  Lines NextAdLines(std::size_t count) {
    Lines lines;
    while (lines.size() < count) {
      auto line = m_tpFake.NextLine();
      if (!line) break;
      if (line->find("_ad_") != std::string::npos) lines.push_back(*line);
    }
    return lines;
  }

  // With `alerts`, ad events write nothing new: an ad break that would count has nothing to show.
  void ExpectNothingNewWith(std::string_view alerts) {
    Connect(alerts);
    AdRun(R"({"length_seconds":30})");
    UpcomingAd(R"({"minutes":2})");
    Advance(5);
    EXPECT_EQ(LinesUntilSync(), Lines{});
  }

  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> m_elapsedMs{0};
};

TEST_F(AdBreaksTest, AdRunShapesStartACountdownThatEndsAtZero) {
  struct Case {
    const char* data;
    const char* seconds;  // the event's local state
    int length;           // what the countdown starts from
  };
  const Case cases[] = {
      {R"({"length_seconds":2,"timestamp":"t","is_automatic":false,"requester_user_name":"Mod"})", "2", 2},
      {R"({"length":2,"scheduled":false})", "2", 2},
      {R"({"length_seconds":"2"})", "2", 2},
      {R"({"length_seconds":null,"length":2})", "2", 2},
      {R"({"length_seconds":1.6})", "1.6", 2},
  };
  Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    AdRun(c.data);
    const Lines start = {StateLine(kRunning, "true"), StateLine(kLeft, std::to_string(c.length)), Started(c.seconds)};
    EXPECT_EQ(NextAdLines(start.size()), start);
    Advance(1);
    EXPECT_EQ(NextAdLines(1), Lines{StateLine(kLeft, "1")});
    Advance(1);
    const Lines end = {StateLine(kLeft, "0"), StateLine(kRunning, "false"), kEnded};
    EXPECT_EQ(NextAdLines(end.size()), end);
  }

  // No length: the ad break ends at once instead of never.
  AdRun("{}");
  const Lines noLength = {StateLine(kRunning, "true"), StateLine(kLeft, "0"), Started(""), StateLine(kRunning, "false"),
                          kEnded};
  EXPECT_EQ(NextAdLines(noLength.size()), noLength);
}

TEST_F(AdBreaksTest, SecondAdRunRestartsTheCount) {
  Connect();
  AdRun(R"({"length_seconds":3})");
  EXPECT_EQ(NextAdLines(3), (Lines{StateLine(kRunning, "true"), StateLine(kLeft, "3"), Started("3")}));
  Advance(1);
  EXPECT_EQ(NextAdLines(1), Lines{StateLine(kLeft, "2")});
  AdRun(R"({"length_seconds":60})");
  EXPECT_EQ(NextAdLines(3), (Lines{StateLine(kRunning, "true"), StateLine(kLeft, "60"), Started("60")}));
  Advance(1);
  EXPECT_EQ(NextAdLines(1), Lines{StateLine(kLeft, "59")});
}

struct UpcomingCase {
  const char* name;
  const char* data;
  const char* shown;  // the time until the ad break
  const char* minutes;
  const char* seconds;
  const char* second;  // one second later
};

void PrintTo(const UpcomingCase& c, std::ostream* os) { *os << c.name; }

const UpcomingCase kUpcomingCases[] = {
    {"FromMinutes", R"({"minutes":2,"adLength":90,"snoozesLeft":3})", "2:00", "2", "90", "1:59"},
    {"FromMinutesAsText", R"({"minutes":"5","adLength":"30"})", "5:00", "5", "30", "4:59"},
    {"NextAdAtBeforeMinutes", R"({"nextAdAt":"2024-05-01T20:02:05Z","minutes":2,"adLength":60})", "2:05", "2", "60",
     "2:04"},
    // Without "minutes", the event's minutes are those until "nextAdAt", rounded up.
    {"NextAdAtWithAnOffset", R"({"nextAdAt":"2024-05-01T22:02:05.000+02:00"})", "2:05", "3", "", "2:04"},
    {"NextAdAtWithoutAZone", R"({"nextAdAt":"2024-05-01T20:00:10"})", "0:10", "1", "", "0:09"},
    {"NextAdAtInSeconds", R"({"nextAdAt":1714593725,"minutes":3})", "2:05", "3", "", "2:04"},
    {"NextAdAtInMilliseconds", R"({"nextAdAt":1714593725000})", "2:05", "3", "", "2:04"},
    {"NextAdAtUnreadableFallsBackToMinutes", R"({"nextAdAt":"soon","minutes":1})", "1:00", "1", "", "0:59"},
    {"LongerThanAnHour", R"({"minutes":75})", "75:00", "75", "", "74:59"},
};

class UpcomingAdTest : public AdBreaksTest, public ::testing::WithParamInterface<UpcomingCase> {};

TEST_P(UpcomingAdTest, FiresTheEventAndCountsDownTheTimeUntilIt) {
  const UpcomingCase& c = GetParam();
  Connect();
  UpcomingAd(c.data);
  EXPECT_EQ(NextAdLines(2), (Lines{StateLine(kNextIn, c.shown), Upcoming(c.minutes, c.seconds)}));
  Advance(1);
  EXPECT_EQ(NextAdLines(1), Lines{StateLine(kNextIn, c.second)});
}

INSTANTIATE_TEST_SUITE_P(Shapes, UpcomingAdTest, ::testing::ValuesIn(kUpcomingCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(AdBreaksTest, TimeUntilTheNextAdIsEmptiedAtZeroAndWhenAnAdStarts) {
  Connect();
  UpcomingAd(R"({"minutes":0.05})");  // 3 seconds
  EXPECT_EQ(NextAdLines(2), (Lines{StateLine(kNextIn, "0:03"), Upcoming("0.05", "")}));
  Advance(1);
  EXPECT_EQ(NextAdLines(1), Lines{StateLine(kNextIn, "0:02")});
  Advance(2);
  EXPECT_EQ(NextAdLines(1), Lines{StateLine(kNextIn, "")});

  // A time already passed shows nothing.
  UpcomingAd(R"({"nextAdAt":"2024-05-01T19:59:00Z"})");
  EXPECT_EQ(NextAdLines(1), Lines{Upcoming("", "")});

  UpcomingAd(R"({"minutes":2,"adLength":30})");
  EXPECT_EQ(NextAdLines(2), (Lines{StateLine(kNextIn, "2:00"), Upcoming("2", "30")}));
  AdRun(R"({"length_seconds":30})");
  EXPECT_EQ(NextAdLines(4),
            (Lines{StateLine(kRunning, "true"), StateLine(kLeft, "30"), StateLine(kNextIn, ""), Started("30")}));
  Advance(1);
  EXPECT_EQ(NextAdLines(1), Lines{StateLine(kLeft, "29")});
}

TEST_F(AdBreaksTest, AnAdBreakCountsOnWhileStreamerBotIsGone) {
  Connect();
  AdRun(R"({"length_seconds":2})");
  EXPECT_EQ(NextAdLines(3), (Lines{StateLine(kRunning, "true"), StateLine(kLeft, "2"), Started("2")}));
  m_sbFake.Stop();
  bool lost = false;
  while (auto line = m_tpFake.NextLine()) {
    if ((lost = *line == sbtest::kDisconnected)) break;
  }
  ASSERT_TRUE(lost);
  Advance(1);
  EXPECT_EQ(NextAdLines(1), Lines{StateLine(kLeft, "1")});
  Advance(1);
  EXPECT_EQ(NextAdLines(3), (Lines{StateLine(kLeft, "0"), StateLine(kRunning, "false"), kEnded}));
}

TEST_F(AdBreaksTest, WithoutAlertsAdEventsWriteNothingNew) { ExpectNothingNewWith(""); }

TEST_F(AdBreaksTest, WithEveryOtherGroupAdEventsWriteNothingNew) {
  ExpectNothingNewWith("twitch, youtube, kick, donations");
}

TEST(AdBreakValuesTest, SecondsTimesAndTheirText) {
  EXPECT_EQ(sb::AdSeconds("90"), 90);
  EXPECT_EQ(sb::AdSeconds(" 1.5 ", 60), 90);
  EXPECT_EQ(sb::AdSeconds("-4"), 0);
  EXPECT_EQ(sb::AdSeconds("1e9"), 24 * 60 * 60);
  EXPECT_EQ(sb::AdSeconds("soon"), std::nullopt);
  EXPECT_EQ(sb::AdSeconds(""), std::nullopt);

  common::json::Any text;
  text.kind = common::json::Any::Kind::String;
  for (const char* bad : {"2024-13-01T00:00:00Z", "2024-05-01T20:00:00+2", "2024-05-01", "tomorrow"}) {
    SCOPED_TRACE(bad);
    text.text = bad;
    EXPECT_EQ(sb::AdTime(text), std::nullopt);
  }
  text.text = "2024-05-01T20:00:00.5Z";
  EXPECT_EQ(sb::AdTime(text), kWallNow + 500ms);

  EXPECT_EQ(sb::MinutesSeconds(0), "0:00");
  EXPECT_EQ(sb::MinutesSeconds(65), "1:05");
  EXPECT_EQ(sb::MinutesSeconds(600), "10:00");
}

}  // namespace
