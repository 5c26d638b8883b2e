#pragma once
// Fast loopback stand-ins for Touch Portal and Streamer.bot, shared by relay_bench and soak.
//
// Both stand-ins do their hot-path I/O on raw non-blocking sockets: event frames are encoded
// once and patched per event (a fixed-width sequence number), written in large batches, and what
// the relay writes to Touch Portal is read in large chunks and compared with memcmp against the
// expected bytes, generated the same way. Boost.Beast parses and answers the WebSocket opening
// handshake; everything after it is plain RFC 6455 framing done here.
//
// Every wait takes a time limit.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

constexpr std::uint16_t kTouchPortalPort = 12136;
constexpr std::string_view kPluginId = "Brindle_StreamerBot";

// ---------------------------------------------------------------- sockets

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      m_fd = other.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void Reset();

 private:
  int m_fd = -1;
};

// A listening TCP socket on 127.0.0.1; port 0 picks a free one. Throws std::runtime_error.
Fd ListenLoopback(std::uint16_t port, std::uint16_t* bound);
// Accept one connection (non-blocking, TCP_NODELAY); invalid after `timeout`.
Fd AcceptFor(int listenFd, Millis timeout);
// Connect to 127.0.0.1:port (non-blocking afterwards); invalid on failure.
Fd ConnectLoopback(std::uint16_t port, Millis timeout);

void SetNonBlocking(int fd);
// Closing after this sends RST instead of FIN.
void SetLingerZero(int fd);

// >0 bytes read; 0 when nothing came within `timeoutMs`; -1 when the peer closed or failed.
long ReadSome(int fd, char* buffer, std::size_t size, int timeoutMs);
// Write everything before `deadline`; false on failure or when the deadline passed.
bool WriteAll(int fd, const char* data, std::size_t size, Clock::time_point deadline);
inline bool WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  return WriteAll(fd, data.data(), data.size(), deadline);
}

// ---------------------------------------------------------------- WebSocket framing

enum Opcode : std::uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

std::size_t FrameHeaderSize(std::size_t payload, bool masked);
// One final frame from the server (unmasked).
std::string ServerFrame(std::uint8_t opcode, std::string_view payload);
// One final frame from a client (masked with `key`).
std::string ClientFrame(std::uint8_t opcode, std::string_view payload, std::uint32_t key);

// Splits a byte stream into messages; fragmented messages are reassembled and masks removed.
class FrameParser {
 public:
  // Called with each data message (opcode kText or kBinary) and each control frame.
  using Handler = std::function<void(std::uint8_t opcode, std::string_view payload)>;
  // False on a protocol error (`Error()` says which).
  bool Feed(const char* data, std::size_t size, const Handler& handler);
  const std::string& Error() const { return m_error; }

 private:
  std::string m_buffer;
  std::size_t m_pos = 0;
  std::string m_message;
  std::uint8_t m_messageOpcode = 0;
  std::string m_error;
};

// The server side of the opening handshake on a connected socket, parsed by Beast and answered by
// Beast. Bytes that followed the request go to `leftover`. False (with `error`) on failure.
bool ServerHandshake(int fd, Clock::time_point deadline, std::string& leftover, std::string& error);
// The client side: asks for ws://127.0.0.1:port/ and checks the answer is 101.
bool ClientHandshake(int fd, std::uint16_t port, Clock::time_point deadline, std::string& leftover,
                     std::string& error);

// ---------------------------------------------------------------- workloads

// One kind of event: its frame as Streamer.bot sends it and the exact bytes the relay must write
// to Touch Portal for it, both with fixed-width slots for the event's sequence number.
struct Workload {
  std::string name;
  std::string message;             // the JSON text of one event (seq 0)
  std::string frame;               // ServerFrame(kText, message)
  std::vector<std::size_t> frameSlots;
  std::string lines;               // the expected lines, each ending with "\n"
  std::vector<std::size_t> lineSlots;
  std::size_t linesPerEvent = 0;
  // Where the sequence digits sit in `message` (for a relay that reads them).
  std::size_t messageSlot = 0;
};

constexpr std::size_t kSeqDigits = 9;
constexpr std::uint64_t kSeqBase = 100000000;  // 9 digits for every seq below 900,000,000

Workload CheerLarge();   // ~1.1 KB, realistic extra members
Workload CheerSmall();   // ~150 B
Workload PollCreated();  // 13 states per event

// Write the digits of `seq` into every slot.
void PatchSeq(char* base, const std::vector<std::size_t>& slots, std::uint64_t seq);
// The sequence number whose digits start at `p` (kSeqDigits digits).
std::uint64_t ReadSeq(const char* p);

