// The connection's parts: the silence watchdog on a clock of the test's own, the masking keys,
// and the write timers of a real connection to the Streamer.bot stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "modules/streamerbot/transport/connection.hpp"
#include "modules/streamerbot/transport/mask_keys.hpp"
#include "modules/streamerbot/transport/watchdog.hpp"
#include "peers/streamerbot.hpp"

namespace {

using namespace std::chrono_literals;
using sb::Watchdog;
using Action = Watchdog::Action;

// Follow the watchdog the way the connection does, waking only when it says, and return when it
// dropped, counted from the start; `frames` are the moments a frame came, and `pings` collects
// the moments a ping went out.
Watchdog::Clock::duration RunUntilDrop(const std::vector<Watchdog::Clock::duration>& frames,
                                       std::vector<Watchdog::Clock::duration>& pings) {
  const Watchdog::Clock::time_point start{};
  Watchdog dog(sb::kPingAfter, sb::kIdleTimeout);
  dog.Heard(start);
  auto wake = dog.Check(start).next;
  std::size_t nextFrame = 0;
  for (int steps = 0; steps < 1000; ++steps) {
    // Frames that come before the next wake are heard first.
    while (nextFrame < frames.size() && start + frames[nextFrame] < wake) dog.Heard(start + frames[nextFrame++]);
    const auto decision = dog.Check(wake);
    if (decision.action == Action::Drop) return wake - start;
    if (decision.action == Action::Ping) pings.push_back(wake - start);
    EXPECT_GT(decision.next, wake);
    wake = decision.next;
  }
  ADD_FAILURE() << "never dropped";
  return {};
}

TEST(WatchdogTest, PingsAfterFifteenSecondsOfSilenceAndDropsThirtySecondsAfterTheLastFrame) {
  struct Case {
    const char* name;
    std::vector<Watchdog::Clock::duration> frames;  // after the connection opened
    Watchdog::Clock::duration last;                 // the last of them, or 0
  } cases[] = {
      {"silent from the start", {}, 0s},
      {"a frame just after a check", {15001ms}, 15001ms},
      {"a frame just before a check", {14999ms}, 14999ms},
      {"frames until a moment between checks", {1s, 7s, 14s, 21s, 22500ms}, 22500ms},
      {"a frame after the ping answers it", {16s}, 16s},
      {"a frame just before the limit", {29999ms}, 29999ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Watchdog::Clock::duration> pings;
    const auto dropped = RunUntilDrop(c.frames, pings);
    EXPECT_EQ(dropped, c.last + sb::kIdleTimeout);
    ASSERT_FALSE(pings.empty());
    // The ping for the final silence goes out 15 seconds into it, and only one.
    EXPECT_EQ(pings.back(), c.last + sb::kPingAfter);
    EXPECT_EQ(std::count(pings.begin(), pings.end(), pings.back()), 1);
  }
}

TEST(WatchdogTest, OnePingPerSilence) {
  const Watchdog::Clock::time_point t0{};
  Watchdog dog(15s, 30s);
  dog.Heard(t0);
  EXPECT_EQ(dog.Check(t0 + 10s).action, Action::Nothing);
  EXPECT_EQ(dog.Check(t0 + 10s).next, t0 + 15s);
  EXPECT_EQ(dog.Check(t0 + 15s).action, Action::Ping);
  EXPECT_EQ(dog.Check(t0 + 20s).action, Action::Nothing);  // already pinged
  EXPECT_EQ(dog.Check(t0 + 20s).next, t0 + 30s);
  dog.Heard(t0 + 25s);  // the pong
  EXPECT_EQ(dog.Check(t0 + 30s).action, Action::Nothing);
  EXPECT_EQ(dog.Check(t0 + 30s).next, t0 + 40s);
  EXPECT_EQ(dog.Check(t0 + 40s).action, Action::Ping);
  EXPECT_EQ(dog.Check(t0 + 54999ms).action, Action::Nothing);
  EXPECT_EQ(dog.Check(t0 + 55s).action, Action::Drop);
}

TEST(MaskKeysTest, KeysComeFromTheRandomSourceAcrossRefillsAndThreads) {
  // Four threads draw past several 4 KiB refills of the pool; a repeated key among 16384 32-bit
  // ones happens by chance about once in 30 runs, so a handful is allowed, not a run of them.
  std::vector<std::vector<std::uint32_t>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& keys : drawn) {
    threads.emplace_back([&keys] {
      for (int i = 0; i < 4096; ++i) {
        std::uint32_t key = 0;
        ASSERT_TRUE(sb::NextMaskKey(key).ok());
        keys.push_back(key);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> distinct;
  std::size_t total = 0;
  for (const auto& keys : drawn) {
    total += keys.size();
    distinct.insert(keys.begin(), keys.end());
  }
  EXPECT_EQ(total, 16384u);
  EXPECT_GE(distinct.size(), total - 3);
}

TEST(ConnectionTest, EachWriteTimerGuardsOnlyItsOwnWrite) {
  // Timers that run out at once: each one fires as its write completes and the next write starts,
  // and must leave that next write alone. Every message arrives, and the connection stays.
  std::string outcome = "not yet";
  std::mutex mutex;
  std::condition_variable cv;
  peers::StreamerBot streamerBot;
  sb::ConnectionLimits limits;
  limits.writeTimeout = std::chrono::nanoseconds(1);
  sb::Connection connection(limits);
  ASSERT_TRUE(connection.Open("ws://127.0.0.1:" + std::to_string(streamerBot.Port()) + "/", 10s).ok());
  connection.Start([](std::string_view) {});
  constexpr int kMessages = 300;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(connection.Send("message " + std::to_string(i), nullptr).ok()) << i;
  }
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(streamerBot.NextMessage(), "message " + std::to_string(i));
  ASSERT_TRUE(connection
                  .Send("last",
                        [&](const std::string& error) {
                          {
                            std::lock_guard lock(mutex);
                            outcome = error;
                          }
                          cv.notify_all();
                        })
                  .ok());
  EXPECT_EQ(streamerBot.NextMessage(), "last");
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return outcome != "not yet"; }));
  EXPECT_EQ(outcome, "");
}

TEST(ConnectionTest, TimeSpentHandlingIsNotSilenceOfThePeer) {
  // A message whose handling takes longer than the silence limit (states written to a Touch
  // Portal that reads slowly): once it is handled, the connection goes on.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> handled;
  peers::StreamerBot streamerBot;
  sb::ConnectionLimits limits;
  limits.pingAfter = 1s;
  limits.idleTimeout = 3s;
  sb::Connection connection(limits);
  ASSERT_TRUE(connection.Open("ws://127.0.0.1:" + std::to_string(streamerBot.Port()) + "/", 10s).ok());
  connection.Start([&](std::string_view message) {
    if (message == "slow") std::this_thread::sleep_for(4s);
    {
      std::lock_guard lock(mutex);
      handled.emplace_back(message);
    }
    cv.notify_all();
  });
  // The client may see the handshake's answer before the stand-in counts the connection open.
  ASSERT_TRUE(streamerBot.WaitConnected(10s));
  ASSERT_TRUE(streamerBot.SendText("slow"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !handled.empty() && handled.back() == "slow"; }));
  }
  ASSERT_TRUE(streamerBot.SendText("next"));
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return handled.back() == "next"; }));
}

TEST(ConnectionTest, LimitsAreLoggedInWholeSecondsOrWithTheirFraction) {
  // The production limits keep their log texts; a limit a test shortens shows what it is.
  const struct {
    std::chrono::steady_clock::duration limit;
    const char* text;
  } cases[] = {{30s, "30"}, {10s, "10"}, {1500ms, "1.5"}, {250ms, "0.25"}, {1001ms, "1.001"}, {0s, "0"}};
  for (const auto& c : cases) EXPECT_EQ(sb::SecondsText(c.limit), c.text);
}

}  // namespace
