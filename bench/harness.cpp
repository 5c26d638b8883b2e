// Driving one relay through the stand-ins.

#include "harness.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace bench {

namespace {

double Ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

constexpr std::string_view kConnectedLine =
    R"({"type":"stateUpdate","id":"streamerbot_connected","name":"","value":"Connected"})";
constexpr std::string_view kDisconnectedLine =
    R"({"type":"stateUpdate","id":"streamerbot_connected","name":"","value":"Disconnected"})";
// Only the start is fixed, because the list that follows varies; the two state lines above are
// compared whole, down to member order and spacing.
constexpr std::string_view kChoicePrefix = R"({"type":"choiceUpdate","id":"actionList",)";

std::string Digits(std::uint64_t seq) {
  std::string d(kSeqDigits, '0');
  PatchSeq(d.data(), {0}, seq);
  return d;
}

}  // namespace

StreamerBot::Options BenchStreamerBot() {
  StreamerBot::Options options;
  options.helloOnConnect = false;
  options.answerRequests = true;
  return options;
}

// ---------------------------------------------------------------- figures

double Quantile(std::vector<double>& values, double q) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  // Nearest rank.
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  // With 10 values, q = 0.5 gives rank 5 and so values[4], and q = 0.95 gives ceil(9.5) = 10, the
  // largest. q = 0 gives rank 0, which the clamp raises to 1 so that rank - 1 cannot wrap around.
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

Spread SpreadOf(std::vector<double> values) {
  // NaN marks a figure that was not measured. It has to go before the sort, because NaN breaks the
  // ordering std::sort relies on; if nothing is left, the result keeps valid = false.
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.valid = true;
  s.min = values.front();
  s.max = values.back();
  const std::size_t n = values.size();
  // For 1, 2, 4, 10 the median is (values[1] + values[2]) / 2 = 3; for 1, 2, 4 it is values[1] =
  // 2.
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

// ---------------------------------------------------------------- allocations

AllocCounter::AllocCounter(std::string library) : m_library(std::move(library)) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/brindle-allocs-XXXXXX";
  // mkstemp replaces the six X characters inside `path` itself, so from here on `path` is the real
  // file name.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return;
  // The library maps the file only when it holds the whole counter.
  void* page = MAP_FAILED;
  // Growing the empty file to 8 bytes fills it with zeros, so the count starts at 0.
  if (::ftruncate(fd, sizeof(std::uint64_t)) == 0) {
    page = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  // Reached when either the resize or the mapping failed. m_count stays null, which is what
  // Valid() reports, and the file is removed here because the destructor does nothing for a null
  // m_count.
  if (page == MAP_FAILED) {
    ::unlink(path.c_str());
    return;
  }
  m_count = static_cast<std::uint64_t*>(page);
  m_path = std::move(path);
}

AllocCounter::~AllocCounter() {
  if (!m_count) return;
  ::munmap(m_count, sizeof(std::uint64_t));
  ::unlink(m_path.c_str());
}

std::vector<std::pair<std::string, std::string>> AllocCounter::Environment() const {
  std::string preload = m_library;
  if (const char* set = std::getenv("LD_PRELOAD"); set && *set) preload += std::string(":") + set;
  return {{"LD_PRELOAD", preload}, {"BRINDLE_ALLOC_COUNT_FILE", m_path}};
}

std::uint64_t AllocCounter::Read() const {
  // The writer is another process. An atomic that fell back on a lock would use one private to
  // this process and would not exclude the writer, hence the assertion. m_count is dereferenced
  // unchecked, so call this only when Valid() is true.
  static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
  return std::atomic_ref<std::uint64_t>(*m_count).load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------- harness

void Harness::CheckAlive(const char* during) {
  if (m_relay && !m_relay->Running()) {
    throw Failure(std::string("the relay exited with status ") + std::to_string(*m_relay->Wait(Millis(0))) + " " +
                  during);
  }
}

void Harness::Launch(const std::vector<std::string>& argv, const std::string& logPath,
                     const std::string& reconnectDelay, const std::vector<std::pair<std::string, std::string>>& env) {
  m_tp.Reset();
  m_seq = 0;
  // Taken before the process starts, so that any connection this relay makes lies above it and
  // ConnectSb does not mistake an earlier relay's connection for a new one.
  m_greeted = m_sb.Connections();
  const std::int64_t start = NowNs();
  m_relay =
      std::make_unique<peers::Process>(argv, peers::Process::Options{env, logPath.empty() ? "/dev/null" : logPath, {}});
  if (!m_relay->Error().empty()) throw Failure(m_relay->Error());
  const auto deadline = Clock::now() + Millis(30000);
  // Waiting in slices of 100 ms lets CheckAlive notice an early exit soon, instead of after the
  // full 30 s.
  while (!m_tp.WaitForClient(Millis(100))) {
    CheckAlive("before connecting to Touch Portal");
    if (Clock::now() > deadline) throw Failure("no connection to Touch Portal within 30 s");
  }
  auto pair = m_tp.WaitForLine([](const std::string& l) { return l.find(R"("type":"pair")") != std::string::npos; },
                               Millis(30000));
  if (!pair) throw Failure("no pairing request within 30 s");
  m_launchToPairMs = Ms(NowNs() - start);
  // The text searched for includes the closing quote, so an id that merely begins with kPluginId
  // is refused.
  if (pair->find(std::string(R"("id":")") + std::string(kPluginId) + "\"") == std::string::npos) {
    throw Failure("pairing request with another id: " + *pair);
  }
  // Kept for EnableAlerts, which sends the whole list of settings again and must not change the
  // delay.
  m_reconnectDelay = reconnectDelay;
  // The x delimiter is needed because "(seconds)" is followed by a quote, and that pair of
  // characters would end a plain raw string.
  const std::string settings = R"([{"Address":"127.0.0.1"},{"Websocket Port":")" + std::to_string(m_sb.Port()) +
                               R"x("},{"Websocket Endpoint":"/"},{"Reconnect Delay (seconds)":")x" + reconnectDelay +
                               R"("},{"Hide disabled actions":"false"},{"Password":""}])";
  if (!m_tp.SendLine(TouchPortal::InfoMessage(settings))) throw Failure("cannot send info");
}