// Batches of frames for consecutive events, patched in place.
class FrameBatcher {
 public:
  FrameBatcher(const Workload& w, std::size_t eventsPerBatch);
  // Fill the batch with events [first, first + count), count <= capacity; returns its bytes.
  std::string_view Fill(std::uint64_t first, std::size_t count);
  std::size_t Capacity() const { return m_capacity; }

 private:
  const Workload& m_w;
  std::size_t m_capacity;
  std::string m_buffer;
};

// The bytes the relay must write to Touch Portal for events [first, first + count), checked as
// they come. Records when each event's last byte arrived.
class ExpectStream {
 public:
  ExpectStream(const Workload& w, std::uint64_t first, std::uint64_t count, bool recordTimes);
  // False on the first difference; `Error()` then shows where.
  bool Feed(const char* data, std::size_t size, std::int64_t nowNs);
  std::uint64_t Done() const { return m_done.load(std::memory_order_acquire); }
  std::uint64_t Count() const { return m_count; }
  const std::string& Error() const { return m_error; }
  // Arrival time (NowNs) of each event's last byte; empty unless recordTimes.
  const std::vector<std::int64_t>& Arrivals() const { return m_arrivals; }

 private:
  void refill();
  const Workload& m_w;
  std::uint64_t m_first, m_count;
  std::vector<std::int64_t> m_arrivals;
  std::string m_window;           // expected bytes of events [m_windowFirst, m_windowFirst + m_windowEvents)
  std::uint64_t m_windowFirst = 0;
  std::size_t m_windowEvents = 0;
  std::size_t m_pos = 0;          // bytes of the window already matched
  std::atomic<std::uint64_t> m_done{0};
  std::string m_error;
};

// ---------------------------------------------------------------- Touch Portal stand-in

class TpPeer {
 public:
  explicit TpPeer(std::uint16_t port = kTouchPortalPort);
  ~TpPeer();
  TpPeer(const TpPeer&) = delete;
  TpPeer& operator=(const TpPeer&) = delete;

  // Accept the next relay's connection (the previous one is dropped first).
  bool Accept(Millis timeout);
  void Disconnect();
  bool PeerClosed() const { return m_closed.load(); }

  // Line mode: the next complete line (without "\n").
  std::optional<std::string> NextLine(Millis timeout);
  // Skip lines until one for which `match` holds; the lines passed over go to `skipped` if given.
  std::optional<std::string> WaitLine(const std::function<bool(const std::string&)>& match, Millis timeout,
                                      std::vector<std::string>* skipped = nullptr);
  bool SendLine(std::string_view json);
  // The "info" reply to the pairing request, pointing the relay at ws://127.0.0.1:sbPort/.
  bool SendInfo(std::uint16_t sbPort, std::string_view reconnectDelay);

  // Check mode: every byte goes to `stream` until Unexpect(). Partial lines still buffered in
  // line mode are checked first.
  void Expect(ExpectStream* stream);
  void Unexpect();
  // Wait until the stream has all its events (true), a difference was found or the time is up.
  bool WaitExpected(Millis timeout);
  // Wait until at least `events` of the stream's events arrived (true), or as WaitExpected.
  bool WaitDone(std::uint64_t events, Millis timeout);
  // The stream's failure, if any (empty otherwise).
  std::string ExpectError();
  // Stop / resume reading (the socket buffers fill and the relay's writes block).
  void SetPaused(bool paused) { m_paused.store(paused); }
  std::uint64_t BytesRead() const { return m_bytes.load(); }

 private:
  void readLoop();
  void handleLines(const char* data, std::size_t size);

  Fd m_listen;
  Fd m_conn;
  std::thread m_reader;
  std::atomic<bool> m_stop{false}, m_paused{false}, m_closed{false};
  std::atomic<std::uint64_t> m_bytes{0};
  std::mutex m_writeMutex;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::string m_partial;
  std::deque<std::string> m_lines;
  ExpectStream* m_expect = nullptr;
  bool m_expectFailed = false;
};

// ---------------------------------------------------------------- Streamer.bot stand-in

enum class DropMode { CloseFrame, Fin, Rst };
const char* DropModeName(DropMode mode);

struct SeenRequest {
  std::int64_t atNs = 0;
  std::string request;  // "DoAction", "Subscribe", …
  std::string text;     // the message as received
};

class SbPeer {
 public:
  SbPeer();
  ~SbPeer();
  SbPeer(const SbPeer&) = delete;
  SbPeer& operator=(const SbPeer&) = delete;

  std::uint16_t Port() const { return m_port; }

