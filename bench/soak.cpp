// soak: the plugin executable under long, hostile sessions, through the stand-ins of peers/.
//
//   cycles  Streamer.bot drops the connection (close frame, FIN and RST in turn) and takes the
//           reconnection, --cycles times; every cycle must reconnect and relay again. fds, threads
//           and RssAnon at cycle 10 and at the end.
//   events  --events events relayed; none may be lost or reordered (every byte checked).
//   stall   Touch Portal stops reading for --stall-seconds while Streamer.bot floods at
//           --flood-rate; RSS over time; then Touch Portal reads again and every event must
//           arrive, in order.
//   close   closePlugin at a random point of each of the three: exit status 0 within 100 ms.
//   states  closePlugin -> exit in five set states, --close-runs times each: right after a press
//           to a Streamer.bot that stopped reading, right after a press while Touch Portal does
//           not read (the plugin's writes to it blocked), in the middle of a 5 MB message,
//           during the opening handshake (a server that never answers it), and while waiting to
//           reconnect.
//
// Bounded in time: every wait has a limit, and the flood stops early when the plugin's RssAnon
// passes --rss-limit-mb. Figures are printed; the exit status is 1 when a check failed (an event
// lost, a wrong byte, a missed reconnection, a slow or failed exit), never because of speed.

#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include "harness.hpp"