void Harness::EnableAlerts(const std::string& groups, Millis timeout, bool pluginHealth) {
  // The same values as in Launch with "Alerts" added. `groups` is pasted in without escaping, so
  // it must not contain quotes or backslashes.
  const std::string values = R"([{"Address":"127.0.0.1"},{"Websocket Port":")" + std::to_string(m_sb.Port()) +
                             R"x("},{"Websocket Endpoint":"/"},{"Reconnect Delay (seconds)":")x" + m_reconnectDelay +
                             R"("},{"Hide disabled actions":"false"},{"Password":""},{"Alerts":")" + groups + R"("}])";
  if (!m_tp.SendLine(R"({"type":"settings","values":)" + values + "}")) throw Failure("cannot send settings");
  if (!pluginHealth) {
    // The Node relay subscribes once per alert, each request with every event so far; the mix's
    // last alert is the redemption.
    const auto subscribed = m_sb.WaitForMessage(
        [](const std::string& m) {
          return m.find(R"("Subscribe")") != std::string::npos && m.find("RewardRedemption") != std::string::npos;
        },
        timeout);
    if (!subscribed || !m_sb.Ping(timeout)) {
      CheckAlive("after turning alerts on");
      throw Failure("no Subscribe to the alerts after turning them on");
    }
    return;
  }
  const auto askedEvents = m_sb.WaitForMessage(
      [](const std::string& m) { return m.find(R"("request":"GetEvents")") != std::string::npos; }, timeout);
  if (!askedEvents) {
    CheckAlive("after turning alerts on");
    throw Failure("no GetEvents after turning alerts on");
  }
  // The session's health is read last: the measured traffic starts once the plugin has shown it
  // (the code-trigger list is its last line). A ping takes the socket back from the raw writes of
  // earlier rows, so that the stand-in's answers go out now.
  if (!m_sb.Ping(timeout)) throw Failure("no pong after turning alerts on");
  // The waits follow the order in which the plugin works: GetEvents, then GetCodeTriggers, then
  // the list shown on Touch Portal.
  const auto asked = m_sb.WaitForMessage(
      [](const std::string& m) { return m.find(R"("request":"GetCodeTriggers")") != std::string::npos; }, timeout);
  if (!asked || !m_sb.Ping(timeout)) {
    CheckAlive("after turning alerts on");
    throw Failure("no GetCodeTriggers after turning alerts on");
  }
  const auto health = m_tp.WaitForLine(
      [](const std::string& l) {
        return l.starts_with(R"({"type":"choiceUpdate","id":"streamerbot_codeTrigger_name")");
      },
      timeout);
  if (!health) {
    CheckAlive("after turning alerts on");
    throw Failure("no code-trigger list after turning alerts on");
  }
}