  // Accept the next connection and answer its opening handshake (the previous one is dropped).
  bool Accept(Millis timeout, std::string* error = nullptr);
  bool SendHello();
  // Wait until the relay asked for Subscribe and GetActions (both are answered at once).
  bool WaitSubscribed(Millis timeout);
  // Raw bytes (pre-encoded frames) to the current connection.
  bool WriteRaw(std::string_view bytes, Clock::time_point deadline);
  // As much of `bytes` as the socket takes now: the count, or -1 when the connection failed.
  long WriteSome(std::string_view bytes);
  bool Connected() const { return m_conn.Valid() && !m_closed.load(); }
  // Drop the current connection in one of three ways.
  void Drop(DropMode mode);
  bool PeerClosed() const { return m_closed.load(); }

  // The next DoAction / ClearCredits request received.
  std::optional<SeenRequest> NextAction(Millis timeout);
  // Every request name received on the current connection, in order.
  std::vector<std::string> Requests();
  std::size_t Connections() const { return m_connections; }
  // Pongs received on the current connection: (payload, NowNs at arrival), in order.
  std::vector<std::pair<std::string, std::int64_t>> Pongs();

 private:
  void readLoop();
  void onMessage(std::string_view text, std::int64_t atNs);
  bool sendText(std::string_view text);
  void stopReader();

  Fd m_listen;
  std::uint16_t m_port = 0;
  Fd m_conn;
  std::string m_leftover;
  std::thread m_reader;
  std::atomic<bool> m_stop{false}, m_closed{false};
  std::atomic<bool> m_closeSent{false};  // one close frame per connection, whoever starts
  std::mutex m_writeMutex;
  std::size_t m_connections = 0;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_subscribed = false, m_gotActions = false;
  std::vector<std::string> m_requests;
  std::deque<SeenRequest> m_actions;
  std::vector<std::pair<std::string, std::int64_t>> m_pongs;
};

// The catalogue the stand-in serves for GetActions, and the names it yields.
std::string ActionCatalogue();

// ---------------------------------------------------------------- the relay process

struct ProcSample {
  double cpuSeconds = 0;  // utime + stime
  long rssAnonKb = -1, vmHwmKb = -1, vmRssKb = -1;
  int fds = -1, threads = -1;
};
ProcSample SampleProc(pid_t pid);

class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Start argv[0] (searched in PATH) with stdout and stderr appended to `logPath` (or /dev/null).
  bool Start(const std::vector<std::string>& argv, const std::string& logPath, std::string* error);
  pid_t Pid() const { return m_pid; }
  // The exit status (128 + signal when killed); nullopt while it still runs after `timeout`.
  std::optional<int> Wait(Millis timeout);
  std::optional<int> Status() const { return m_status; }
  // When the exit was seen by Wait (NowNs).
  std::int64_t ExitedAtNs() const { return m_exitedAt; }
  bool Running();
  void Kill();

 private:
  pid_t m_pid = -1;
  int m_pidfd = -1;
  std::optional<int> m_status;
  std::int64_t m_exitedAt = 0;
};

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

struct BurstResult {
  double eventsPerSecond = 0;
  double cpuMicrosPerEvent = 0;
  std::vector<double> latenciesUs;  // fixed-rate bursts only
  std::uint64_t events = 0;
};

// Starts a relay, pairs it, connects it to the Streamer.bot stand-in and drives it. Each wait is
// bounded; a wait that runs out, a wrong byte or an early exit throws Failure.
class Harness {
 public:
  Harness(TpPeer& tp, SbPeer& sb) : m_tp(tp), m_sb(sb) {}
  ~Harness() { m_child.Kill(); }

  // Start `argv` and wait for its pairing request; `reconnectDelay` goes into the settings.
  void Launch(const std::vector<std::string>& argv, const std::string& logPath, const std::string& reconnectDelay);
  double LaunchToPairMs() const { return m_launchToPairMs; }
  // Accept the relay's Streamer.bot connection, greet it, wait for Subscribe and GetActions and
  // for the "Connected" state and the action list on Touch Portal.
  void ConnectSb(Millis timeout = Millis(30000));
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
  double CpuSeconds() { return SampleProc(m_child.Pid()).cpuSeconds; }
  Child& Process() { return m_child; }
  std::uint64_t NextSeq() const { return m_seq; }
  void SkipSeq(std::uint64_t n) { m_seq += n; }

  // Throw when the relay has exited.
  void CheckAlive(const char* during);

 private:
  TpPeer& m_tp;
  SbPeer& m_sb;
  Child m_child;
  double m_launchToPairMs = 0;
  std::uint64_t m_seq = 0;
  std::uint64_t m_press = 0;
};

// The lines a relay must write for events [first, first + count), in batches (what a relay that
// does no work at all would write).
class LineBatcher {
 public:
  LineBatcher(const Workload& w, std::size_t eventsPerBatch);
  std::string_view Fill(std::uint64_t first, std::size_t count);
  std::size_t Capacity() const { return m_capacity; }

 private:
  const Workload& m_w;
  std::size_t m_capacity;
  std::string m_buffer;
};

}  // namespace bench