namespace {

using namespace bench;
namespace fs = std::filesystem;

struct Options {
  std::string plugin;
  std::vector<std::string> parts = {"cycles", "events", "stall", "close", "states"};
  int cycles = 1000;
  std::string reconnectDelay = "1";
  std::uint64_t events = 1000000;
  double stallSeconds = 60;
  double floodRate = 5000;
  long rssLimitMb = 2048;
  double sampleSeconds = 1;
  int closeWindowCycles = 10;
  int closeRuns = 5;
  unsigned seed = 0;
  std::string logDir;
};

constexpr const char* kUsage =
    "usage: soak [options]\n"
    "  --plugin PATH          the plugin executable (default: StreamerBot-Brindle next to bench/)\n"
    "  --only LIST            comma-separated parts: cycles,events,stall,close,states (default: all)\n"
    "  --cycles N             Streamer.bot drop/return cycles (default 1000; each waits the delay)\n"
    "  --reconnect-delay S    the plugin's Reconnect Delay setting (default 1)\n"
    "  --events N             events for the loss/order check (default 1000000)\n"
    "  --stall-seconds S      how long Touch Portal stops reading (default 60)\n"
    "  --flood-rate R         events/s Streamer.bot sends meanwhile (default 5000, cheer 1.1KB)\n"
    "  --rss-limit-mb M       stop the flood when the plugin's RssAnon passes this (default 2048)\n"
    "  --sample-seconds S     RSS sampling interval (default 1)\n"
    "  --close-window-cycles K  closePlugin falls within the first K cycles (default 10)\n"
    "  --close-runs N         closePlugin measurements per state of the states part (default 5)\n"
    "  --seed N               random seed for the closePlugin points (default: from the clock)\n"
    "  --log-dir DIR          keep the plugin's output there\n";

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has = i + 1 < argc;
    auto next = [&]() -> std::string { return argv[++i]; };
    try {
      if (a == "--plugin" && has) {
        o.plugin = next();
      } else if (a == "--only" && has) {
        o.parts.clear();
        std::stringstream list(next());
        for (std::string p; std::getline(list, p, ',');) o.parts.push_back(p);
      } else if (a == "--cycles" && has) {
        o.cycles = std::max(0, std::stoi(next()));
      } else if (a == "--reconnect-delay" && has) {
        o.reconnectDelay = next();
      } else if (a == "--events" && has) {
        o.events = std::max<std::uint64_t>(1, std::stoull(next()));
      } else if (a == "--stall-seconds" && has) {
        o.stallSeconds = std::stod(next());
      } else if (a == "--flood-rate" && has) {
        o.floodRate = std::stod(next());
      } else if (a == "--rss-limit-mb" && has) {
        o.rssLimitMb = std::stol(next());
      } else if (a == "--sample-seconds" && has) {
        o.sampleSeconds = std::stod(next());
      } else if (a == "--close-window-cycles" && has) {
        o.closeWindowCycles = std::max(1, std::stoi(next()));
      } else if (a == "--close-runs" && has) {
        o.closeRuns = std::max(1, std::stoi(next()));
      } else if (a == "--seed" && has) {
        o.seed = static_cast<unsigned>(std::stoul(next()));
      } else if (a == "--log-dir" && has) {
        o.logDir = next();
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

std::string Fmt(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

std::string Mb(long kb) { return kb < 0 ? "?" : Fmt(static_cast<double>(kb) / 1024.0, 1) + " MB"; }

std::string Describe(const ProcSample& s) {
  return "fds " + std::to_string(s.fds) + ", threads " + std::to_string(s.threads) + ", RssAnon " + Mb(s.rssAnonKb) +
         ", VmHWM " + Mb(s.vmHwmKb);
}

void Say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

struct Outcome {
  std::vector<std::string> lines;  // the summary
  bool failed = false;
  void Add(const std::string& l) {
    lines.push_back(l);
    Say(l);
  }
  void Fail(const std::string& l) {
    failed = true;
    Add("  FAILED: " + l);
  }
};

class Soak {
 public:
  Soak(const Options& o, TouchPortal& tp, StreamerBot& sb) : m_o(o), m_tp(tp), m_sb(sb), m_rng(o.seed) {}

  void Cycles(Outcome& out);
  void Events(Outcome& out);
  void Stall(Outcome& out);
  void CloseAtRandom(Outcome& out);
  void CloseInStates(Outcome& out);

 private:
  std::string log(const std::string& part) const {
    return m_o.logDir.empty() ? "" : m_o.logDir + "/soak-" + part + ".log";
  }
  void start(Harness& h, const std::string& part) {
    h.Launch({m_o.plugin}, log(part), m_o.reconnectDelay);
    h.ConnectSb();
  }
  Millis reconnectGuard() const {
    return Millis(30000 + static_cast<long>(std::max(0.0, std::atof(m_o.reconnectDelay.c_str())) * 1000));
  }
  // One drop and return; throws Failure when the plugin does not come back.
  void cycle(Harness& h, int n) {
    static const DropMode modes[] = {DropMode::CloseFrame, DropMode::Fin, DropMode::Rst};
    const DropMode mode = modes[n % 3];
    m_sb.Drop(mode);
    try {
      h.WaitDisconnected(Millis(10000));
      h.ConnectSb(reconnectGuard());
    } catch (const Failure& e) {
      throw Failure("cycle " + std::to_string(n) + " (" + DropModeName(mode) + "): " + e.what());
    }
  }
  // Flood at `rate` for `seconds` while Touch Portal does not read; the stream checks what
  // arrives afterwards. Returns how many events were sent.
  struct FloodResult {
    std::uint64_t sent = 0;
    bool stoppedAtLimit = false;
    double stoppedAfter = 0;
    std::vector<std::pair<double, ProcSample>> samples;
    std::string backlog;              // sent by the relay's clock but not yet taken by the socket
    std::vector<std::int64_t> pings;  // when ping n (payload "n") was queued
    std::string error;
  };
  FloodResult flood(Harness& h, const Workload& w, double rate, double seconds, bool sample,
                    const std::function<bool(double)>& stopAt);

  const Options& m_o;
  TouchPortal& m_tp;
  StreamerBot& m_sb;
  std::mt19937 m_rng;
};

// ---------------------------------------------------------------- cycles

void Soak::Cycles(Outcome& out) {
  out.Add("\n== cycles: " + std::to_string(m_o.cycles) +
          " Streamer.bot drop/return cycles (close frame, FIN, RST in turn; Reconnect Delay \"" + m_o.reconnectDelay +
          "\"); each cycle relays 2 cheers after reconnecting ==");
  Harness h(m_tp, m_sb);
  const Workload w = CheerSmall();
  int done = 0;
  std::optional<ProcSample> at10;
  const auto t0 = Clock::now();
  try {
    start(h, "cycles");
    const ProcSample first = SampleProc(h.Relay().Pid());
    out.Add("  connected:   " + Describe(first));
    for (int n = 1; n <= m_o.cycles; ++n) {
      cycle(h, n);
      h.Burst(w, 2, Millis(10000));
      done = n;
      if (n == 10) {
        at10 = SampleProc(h.Relay().Pid());
        out.Add("  cycle 10:    " + Describe(*at10));
      }
      if (n % 50 == 0) {
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        Say("  ... " + std::to_string(n) + " cycles in " + Fmt(s, 1) + " s; " + Describe(SampleProc(h.Relay().Pid())));
      }
    }
    const ProcSample end = SampleProc(h.Relay().Pid());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    out.Add("  end (" + std::to_string(done) + "): " + Describe(end));
    out.Add("  " + std::to_string(done) + " of " + std::to_string(m_o.cycles) + " cycles in " + Fmt(s, 1) + " s (" +
            Fmt(done ? s / done : 0, 3) + " s per cycle)");
    if (at10 && (end.fds > at10->fds || end.threads > at10->threads)) {
      out.Fail("fds or threads grew between cycle 10 and the end (" + std::to_string(at10->fds) + " -> " +
               std::to_string(end.fds) + " fds, " + std::to_string(at10->threads) + " -> " +
               std::to_string(end.threads) + " threads)");
    }
    const double ms = h.Close(Millis(5000));
    out.Add("  closePlugin at the end: status 0 after " + Fmt(ms, 1) + " ms" + (ms <= 100 ? "" : " (over 100 ms)"));
    if (ms > 100) out.Fail("closePlugin -> exit took " + Fmt(ms, 1) + " ms");
  } catch (const Failure& e) {
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    out.Fail(std::string(e.what()) + " (after " + std::to_string(done) + " complete cycles, " + Fmt(s, 1) + " s)");
  }
  m_tp.Reset();
}

// ---------------------------------------------------------------- events

void Soak::Events(Outcome& out) {
  const Workload w = CheerSmall();
  out.Add("\n== events: " + std::to_string(m_o.events) + " " + w.name +
          " events as fast as the plugin takes them, every byte checked ==");
  Harness h(m_tp, m_sb);
  try {
    start(h, "events");
    std::atomic<bool> stop{false};
    long peakAnon = 0;
    std::thread sampler([&] {
      const auto t0 = Clock::now();
      int tick = 0;
      while (!stop) {
        std::this_thread::sleep_for(Millis(200));
        const ProcSample s = SampleProc(h.Relay().Pid());
        peakAnon = std::max(peakAnon, s.rssAnonKb);
        if (++tick % 25 == 0) {
          Say("  ... " + Fmt(std::chrono::duration<double>(Clock::now() - t0).count(), 0) +
              " s: " + std::to_string(m_tp.BytesRead() / w.lines.size()) + " events delivered; " + Describe(s));
        }
      }
    });
    BurstResult r;
    try {
      r = h.Burst(w, m_o.events, Millis(600000));
    } catch (...) {
      stop = true;
      sampler.join();
      throw;
    }
    stop = true;
    sampler.join();
    const ProcSample end = SampleProc(h.Relay().Pid());
    out.Add("  all " + std::to_string(r.events) + " events delivered, in order, byte for byte: " +
            Fmt(r.eventsPerSecond, 0) + " events/s, " + Fmt(r.cpuMicrosPerEvent, 1) + " us CPU per event");
    out.Add("  peak RssAnon during the run " + Mb(peakAnon) + "; after: " + Describe(end));
    const double ms = h.Close(Millis(5000));
    out.Add("  closePlugin at the end: status 0 after " + Fmt(ms, 1) + " ms");
    if (ms > 100) out.Fail("closePlugin -> exit took " + Fmt(ms, 1) + " ms");
  } catch (const Failure& e) {
    out.Fail(e.what());
  }
  m_tp.Reset();
}

// ---------------------------------------------------------------- stall

Soak::FloodResult Soak::flood(Harness& h, const Workload& w, double rate, double seconds, bool sample,
                              const std::function<bool(double)>& stopAt) {
  FloodResult r;
  FrameBatcher batcher(w, 64);
  std::string pending;
  std::size_t pendingPos = 0;
  const auto start = Clock::now();
  auto nextSample = start;
  const std::uint64_t total = static_cast<std::uint64_t>(rate * seconds);
  for (;;) {
    const auto now = Clock::now();
    const double t = std::chrono::duration<double>(now - start).count();
    if (stopAt && stopAt(t)) {
      r.stoppedAfter = t;
      break;
    }
    if (t >= seconds) {
      r.stoppedAfter = t;
      break;
    }
    if (sample && now >= nextSample) {
      const ProcSample s = SampleProc(h.Relay().Pid());
      r.samples.emplace_back(t, s);
      nextSample += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_o.sampleSeconds));
      if (s.rssAnonKb > m_o.rssLimitMb * 1024) {
        r.stoppedAtLimit = true;
        r.stoppedAfter = t;
        break;
      }
    }
    // A ping a second, queued behind the events like a real server's: Streamer.bot drops a
    // client that does not answer within about a second.
    if (sample && static_cast<double>(r.pings.size()) <= t) {
      pending += ServerFrame(kPing, std::to_string(r.pings.size()));
      r.pings.push_back(NowNs());
    }
    // What is due goes into the stand-in's own send buffer (a real server would buffer too).
    const auto due = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(t * rate));
    while (r.sent < due) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(batcher.Capacity(), due - r.sent));
      pending.append(batcher.Fill(h.NextSeq() + r.sent, k));
      r.sent += k;
    }
    if (pendingPos < pending.size()) {
      const long n = m_sb.SendSome(std::string_view(pending).substr(pendingPos));
      if (n < 0) {
        r.error = "Streamer.bot connection failed during the flood";
        break;
      }
      pendingPos += static_cast<std::size_t>(n);
      if (pendingPos > (8u << 20)) {
        pending.erase(0, pendingPos);
        pendingPos = 0;
      }
    }
    std::this_thread::sleep_for(Millis(2));
  }
  if (pendingPos < pending.size()) r.backlog = pending.substr(pendingPos);
  return r;
}