void Harness::ConnectSb(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  // All steps share one deadline. If 4 s of a 30 s timeout have gone by when the Hello is sent,
  // WaitSubscribed gets the remaining 26 s.
  const auto left = [&] { return std::chrono::duration_cast<Millis>(deadline - Clock::now()); };
  // A connection newer than the one greeted last, and still open.
  while (!m_sb.WaitForConnections(m_greeted + 1, Millis(100)) || !m_sb.WaitConnected(Millis(100))) {
    CheckAlive("before connecting to Streamer.bot");
    if (Clock::now() > deadline) throw Failure("no connection to Streamer.bot in time");
  }
  // Read again rather than raised by one, since the relay may have connected more than once: from
  // 2 greeted, two new connections make 4, and both must count as old next time.
  m_greeted = m_sb.Connections();
  if (!m_sb.SendHello()) throw Failure("cannot send Hello");
  if (!m_sb.WaitSubscribed(left())) {
    std::string seen;
    for (const auto& message : m_sb.Received()) seen += "\n    " + message.substr(0, 120);
    throw Failure("the relay did not ask for Subscribe and GetActions; it sent:" + seen);
  }
  // The two lines may arrive in either order, so each is ticked off separately and the loop ends
  // when both have been seen.
  bool connected = false, choices = false;
  std::vector<std::string> skipped;
  while (!(connected && choices)) {
    auto line = m_tp.WaitForLine(
        [&](const std::string& l) { return l == kConnectedLine || l.rfind(kChoicePrefix, 0) == 0; }, left(), &skipped);
    if (!line) {
      throw Failure(std::string("Touch Portal did not get ") + (connected ? "" : "the Connected state ") +
                    (choices ? "" : "the action list"));
    }
    (*line == kConnectedLine ? connected : choices) = true;
  }
}

void Harness::WaitDisconnected(Millis timeout) {
  std::vector<std::string> skipped;
  if (!m_tp.WaitForLine([](const std::string& l) { return l == kDisconnectedLine; }, timeout, &skipped)) {
    throw Failure("Touch Portal did not get the Disconnected state");
  }
}

std::optional<std::uint64_t> Harness::Allocs() const {
  if (!m_allocs) return std::nullopt;
  return m_allocs->Read();
}

Harness::Usage Harness::usage() { return {CpuSeconds(), Allocs()}; }

BurstResult Harness::Burst(const Workload& w, std::uint64_t count, Millis timeout) {
  ExpectStream expect(w, m_seq, count, true);
  // Batches hold about 256 KiB: a frame of 300 bytes gives 262144 / 300 = 873 events per write.
  FrameBatcher batcher(w, (256 * 1024) / w.frame.size());
  // Registered before the first write, because the relay's lines can come back while later batches
  // are still being written.
  m_tp.Expect(&expect);
  const Usage before = usage();
  const std::int64_t start = NowNs();
  const auto deadline = Clock::now() + timeout;
  for (std::uint64_t sent = 0; sent < count;) {
    // The last batch is cut to what is left: 2000 events at a capacity of 873 go out as 873, 873
    // and 254.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(batcher.Capacity(), count - sent));
    if (!m_sb.SendRaw(batcher.Fill(m_seq + sent, k), std::chrono::duration_cast<Millis>(deadline - Clock::now()))) {
      // `expect` lives on this stack frame, so m_tp has to let go of it before the exception
      // destroys it.
      m_tp.Unexpect();
      CheckAlive("while taking events");
      throw Failure(w.name + ": could not write events (" + std::to_string(sent) + " of " + std::to_string(count) +
                    " written)");
    }
    sent += k;
  }
  return finishStream(expect, w.name, before, start, deadline);
}

