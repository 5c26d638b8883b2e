// Driving one relay through the stand-ins.

#include <cctype>
#include <cmath>
#include <cstring>
#include <thread>

#include "peers/peers.hpp"

namespace bench {

namespace {

// Runs one relay as the child process m_child and exchanges traffic with it over two connections
// that are accepted here, m_tp for Touch Portal and m_sb for Streamer.bot. Launch accepts the
// first and sends the settings, ConnectSb accepts the second and greets it, and only then can
// Burst, Paced and Presses measure anything. Event streams take their numbers from m_seq, which
// moves on after each awaited stream, so the next one continues where the last ended. LineBatcher
// stands apart and prepares expected lines in bulk.
double Ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

constexpr std::string_view kConnectedLine =
    R"({"type":"stateUpdate","id":"streamerbot_connected","name":"","value":"Connected"})";
constexpr std::string_view kDisconnectedLine =
    R"({"type":"stateUpdate","id":"streamerbot_connected","name":"","value":"Disconnected"})";
constexpr std::string_view kChoicePrefix = R"({"type":"choiceUpdate","id":"actionList",)";

std::string Digits(std::uint64_t seq) {
  std::string d(kSeqDigits, '0');
  PatchSeq(d.data(), {0}, seq);
  return d;
}

}  // namespace

// ---------------------------------------------------------------- lines in batches

LineBatcher::LineBatcher(const Workload& w, std::size_t eventsPerBatch)
    : m_w(w), m_capacity(std::max<std::size_t>(1, eventsPerBatch)) {
  // The buffer is filled once with identical copies of the lines, so Fill has only to overwrite
  // the digits. The capacity is at least 1 even when 0 is asked for.
  for (std::size_t i = 0; i < m_capacity; ++i) m_buffer += w.lines;
}

// Copy i starts at i * size and gets number first + i. With lines of 200 bytes, first = 40 and
// count = 3, the numbers 40, 41 and 42 go into the copies at 0, 200 and 400, and the view covers
// 600 bytes. `count` must not exceed the capacity, and the next Fill overwrites what an earlier
// view shows.
std::string_view LineBatcher::Fill(std::uint64_t first, std::size_t count) {
  const std::size_t size = m_w.lines.size();
  for (std::size_t i = 0; i < count; ++i) PatchSeq(m_buffer.data() + i * size, m_w.lineSlots, first + i);
  return std::string_view(m_buffer.data(), count * size);
}

// ---------------------------------------------------------------- harness

void Harness::CheckAlive(const char* during) {
  // A pid of 0 or less means that no relay has been started, which is not treated as an exit.
  if (m_child.Pid() > 0 && !m_child.Running()) {
    throw Failure(std::string("the relay exited with status ") + std::to_string(*m_child.Status()) + " " + during);
  }
}

void Harness::Launch(const std::vector<std::string>& argv, const std::string& logPath,
                     const std::string& reconnectDelay) {
  // The connection of an earlier relay is dropped first, so that the lines read below come from
  // the new one.
  m_tp.Disconnect();
  m_seq = 0;
  // The clock starts before the process does, so launch-to-pair includes loading the program.
  const std::int64_t start = NowNs();
  std::string error;
  if (!m_child.Start(argv, logPath, &error)) throw Failure(error);
  const auto deadline = Clock::now() + Millis(30000);
  while (!m_tp.Accept(Millis(100))) {
    CheckAlive("before connecting to Touch Portal");
    if (Clock::now() > deadline) throw Failure("no connection to Touch Portal within 30 s");
  }
  auto pair = m_tp.WaitLine([](const std::string& l) { return l.find(R"("type":"pair")") != std::string::npos; },
                            Millis(30000));
  if (!pair) throw Failure("no pairing request within 30 s");
  m_launchToPairMs = Ms(NowNs() - start);
  if (pair->find(std::string(R"("id":")") + std::string(kPluginId) + "\"") == std::string::npos) {
    throw Failure("pairing request with another id: " + *pair);
  }
  if (!m_tp.SendInfo(m_sb.Port(), reconnectDelay)) throw Failure("cannot send info");
}

void Harness::ConnectSb(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string error;
  while (!m_sb.Accept(Millis(100), &error)) {
    // "no connection" is the one outcome worth another try; any other text means that a client
    // came and its handshake failed. The comparison depends on the exact wording that Accept
    // writes.
    if (error != "no connection") throw Failure("Streamer.bot handshake failed: " + error);
    CheckAlive("before connecting to Streamer.bot");
    if (Clock::now() > deadline) throw Failure("no connection to Streamer.bot in time");
  }
  if (!m_sb.SendHello()) throw Failure("cannot send Hello");
  if (!m_sb.WaitSubscribed(std::chrono::duration_cast<Millis>(deadline - Clock::now()))) {
    std::string seen;
    for (const auto& r : m_sb.Requests()) seen += " " + r;
    throw Failure("the relay did not ask for Subscribe and GetActions; it sent:" + seen);
  }
  bool connected = false, choices = false;
  std::vector<std::string> skipped;
  while (!(connected && choices)) {
    // Each pass gets only what is left until the common deadline, so a stream of unrelated lines
    // cannot prolong the wait.
    auto line = m_tp.WaitLine(
        [&](const std::string& l) { return l == kConnectedLine || l.rfind(kChoicePrefix, 0) == 0; },
        std::chrono::duration_cast<Millis>(deadline - Clock::now()), &skipped);
    if (!line) {
      throw Failure(std::string("Touch Portal did not get ") + (connected ? "" : "the Connected state ") +
                    (choices ? "" : "the action list"));
    }
    (*line == kConnectedLine ? connected : choices) = true;
  }
}

void Harness::WaitDisconnected(Millis timeout) {
  std::vector<std::string> skipped;
  if (!m_tp.WaitLine([](const std::string& l) { return l == kDisconnectedLine; }, timeout, &skipped)) {
    throw Failure("Touch Portal did not get the Disconnected state");
  }
}

BurstResult Harness::Burst(const Workload& w, std::uint64_t count, Millis timeout) {
  ExpectStream expect(w, m_seq, count, true);
  FrameBatcher batcher(w, (256 * 1024) / w.frame.size());
  m_tp.Expect(&expect);
  // CPU time is read just outside the timed stretch: here before the first write, and again as
  // soon as the wait for the lines ends.
  const double cpu0 = CpuSeconds();
  const std::int64_t start = NowNs();
  const auto deadline = Clock::now() + timeout;
  for (std::uint64_t sent = 0; sent < count;) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(batcher.Capacity(), count - sent));
    if (!m_sb.WriteRaw(batcher.Fill(m_seq + sent, k), deadline)) {
      // Needed before the throw, as m_tp holds a pointer to the local `expect`.
      m_tp.Unexpect();
      CheckAlive("while taking events");
      throw Failure(w.name + ": could not write events (" + std::to_string(sent) + " of " +
                    std::to_string(count) + " written)");
    }
    sent += k;
  }
  const bool ok = m_tp.WaitExpected(std::chrono::duration_cast<Millis>(deadline - Clock::now()));
  const double cpu1 = CpuSeconds();
  m_tp.Unexpect();
  // Moved on even when the stream failed, so a later stream does not reuse numbers whose lines may
  // still arrive.
  m_seq += count;
  if (!ok) {
    if (!expect.Error().empty()) throw Failure("MISMATCH " + expect.Error());
    CheckAlive("while relaying");
    throw Failure(w.name + ": only " + std::to_string(expect.Done()) + " of " + std::to_string(count) +
                  " events arrived in time");
  }
  BurstResult r;
  r.events = count;
  const double seconds = static_cast<double>(expect.Arrivals().back() - start) / 1e9;
  r.eventsPerSecond = static_cast<double>(count) / seconds;
  // CPU seconds become microseconds per event: 0.2 s spent on 10000 events is 20.
  r.cpuMicrosPerEvent = (cpu1 - cpu0) * 1e6 / static_cast<double>(count);
  return r;
}