void Soak::Stall(Outcome& out) {
  const Workload w = CheerLarge();
  out.Add("\n== stall: Touch Portal stops reading for " + Fmt(m_o.stallSeconds, 0) + " s while Streamer.bot sends " +
          Fmt(m_o.floodRate, 0) + " " + w.name + " events/s; then it reads again ==");
  Harness h(m_tp, m_sb);
  try {
    start(h, "stall");
    const std::uint64_t planned = static_cast<std::uint64_t>(m_o.floodRate * m_o.stallSeconds);
    ExpectStream expect(w, h.NextSeq(), planned, false);
    m_tp.Expect(&expect);
    m_tp.SetReading(false);
    const auto t0 = Clock::now();
    FloodResult r = flood(h, w, m_o.floodRate, m_o.stallSeconds, true, nullptr);
    const ProcSample atResume = SampleProc(h.Relay().Pid());
    m_tp.SetReading(true);
    const auto resumed = Clock::now();
    // What the stand-in still holds goes out now that Touch Portal reads again.
    if (r.error.empty() && !r.backlog.empty() && !m_sb.SendRaw(r.backlog, Millis(120000))) {
      r.error = "could not hand over the stand-in's backlog within 120 s";
    }
    out.Add("  RSS while Touch Portal did not read (seconds: RssAnon / VmHWM; events sent so far):");
    std::string row;
    for (std::size_t i = 0; i < r.samples.size(); ++i) {
      const auto& [t, s] = r.samples[i];
      row += "    t=" + Fmt(t, 0) + "s " + Mb(s.rssAnonKb) + " / " + Mb(s.vmHwmKb) + ";";
      if (i % 4 == 3 || i + 1 == r.samples.size()) {
        out.Add(row);
        row.clear();
      }
    }
    out.Add("  at resume: " + Describe(atResume) + "; " + std::to_string(r.sent) + " events due, " +
            Fmt(static_cast<double>(r.backlog.size()) / static_cast<double>(w.frame.size()), 0) +
            " of them still held by the Streamer.bot stand-in (not taken by the plugin)");
    {
      // Pongs that came while Touch Portal was not reading.
      const auto pongs = m_sb.Pongs();
      double worst = 0;
      std::size_t within = 0;
      for (const auto& [payload, at] : pongs) {
        const std::size_t n = static_cast<std::size_t>(std::atoll(payload.c_str()));
        if (n >= r.pings.size()) continue;
        const double ms = static_cast<double>(at - r.pings[n]) / 1e6;
        worst = std::max(worst, ms);
        within += ms <= 1000 ? 1 : 0;
      }
      out.Add("  pings (one a second, queued behind the events as a real server would): " +
              std::to_string(r.pings.size()) + " sent, " + std::to_string(within) + " answered within 1 s, " +
              std::to_string(pongs.size()) + " answered so far (slowest " + Fmt(worst, 1) + " ms)");
    }
    if (r.stoppedAtLimit) {
      out.Fail("UNBOUNDED: the plugin's RssAnon passed " + std::to_string(m_o.rssLimitMb) + " MB after " +
               Fmt(r.stoppedAfter, 1) + " s; the flood was stopped there");
    } else if (r.samples.size() >= 4) {
      // Growth over the second half of the stall tells buffering apart from a bounded queue.
      const auto& mid = r.samples[r.samples.size() / 2];
      const auto& last = r.samples.back();
      const double grew = static_cast<double>(last.second.rssAnonKb - mid.second.rssAnonKb) / 1024.0;
      const double perSecond = grew / std::max(0.001, last.first - mid.first);
      const bool bounded = grew < std::max(8.0, 0.1 * static_cast<double>(mid.second.rssAnonKb) / 1024.0);
      out.Add(std::string("  memory: ") + (bounded ? "BOUNDED" : "GROWING") + " (RssAnon " + Fmt(grew, 1) +
              " MB over the second half of the stall, " + Fmt(perSecond, 2) + " MB/s)");
      if (!bounded)
        out.Fail("UNBOUNDED: RssAnon kept growing while Touch Portal did not read (" + Fmt(perSecond, 2) + " MB/s)");
    }
    if (!r.error.empty()) {
      out.Fail(r.error);
    } else {
      const bool all = m_tp.WaitDone(r.sent, Millis(300000));
      const double drain = std::chrono::duration<double>(Clock::now() - resumed).count();
      const std::string err = m_tp.ExpectError();
      if (all) {
        out.Add("  after resume: all " + std::to_string(r.sent) + " events delivered in order, byte for byte, " +
                Fmt(drain, 1) + " s after Touch Portal read again (" +
                Fmt(std::chrono::duration<double>(Clock::now() - t0).count(), 1) + " s in all)");
      } else if (!err.empty()) {
        out.Fail("MISMATCH " + err);
      } else {
        out.Fail("only " + std::to_string(expect.Done()) + " of " + std::to_string(r.sent) +
                 " events arrived within 300 s of resuming");
      }
    }
    const ProcSample after = SampleProc(h.Relay().Pid());
    out.Add("  after the drain: " + Describe(after));
    m_tp.Unexpect();
    h.SkipSeq(planned);
    const double ms = h.Close(Millis(5000));
    out.Add("  closePlugin at the end: status 0 after " + Fmt(ms, 1) + " ms");
    if (ms > 100) out.Fail("closePlugin -> exit took " + Fmt(ms, 1) + " ms");
  } catch (const Failure& e) {
    m_tp.Unexpect();
    out.Fail(e.what());
  }
  m_tp.SetReading(true);
  m_tp.Reset();
}