BurstResult Harness::finishStream(ExpectStream& expect, const std::string& label, const Usage& before,
                                  std::int64_t start, Clock::time_point deadline) {
  const std::uint64_t count = expect.Count();
  const bool ok = m_tp.WaitExpected(std::chrono::duration_cast<Millis>(deadline - Clock::now()));
  // Sampled as soon as the wait ends, so that the checks and sums below do not add to the measured
  // window. Unexpect and the step of m_seq come before anything here can throw on a failed stream.
  const Usage after = usage();
  m_tp.Unexpect();
  m_seq += count;
  if (!ok) {
    // A wrong line is reported first, since it also leaves the stream incomplete and would
    // otherwise look like a slow relay.
    if (!expect.Error().empty()) throw Failure("MISMATCH " + expect.Error());
    CheckAlive("while relaying");
    throw Failure(label + ": only " + std::to_string(expect.Done()) + " of " + std::to_string(count) +
                  " events arrived in time");
  }
  BurstResult r;
  r.events = count;
  // The window ends at the arrival of the last event, not when this thread woke up. 10000 events
  // with the last one 0.5 s after `start` make 20000 per second. `count` must be at least 1.
  const double seconds = static_cast<double>(expect.Arrivals().back() - start) / 1e9;
  r.eventsPerSecond = static_cast<double>(count) / seconds;
  r.cpuMicrosPerEvent = (after.cpuSeconds - before.cpuSeconds) * 1e6 / static_cast<double>(count);
  // Without both readings allocsPerEvent stays NaN, which SpreadOf leaves out.
  if (before.allocs && after.allocs) {
    r.allocsPerEvent = static_cast<double>(*after.allocs - *before.allocs) / static_cast<double>(count);
  }
  return r;
}

BurstResult Harness::Paced(const Workload& w, double rate, std::uint64_t count, Millis timeout) {
  ExpectStream expect(w, m_seq, count, true);
  FrameBatcher batcher(w, 256);
  std::vector<std::int64_t> sentAt(count, 0);
  m_tp.Expect(&expect);
  const Usage before = usage();
  const std::int64_t start = NowNs();
  const auto deadline = Clock::now() + timeout;
  const double interval = 1e9 / rate;
  for (std::uint64_t sent = 0; sent < count;) {
    const std::int64_t now = NowNs();
    // Event i is due at start + i * interval, and the + 1 makes event 0 due at once. At 1000 per
    // second the interval is 1000000 ns, so 2.5 ms after the start 2 + 1 = 3 events are due.
    const auto due =
        std::min<std::uint64_t>(count, static_cast<std::uint64_t>(static_cast<double>(now - start) / interval) + 1);
    if (due <= sent) {
      // The time is worked out from `start` rather than from the last write, so sleeping too long
      // does not shift the schedule; the events missed meanwhile go out together in the next
      // batch.
      const auto next = start + static_cast<std::int64_t>(static_cast<double>(sent) * interval);
      std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
      continue;
    }
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(batcher.Capacity(), due - sent));
    const std::string_view bytes = batcher.Fill(m_seq + sent, k);
    const std::int64_t at = NowNs();
    // Stamped before the write, so time spent blocked in SendRaw counts as latency. Events of one
    // batch share a stamp.
    for (std::size_t i = 0; i < k; ++i) sentAt[sent + i] = at;
    if (!m_sb.SendRaw(bytes, std::chrono::duration_cast<Millis>(deadline - Clock::now()))) {
      m_tp.Unexpect();
      CheckAlive("while taking events");
      throw Failure(w.name + " at " + std::to_string(static_cast<long>(rate)) + "/s: could not write events");
    }
    sent += k;
  }
  BurstResult r =
      finishStream(expect, w.name + " at " + std::to_string(static_cast<long>(rate)) + "/s", before, start, deadline);
  r.latenciesUs.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    r.latenciesUs.push_back(static_cast<double>(expect.Arrivals()[i] - sentAt[i]) / 1e3);
  }
  return r;
}