BurstResult Harness::Paced(const Workload& w, double rate, std::uint64_t count, Millis timeout) {
  ExpectStream expect(w, m_seq, count, true);
  FrameBatcher batcher(w, 256);
  std::vector<std::int64_t> sentAt(count, 0);
  m_tp.Expect(&expect);
  const double cpu0 = CpuSeconds();
  const std::int64_t start = NowNs();
  const auto deadline = Clock::now() + timeout;
  // Nanoseconds between events, 500000 at a rate of 2000 per second.
  const double interval = 1e9 / rate;
  for (std::uint64_t sent = 0; sent < count;) {
    const std::int64_t now = NowNs();
    // Counts the events whose time has come, the first at once: with that interval, 1.2 ms after
    // the start gives 2 + 1 = 3. The limit of `count` stops the schedule at the end of the stream.
    const auto due = std::min<std::uint64_t>(count, static_cast<std::uint64_t>(static_cast<double>(now - start) / interval) + 1);
    if (due <= sent) {
      const auto next = start + static_cast<std::int64_t>(static_cast<double>(sent) * interval);
      std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
      continue;
    }
    // After a long sleep several events are due together; they are sent at once, up to the
    // batcher's capacity, and the loop comes back for the rest.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(batcher.Capacity(), due - sent));
    const std::string_view bytes = batcher.Fill(m_seq + sent, k);
    const std::int64_t at = NowNs();
    for (std::size_t i = 0; i < k; ++i) sentAt[sent + i] = at;
    if (!m_sb.WriteRaw(bytes, deadline)) {
      m_tp.Unexpect();
      CheckAlive("while taking events");
      throw Failure(w.name + " at " + std::to_string(static_cast<long>(rate)) + "/s: could not write events");
    }
    sent += k;
  }
  const bool ok = m_tp.WaitExpected(std::chrono::duration_cast<Millis>(deadline - Clock::now()));
  const double cpu1 = CpuSeconds();
  m_tp.Unexpect();
  m_seq += count;
  if (!ok) {
    if (!expect.Error().empty()) throw Failure("MISMATCH " + expect.Error());
    CheckAlive("while relaying");
    throw Failure(w.name + " at " + std::to_string(static_cast<long>(rate)) + "/s: only " +
                  std::to_string(expect.Done()) + " of " + std::to_string(count) + " events arrived in time");
  }
  BurstResult r;
  r.events = count;
  r.eventsPerSecond = static_cast<double>(count) / (static_cast<double>(expect.Arrivals().back() - start) / 1e9);
  r.cpuMicrosPerEvent = (cpu1 - cpu0) * 1e6 / static_cast<double>(count);
  r.latenciesUs.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Both arrays are indexed from the start of this stream, not by sequence number. The
    // difference is in nanoseconds, and dividing by 1e3 gives microseconds.
    r.latenciesUs.push_back(static_cast<double>(expect.Arrivals()[i] - sentAt[i]) / 1e3);
  }
  return r;
}