// ---------------------------------------------------------------- closePlugin at a random point

void Soak::CloseAtRandom(Outcome& out) {
  out.Add("\n== close: closePlugin at a random point of each part (seed " + std::to_string(m_o.seed) +
          "): exit status 0 within 100 ms ==");
  const auto report = [&](const std::string& where, Harness& h) {
    try {
      const double ms = h.Close(Millis(5000));
      const bool ok = ms <= 100;
      out.Add("  " + where + ": status 0 after " + Fmt(ms, 1) + " ms" + (ok ? " (ok)" : ""));
      if (!ok) out.Fail(where + ": exit took " + Fmt(ms, 1) + " ms (over 100 ms)");
    } catch (const Failure& e) {
      out.Fail(where + ": " + e.what());
    }
  };

  // During the cycles: after k cycles, either while connected or while the plugin waits to
  // reconnect.
  {
    Harness h(m_tp, m_sb);
    const int k =
        std::uniform_int_distribution<int>(1, std::max(1, std::min(m_o.cycles, m_o.closeWindowCycles)))(m_rng);
    const bool waiting = std::uniform_int_distribution<int>(0, 1)(m_rng) == 1;
    try {
      start(h, "close-cycles");
      for (int n = 1; n < k; ++n) cycle(h, n);
      std::string where = "cycles, cycle " + std::to_string(k);
      if (waiting) {
        m_sb.Drop(DropMode::Rst);
        h.WaitDisconnected(Millis(10000));
        where += ", while waiting to reconnect";
      } else {
        cycle(h, k);
        where += ", connected";
      }
      report(where, h);
    } catch (const Failure& e) {
      out.Fail("cycles: " + std::string(e.what()));
    }
    m_tp.Reset();
  }

  // During the event stream: at a random moment of a flood at full speed.
  {
    Harness h(m_tp, m_sb);
    const Workload w = CheerSmall();
    const int afterMs = std::uniform_int_distribution<int>(50, 3000)(m_rng);
    try {
      start(h, "close-events");
      ExpectStream expect(w, h.NextSeq(), m_o.events, false);
      m_tp.Expect(&expect);
      std::atomic<bool> stop{false};
      std::thread sender([&] {
        FrameBatcher batcher(w, 1024);
        for (std::uint64_t sent = 0; sent < m_o.events && !stop;) {
          const std::size_t k =
              static_cast<std::size_t>(std::min<std::uint64_t>(batcher.Capacity(), m_o.events - sent));
          if (!m_sb.SendRaw(batcher.Fill(h.NextSeq() + sent, k), Millis(2000))) break;
          sent += k;
        }
      });
      std::this_thread::sleep_for(Millis(afterMs));
      const std::uint64_t delivered = expect.Done();
      report("events, " + std::to_string(afterMs) + " ms into the stream (" + std::to_string(delivered) +
                 " events delivered)",
             h);
      stop = true;
      sender.join();
      m_tp.Unexpect();
    } catch (const Failure& e) {
      m_tp.Unexpect();
      out.Fail("events: " + std::string(e.what()));
    }
    m_sb.Drop(DropMode::Rst);
    m_tp.Reset();
  }

  // During the stall: Touch Portal is not reading, Streamer.bot floods.
  {
    Harness h(m_tp, m_sb);
    const Workload w = CheerLarge();
    const double at = std::uniform_real_distribution<double>(1.0, std::max(1.0, m_o.stallSeconds))(m_rng);
    try {
      start(h, "close-stall");
      m_tp.SetReading(false);
      std::atomic<bool> stop{false};
      std::thread flooder([&] {
        FrameBatcher batcher(w, 16);
        const auto t0 = Clock::now();
        std::uint64_t sent = 0;
        std::string pending;
        std::size_t pos = 0;
        while (!stop) {
          const double t = std::chrono::duration<double>(Clock::now() - t0).count();
          const auto due = static_cast<std::uint64_t>(t * m_o.floodRate);
          while (sent < due) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(batcher.Capacity(), due - sent));
            pending.append(batcher.Fill(h.NextSeq() + sent, k));
            sent += k;
          }
          if (pos < pending.size()) {
            const long n = m_sb.SendSome(std::string_view(pending).substr(pos));
            if (n < 0) break;
            pos += static_cast<std::size_t>(n);
          }
          std::this_thread::sleep_for(Millis(2));
        }
      });
      std::this_thread::sleep_for(std::chrono::duration<double>(at));
      const ProcSample s = SampleProc(h.Relay().Pid());
      report("stall, " + Fmt(at, 1) + " s into it (RssAnon " + Mb(s.rssAnonKb) + ")", h);
      stop = true;
      flooder.join();
    } catch (const Failure& e) {
      out.Fail("stall: " + std::string(e.what()));
    }
    m_tp.SetReading(true);
    m_sb.Drop(DropMode::Rst);
    m_tp.Reset();
  }
}