std::vector<double> Harness::Presses(int presses, Millis gap) {
  std::vector<double> latencies;
  for (int i = 0; i < presses; ++i) {
    // m_press is not reset by Launch, so an action id is not used twice by the same Harness, and a
    // late DoAction from an earlier press fails the comparison below.
    const std::string value = "bench-action-" + Digits(m_press++);
    const std::string line = R"({"type":"action","pluginId":")" + std::string(kPluginId) +
                             R"(","actionId":"streamerbot_id","data":[{"id":"streamerbot_id_action","value":")" +
                             value + R"("}]})";
    const std::int64_t at = NowNs();
    if (!m_tp.SendLine(line)) throw Failure("cannot send the action");
    std::int64_t arrived = 0;
    const auto seen =
        m_sb.WaitForMessage([](const std::string& m) { return m.find(R"("request":"DoAction")") != std::string::npos; },
                            Millis(5000), &arrived);
    if (!seen) {
      CheckAlive("after a button press");
      throw Failure("no DoAction within 5 s of press " + std::to_string(i + 1));
    }
    // Byte for byte, except the request id (any 36-character UUID) and an optional line feed.
    const std::string head = R"({"request":"DoAction","action":{"name":"","id":")" + value + R"("},"args":null,"id":")";
    const std::string& t = *seen;
    std::string_view rest(t);
    // substr shortens itself at the end of the text, so a message shorter than `head` compares
    // unequal instead of throwing.
    bool ok = rest.substr(0, head.size()) == head;
    if (ok) {
      rest.remove_prefix(head.size());
      // What remains is 36 characters of id and 2 closing ones, 38 in all, or 39 with the line
      // feed. The size is tested first because substr throws when it starts past the end.
      ok = rest.size() >= 38 && rest.substr(36, 2) == "\"}" && (rest.size() == 38 || rest.substr(38) == "\n");
      for (std::size_t k = 0; ok && k < 36; ++k) {
        const char c = rest[k];
        // A UUID is written in groups of 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8,
        // 13, 18 and 23. The cast is there because isxdigit is undefined for negative values.
        ok = (k == 8 || k == 13 || k == 18 || k == 23) ? c == '-' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
      }
    }
    if (!ok)
      throw Failure("MISMATCH DoAction for press " + std::to_string(i + 1) + "\n    expected: " + head +
                    "<uuid>\"}\n    received: " + t);
    latencies.push_back(static_cast<double>(arrived - at) / 1e3);
    std::this_thread::sleep_for(gap);
  }
  return latencies;
}

double Harness::Close(Millis timeout) {
  const std::int64_t at = NowNs();
  if (!m_tp.SendLine(R"({"type":"closePlugin","pluginId":")" + std::string(kPluginId) + "\"}")) {
    CheckAlive("before closePlugin");
    throw Failure("cannot send closePlugin");
  }
  auto status = m_relay->Wait(timeout);
  if (!status) {
    m_relay->Kill();
    throw Failure("still running " + std::to_string(timeout.count()) + " ms after closePlugin (killed)");
  }
  // Uses the exit time recorded by the process object, so a delay in waking up from Wait is not
  // charged to the relay.
  const double ms = Ms(m_relay->ExitedAtNs() - at);
  if (*status != 0) throw Failure("exit status " + std::to_string(*status) + " after closePlugin");
  return ms;
}

}  // namespace bench
