// The connection's parts that need no network: the silence watchdog on a clock of the test's
// own, and the masking keys.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "modules/streamerbot/connection.hpp"
#include "modules/streamerbot/mask_keys.hpp"
#include "modules/streamerbot/watchdog.hpp"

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

}  // namespace