// ---------------------------------------------------------------- closePlugin in set states

void Soak::CloseInStates(Outcome& out) {
  out.Add("\n== states: closePlugin -> exit in five states, " + std::to_string(m_o.closeRuns) +
          " run(s) each: median [min-max] ms; exit status 0 within 100 ms ==");
  const auto press = [&](const std::string& args) {
    return m_tp.SendLine(R"({"type":"action","pluginId":")" + std::string(kPluginId) +
                         R"(","actionId":"streamerbot_name_ad","data":[{"id":"a","value":"Shout Out"},)"
                         R"({"id":"b","value":")" +
                         args + R"("}]})");
  };
  // Streamer.bot's socket to the plugin takes nothing more for a while.
  const auto fillUntilStuck = [&] {
    const std::string frame = ServerFrame(
        kText, R"({"timeStamp":"t","event":{"source":"Twitch","type":"Cheer"},"data":{"message":{"displayName":")" +
                   std::string(16 * 1024, 'n') + R"(","bits":1}}})");
    std::size_t pos = 0;
    int idle = 0;
    const auto deadline = Clock::now() + Millis(60000);
    while (idle < 20) {
      if (Clock::now() > deadline) throw Failure("Streamer.bot's socket never filled up");
      const long n = m_sb.SendSome(std::string_view(frame).substr(pos));
      if (n < 0) throw Failure("no Streamer.bot connection");
      if (n == 0) {
        ++idle;
        std::this_thread::sleep_for(Millis(20));
        continue;
      }
      idle = 0;
      pos = (pos + static_cast<std::size_t>(n)) % frame.size();
    }
  };
  const std::string big = "big=" + std::string(12 * 1024 * 1024, 'b');
  const std::string fiveMb = ServerFrame(
      kText, R"({"timeStamp":"t","event":{"source":"Twitch","type":"Cheer"},"data":{"message":{"displayName":")" +
                 std::string(5 * 1024 * 1024, 'x') + R"(","bits":1}}})");

  struct State {
    const char* name;
    const char* delay;
    bool connect;
    std::function<void(Harness&)> setUp;
    std::function<void()> tearDown;
  };
  std::unique_ptr<TouchPortal> silent;  // a server that takes the upgrade request and never answers
  const State states[] = {
      {"a press to a Streamer.bot that stopped reading", "1", true,
       [&](Harness&) {
         m_sb.SetReading(false);
         // The first is taken; the second cannot be written whole. Their 24 MB are read and
         // handled before the press measured is sent.
         if (!press(big) || !press(big)) throw Failure("cannot send the presses");
         std::this_thread::sleep_for(Millis(2000));
         if (!press("n=1")) throw Failure("cannot send the press");
       },
       [&] { m_sb.SetReading(true); }},
      {"a press while Touch Portal does not read", "1", true,
       [&](Harness&) {
         m_tp.SetReading(false);
         fillUntilStuck();
         if (!press("n=1")) throw Failure("cannot send the press");
       },
       [&] { m_tp.SetReading(true); }},
      {"in the middle of a 5 MB message", "1", true,
       [&](Harness&) {
         std::size_t sent = 0;
         const auto deadline = Clock::now() + Millis(30000);
         while (sent < fiveMb.size() / 2) {
           if (Clock::now() > deadline) throw Failure("the first half of the message was not taken");
           const long n = m_sb.SendSome(std::string_view(fiveMb).substr(sent, fiveMb.size() / 2 - sent));
           if (n < 0) throw Failure("no Streamer.bot connection");
           sent += static_cast<std::size_t>(n);
           if (n == 0) std::this_thread::sleep_for(Millis(1));
         }
       },
       [] {}},
      {"during the opening handshake", "1", false,
       [&](Harness&) {
         if (!silent->WaitForLine("GET /", Millis(30000))) throw Failure("no upgrade request");
       },
       [&] {
         silent.reset();
         m_sb.Start();
       }},
      {"while waiting to reconnect", "30", true,
       [&](Harness& h) {
         m_sb.Drop(DropMode::Rst);
         h.WaitDisconnected(Millis(10000));
       },
       [] {}},
  };
  for (const State& state : states) {
    std::vector<double> ms;
    try {
      for (int run = 0; run < m_o.closeRuns; ++run) {
        Harness h(m_tp, m_sb);
        if (!state.connect) {
          m_sb.Stop();
          silent = std::make_unique<TouchPortal>(m_sb.Port());
        }
        h.Launch({m_o.plugin}, log("states"), state.delay);
        if (state.connect) h.ConnectSb();
        state.setUp(h);
        const double took = h.Close(Millis(5000));
        ms.push_back(took);
        state.tearDown();
        m_sb.Drop(DropMode::Rst);
        m_tp.Reset();
      }
      const Spread spread = SpreadOf(ms);
      out.Add("  " + std::string(state.name) + ": " + Fmt(spread.median, 1) + " [" + Fmt(spread.min, 1) + "-" +
              Fmt(spread.max, 1) + "] ms");
      if (spread.max > 100)
        out.Fail(std::string(state.name) + ": exit took " + Fmt(spread.max, 1) + " ms (over 100 ms)");
    } catch (const Failure& e) {
      out.Fail(std::string(state.name) + ": " + e.what());
      state.tearDown();
      m_sb.Drop(DropMode::Rst);
      m_tp.Reset();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options o;
  o.seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
  if (!ParseArgs(argc, argv, o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  if (!o.logDir.empty()) fs::create_directories(o.logDir);
  if (o.plugin.empty())
    o.plugin = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "StreamerBot-Brindle").string();
  if (::access(o.plugin.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "soak: no executable at %s\n", o.plugin.c_str());
    return 2;
  }
  std::unique_ptr<TouchPortal> tp;
  std::unique_ptr<StreamerBot> sb;
  try {
    tp = std::make_unique<TouchPortal>(TouchPortal::kPort);
    sb = std::make_unique<StreamerBot>(BenchStreamerBot());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s (try scripts/soak.sh, which runs in a private network namespace)\n", e.what());
    return 1;
  }
  Say("soak: " + o.plugin);
  const auto t0 = Clock::now();
  Outcome out;
  Soak soak(o, *tp, *sb);
  for (const auto& part : o.parts) {
    if (part == "cycles") {
      soak.Cycles(out);
    } else if (part == "events") {
      soak.Events(out);
    } else if (part == "stall") {
      soak.Stall(out);
    } else if (part == "close") {
      soak.CloseAtRandom(out);
    } else if (part == "states") {
      soak.CloseInStates(out);
    } else {
      std::fprintf(stderr, "soak: unknown part %s\n", part.c_str());
      return 2;
    }
  }
  Say("\n== summary (" + Fmt(std::chrono::duration<double>(Clock::now() - t0).count(), 1) + " s) ==");
  for (const auto& l : out.lines) {
    if (l.rfind("  FAILED", 0) == 0 || l.rfind("\n==", 0) == 0) Say(l[0] == '\n' ? l.substr(1) : l);
  }
  Say(out.failed ? "soak: some checks FAILED (see above)" : "soak: every check passed");
  return out.failed ? 1 : 0;
}