std::vector<double> Harness::Presses(int presses, Millis gap) {
  std::vector<double> latencies;
  for (int i = 0; i < presses; ++i) {
    const std::string value = "bench-action-" + Digits(m_press++);
    const std::string line = R"({"type":"action","pluginId":")" + std::string(kPluginId) +
                             R"(","actionId":"streamerbot_id","data":[{"id":"streamerbot_id_action","value":")" +
                             value + R"("}]})";
    // Taken before the line is sent, so the latency covers the write, the relay's work and the way
    // to m_sb, where atNs is recorded.
    const std::int64_t at = NowNs();
    if (!m_tp.SendLine(line)) throw Failure("cannot send the action");
    auto seen = m_sb.NextAction(Millis(5000));
    if (!seen) {
      CheckAlive("after a button press");
      throw Failure("no DoAction within 5 s of press " + std::to_string(i + 1));
    }
    // Byte for byte, except the request id (any 36-character UUID) and an optional line feed.
    const std::string head = R"({"request":"DoAction","action":{"name":"","id":")" + value +
                             R"("},"args":null,"id":")";
    const std::string& t = seen->text;
    std::string_view rest(t);
    bool ok = rest.substr(0, head.size()) == head;
    if (ok) {
      rest.remove_prefix(head.size());
      // The order of the tests matters: substr(36, 2) throws on a text shorter than 36, so the
      // length is checked first. Exactly 38 characters, or 39 ending in a line feed, are accepted.
      ok = rest.size() >= 38 && rest.substr(36, 2) == "\"}" && (rest.size() == 38 || rest.substr(38) == "\n");
      for (std::size_t k = 0; ok && k < 36; ++k) {
        const char c = rest[k];
        ok = (k == 8 || k == 13 || k == 18 || k == 23) ? c == '-' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
      }
    }
    if (!ok) throw Failure("MISMATCH DoAction for press " + std::to_string(i + 1) + "\n    expected: " + head +
                           "<uuid>\"}\n    received: " + t);
    latencies.push_back(static_cast<double>(seen->atNs - at) / 1e3);
    // The pause comes after the latency is stored, so it separates the presses without being
    // measured; it also follows the last one.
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
  auto status = m_child.Wait(timeout);
  // No status means that the time ran out. The relay is killed before the throw, so that it does
  // not outlive the failed run.
  if (!status) {
    m_child.Kill();
    throw Failure("still running " + std::to_string(timeout.count()) + " ms after closePlugin (killed)");
  }
  const double ms = Ms(m_child.ExitedAtNs() - at);
  if (*status != 0) throw Failure("exit status " + std::to_string(*status) + " after closePlugin");
  return ms;
}

}  // namespace bench
