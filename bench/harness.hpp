#pragma once
// One relay under test, driven through the loopback stand-ins of peers/, for relay_bench and
// soak; and the small statistics both print.
//
// Every wait takes a time limit.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers/clock.hpp"
#include "peers/framing.hpp"
#include "peers/process.hpp"
#include "peers/sockets.hpp"
#include "peers/streamerbot.hpp"
#include "peers/touch_portal.hpp"
#include "peers/traffic.hpp"

namespace bench {

using namespace peers;

constexpr std::string_view kPluginId = "Brindle_StreamerBot";

// The Streamer.bot stand-in as the benchmarks want it: the Hello is the harness's to send, and
// every request is answered (a relay may ask for more than ours does).
StreamerBot::Options BenchStreamerBot();

// ---------------------------------------------------------------- figures

// The value at quantile q (0..1) of `values` (sorted in place).
double Quantile(std::vector<double>& values, double q);

struct Spread {
  double median = 0, min = 0, max = 0;
  bool valid = false;
};
Spread SpreadOf(std::vector<double> values);

// ---------------------------------------------------------------- one relay under test

// A step that did not happen as it must; ends the run it belongs to.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The heap allocation counter of bench/alloc_count.c: a file made here, which the relay maps
// through the preloaded library and adds to.
class AllocCounter {
 public:
  // Make the counter file in $TMPDIR (or /tmp) for `library`; Valid() says whether it worked.
  explicit AllocCounter(std::string library);
  // Unmaps and removes the file.
  ~AllocCounter();
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;

  bool Valid() const { return m_count != nullptr; }
  // The entries that make a started process count into this file: LD_PRELOAD (our library in
  // front of any already set) and BRINDLE_ALLOC_COUNT_FILE.
  std::vector<std::pair<std::string, std::string>> Environment() const;
  // The allocations counted so far by every process that mapped the file.
  std::uint64_t Read() const;

 private:
  std::string m_library, m_path;
  std::uint64_t* m_count = nullptr;
};

struct BurstResult {
  double eventsPerSecond = 0;
  double cpuMicrosPerEvent = 0;
  double allocsPerEvent = std::numeric_limits<double>::quiet_NaN();  // NaN: not counted
  std::vector<double> latenciesUs;                                   // fixed-rate bursts only
  std::uint64_t events = 0;
};

// Starts a relay, pairs it, connects it to the Streamer.bot stand-in and drives it. Each wait is
// bounded; a wait that runs out, a wrong byte or an early exit throws Failure.
class Harness {
 public:
  Harness(TouchPortal& tp, StreamerBot& sb) : m_tp(tp), m_sb(sb) {}

  // Start `argv` with `env` added to our environment and its output appended to `logPath` (or
  // discarded), and wait for its pairing request; `reconnectDelay` goes into the settings.
  void Launch(const std::vector<std::string>& argv, const std::string& logPath, const std::string& reconnectDelay,
              const std::vector<std::pair<std::string, std::string>>& env = {});
  double LaunchToPairMs() const { return m_launchToPairMs; }
  // Wait for the relay's next Streamer.bot connection, greet it, wait for Subscribe and
  // GetActions and for the "Connected" state and the action list on Touch Portal.
  void ConnectSb(Millis timeout = Millis(30000));
  // Send the settings again with "Alerts" set to `groups`, and wait until the relay asks
  // Streamer.bot which events it offers and has shown the deck's health (the plugin), or until
  // it has subscribed to the alerts of the mix (`pluginHealth` false: the Node relay).
  void EnableAlerts(const std::string& groups, Millis timeout, bool pluginHealth = true);
  // Wait for the relay to report the lost connection on Touch Portal.
  void WaitDisconnected(Millis timeout);

  // `count` events as fast as the relay takes them, every line checked.
  BurstResult Burst(const Workload& w, std::uint64_t count, Millis timeout);
  // `count` events at `rate` per second on a fixed schedule; latency from each write to the
  // arrival of the event's last line.
  BurstResult Paced(const Workload& w, double rate, std::uint64_t count, Millis timeout);
  // `presses` button presses, one after the other; latency from the action line to DoAction.
  std::vector<double> Presses(int presses, Millis gap);

  // Send closePlugin and wait for the exit; returns milliseconds. Throws when the status is not 0
  // or the exit does not come within `timeout`.
  double Close(Millis timeout);
  double CpuSeconds() { return SampleProc(Relay().Pid()).cpuSeconds; }
  // Count the relay's heap allocations from now on with `counter` (the relay was launched with its
  // Environment()); nullptr: not counted.
  void CountAllocs(const AllocCounter* counter) { m_allocs = counter; }
  // The relay's allocations so far; nullopt when they are not counted.
  std::optional<std::uint64_t> Allocs() const;
  peers::Process& Relay() { return *m_relay; }
  std::uint64_t NextSeq() const { return m_seq; }
  void SkipSeq(std::uint64_t n) { m_seq += n; }

  // Throw when the relay has exited.
  void CheckAlive(const char* during);

 private:
  // What the relay has used so far: the start of a measured window.
  struct Usage {
    double cpuSeconds = 0;
    std::optional<std::uint64_t> allocs;
  };
  Usage usage();
  // Wait for every line of the events `expect` awaits and measure them from `before` (`label`
  // names the stream in failures); the sequence numbers move past them either way.
  BurstResult finishStream(ExpectStream& expect, const std::string& label, const Usage& before, std::int64_t start,
                           Clock::time_point deadline);
  TouchPortal& m_tp;
  StreamerBot& m_sb;
  std::unique_ptr<peers::Process> m_relay;
  std::size_t m_greeted = 0;  // the stand-in's connection count when the relay was last greeted
  double m_launchToPairMs = 0;
  std::uint64_t m_seq = 0;
  std::uint64_t m_press = 0;
  std::string m_reconnectDelay;
  const AllocCounter* m_allocs = nullptr;
};

}  // namespace bench
