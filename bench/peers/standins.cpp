// The Touch Portal and Streamer.bot stand-ins.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "peers/peers.hpp"

namespace bench {

namespace {

// The longest a reader loop waits in ReadSome before it looks at m_stop again, which bounds how
// long joining a reader takes.
constexpr int kPollSliceMs = 50;

// The string value of a top-level member of a JSON object, without unescaping (enough for the
// requests relays send: ids, request names).
std::optional<std::string> TopLevelString(std::string_view json, std::string_view key) {
  // One pass that tracks nesting depth, so that members of inner objects are passed over: for the
  // key id, {"a":{"id":"x"},"id":"y"} gives y.
  int depth = 0;
  bool inString = false;
  std::size_t stringStart = 0;
  std::string_view lastString;
  // Tells keys from string values: set after the outer '{' and after each comma at depth 1,
  // cleared by the next string. In {"x":"id","id":"7"} the value "id" is therefore not taken for
  // the key.
  bool expectingKey = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        lastString = json.substr(stringStart, i - stringStart);
        if (depth == 1 && expectingKey && lastString == key) {
          // Skip to the value.
          std::size_t j = i + 1;
          while (j < json.size() && (json[j] == ' ' || json[j] == ':')) ++j;
          // A number, an object or any other value that is not a string counts as absent.
          if (j >= json.size() || json[j] != '"') return std::nullopt;
          const std::size_t start = j + 1;
          for (std::size_t k = start; k < json.size(); ++k) {
            if (json[k] == '\\') {
              ++k;
            } else if (json[k] == '"') {
              return std::string(json.substr(start, k - start));
            }
          }
          return std::nullopt;
        }
        expectingKey = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        stringStart = i + 1;
        break;
      case '{':
        ++depth;
        expectingKey = depth == 1;
        break;
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        break;
      case ',':
        expectingKey = depth == 1;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

const std::string kHello =
    R"({"timestamp":"2024-03-09T21:32:04.1234567-05:00","session":"6f2c4f8e-3f7b-4d2e-9a57-0c1d2e3f4a5b",)"
    R"("request":"Hello","info":{"instanceId":"a1b2c3d4-e5f6-4789-abcd-ef0123456789","name":"Streamer.bot",)"
    R"("version":"0.2.5","os":"windows","osVersion":"10.0.22631.0","mode":"default","darkMode":true,)"
    R"("source":"websocketServer"}})";

// Spliced into the GetInfo answer as a value, so it must remain one complete JSON object.
const std::string kInfo =
    R"({"instanceId":"a1b2c3d4-e5f6-4789-abcd-ef0123456789","name":"Streamer.bot","version":"0.2.5",)"
    R"("os":"windows","osVersion":"10.0.22631.0","mode":"default","darkMode":true,"source":"websocketServer"})";

// Answers both GetEvents and Subscribe; whatever a relay asks to subscribe to, it is told this
// same list.
const std::string kEvents =
    R"({"Twitch":["Cheer","PollCreated","PollCompleted","PollTerminated","PredictionCreated",)"
    R"("PredictionCompleted","PredictionCanceled","HypeTrainStart","HypeTrainLevelUp","HypeTrainEnd"],)"
    R"("YouTube":["Message"],"Application":["ActionAdded","ActionUpdated","ActionDeleted"],)"
    R"("StreamElements":["Tip"],"Streamlabs":["Donation"],"General":["Custom"]})";

}  // namespace

// The GetActions answer in onMessage states a count of 3 by hand, so adding or removing an entry
// here means changing that number too.
std::string ActionCatalogue() {
  return R"([{"enabled":true,"group":"None","id":"9e1f9a0c-0000-4000-8000-000000000001","name":"Shout Out",)"
         R"("subaction_count":4,"trigger_count":1},)"
         R"({"enabled":false,"group":"Old","id":"9e1f9a0c-0000-4000-8000-000000000002","name":"Old Intro",)"
         R"("subaction_count":2,"trigger_count":0},)"
         R"({"enabled":true,"group":"None","id":"9e1f9a0c-0000-4000-8000-000000000003","name":"Scene Switch",)"
         R"("subaction_count":1,"trigger_count":3}])";
}

const char* DropModeName(DropMode mode) {
  switch (mode) {
    case DropMode::CloseFrame:
      return "close frame";
    case DropMode::Fin:
      return "FIN";
    case DropMode::Rst:
      return "RST";
  }
  return "?";
}

// ---------------------------------------------------------------- Touch Portal

TpPeer::TpPeer(std::uint16_t port) { m_listen = ListenLoopback(port, nullptr); }

// Joins the reader; destroying a thread that is still joinable would end the program.
TpPeer::~TpPeer() { Disconnect(); }

// The reader works on a copy of the descriptor, so it is joined before the connection is closed;
// otherwise it could read from a descriptor number already reused. m_stop is lowered again for the
// next reader.
void TpPeer::Disconnect() {
  m_stop = true;
  if (m_reader.joinable()) m_reader.join();
  m_stop = false;
  m_conn.Reset();
  std::lock_guard lock(m_mutex);
  m_partial.clear();
  m_lines.clear();
  m_expect = nullptr;
  m_expectFailed = false;
}

// Serves one client at a time: the previous connection, its queued lines and its expectation are
// gone before the new one is awaited, even if none arrives.
bool TpPeer::Accept(Millis timeout) {
  Disconnect();
  m_conn = AcceptFor(m_listen.Get(), timeout);
  if (!m_conn.Valid()) return false;
  m_closed = false;
  m_paused = false;
  m_bytes = 0;
  // Started last, because the loop reads m_conn and the flags set above.
  m_reader = std::thread([this] { readLoop(); });
  return true;
}

void TpPeer::readLoop() {
  std::vector<char> buffer(1 << 20);
  const int fd = m_conn.Get();
  while (!m_stop.load(std::memory_order_relaxed)) {
    // While paused nothing is read, so the socket buffers fill up and the sender's writes come to
    // a stall.
    if (m_paused.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(Millis(5));
      continue;
    }
    const long n = ReadSome(fd, buffer.data(), buffer.size(), kPollSliceMs);
    if (n == 0) continue;
    if (n < 0) {
      m_closed = true;
      m_cv.notify_all();
      return;
    }
    // Taken before the lock, so that waiting for the mutex does not count as latency of the relay.
    const std::int64_t now = NowNs();
    m_bytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    std::lock_guard lock(m_mutex);
    // With an expectation set the bytes go to its check and no lines are queued; without one they
    // are split into lines for NextLine.
    if (m_expect) {
      // After a mismatch the bytes are still drained but no longer checked, so the sender is not
      // blocked and the stream sees nothing beyond the failure.
      if (m_expectFailed) continue;
      const bool ok = m_expect->Feed(buffer.data(), static_cast<std::size_t>(n), now);
      if (!ok) m_expectFailed = true;
      m_cv.notify_all();
    } else {
      handleLines(buffer.data(), static_cast<std::size_t>(n));
    }
  }
}

// The caller holds m_mutex. A line may span reads: the chunks {"a" and :1}\n{"b queue {"a":1} and
// leave {"b in m_partial for the next call.
void TpPeer::handleLines(const char* data, std::size_t size) {
  bool any = false;
  std::string_view in(data, size);
  while (!in.empty()) {
    const auto nl = in.find('\n');
    if (nl == std::string_view::npos) {
      m_partial.append(in);
      break;
    }
    m_partial.append(in.substr(0, nl));
    in.remove_prefix(nl + 1);
    m_lines.push_back(std::move(m_partial));
    // A moved-from string has an unspecified value, so it is emptied explicitly before the next
    // line is gathered.
    m_partial.clear();
    any = true;
  }
  if (any) m_cv.notify_all();
}

// Lines queued before the connection closed are still handed out; nullopt means a timeout, or
// closed with nothing left.
std::optional<std::string> TpPeer::NextLine(Millis timeout) {
  std::unique_lock lock(m_mutex);
  if (!m_cv.wait_for(lock, timeout, [&] { return !m_lines.empty() || m_closed.load(); })) return std::nullopt;
  if (m_lines.empty()) return std::nullopt;
  std::string line = std::move(m_lines.front());
  m_lines.pop_front();
  return line;
}

// One deadline covers the whole search, however many lines go by. Lines that do not match are
// consumed: they end up in skipped, or are lost when it is null.
std::optional<std::string> TpPeer::WaitLine(const std::function<bool(const std::string&)>& match, Millis timeout,
                                            std::vector<std::string>* skipped) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = NextLine(left);
    if (!line) return std::nullopt;
    if (match(*line)) return line;
    if (skipped) skipped->push_back(std::move(*line));
  }
}

// The newline is part of the same write, made under m_writeMutex, so lines from several threads
// cannot mix.
bool TpPeer::SendLine(std::string_view json) {
  std::string framed(json);
  framed += '\n';
  std::lock_guard lock(m_writeMutex);
  return m_conn.Valid() && WriteAll(m_conn.Get(), framed, Clock::now() + Millis(5000));
}

bool TpPeer::SendInfo(std::uint16_t sbPort, std::string_view reconnectDelay) {
  // The x delimiters are needed because the text itself contains )" after "(seconds)", which would
  // end a plain raw string.
  return SendLine(
      R"({"type":"info","sdkVersion":6,"tpVersionString":"4.3","tpVersionCode":403007,"pluginVersion":4,)"
      R"("status":"paired","settings":[{"Address":"127.0.0.1"},{"Websocket Port":")" +
      std::to_string(sbPort) + R"x("},{"Websocket Endpoint":"/"},{"Reconnect Delay (seconds)":")x" +
      std::string(reconnectDelay) + R"("},{"Hide disabled actions":"false"},{"Password":""}]})");
}

// Keeps only a pointer, so the stream must live until Unexpect or Disconnect. Whole lines still
// queued are dropped, but the start of an unfinished line is fed to the stream, whose first line
// would otherwise lack its beginning.
void TpPeer::Expect(ExpectStream* stream) {
  std::lock_guard lock(m_mutex);
  m_expect = stream;
  m_expectFailed = false;
  m_lines.clear();
  if (!m_partial.empty()) {
    if (!stream->Feed(m_partial.data(), m_partial.size(), NowNs())) m_expectFailed = true;
    m_partial.clear();
  }
}

// The reader feeds the stream under the same mutex, so once this returns it no longer touches it
// and the caller may destroy it.
void TpPeer::Unexpect() {
  std::lock_guard lock(m_mutex);
  m_expect = nullptr;
  m_expectFailed = false;
}

bool TpPeer::WaitExpected(Millis timeout) {
  std::unique_lock lock(m_mutex);
  if (!m_expect) return false;
  m_cv.wait_for(lock, timeout, [&] {
    return m_expectFailed || m_expect->Done() == m_expect->Count() || m_closed.load();
  });
  // Judged afresh after the wait, so a connection that closed right after the last expected line
  // still counts as success.
  return !m_expectFailed && m_expect->Done() == m_expect->Count();
}

// Waits for part of the stream. The comparison is "at least", because one read may carry the count
// past the number asked for.
bool TpPeer::WaitDone(std::uint64_t events, Millis timeout) {
  std::unique_lock lock(m_mutex);
  if (!m_expect) return false;
  m_cv.wait_for(lock, timeout, [&] { return m_expectFailed || m_expect->Done() >= events || m_closed.load(); });
  return !m_expectFailed && m_expect->Done() >= events;
}

std::string TpPeer::ExpectError() {
  std::lock_guard lock(m_mutex);
  return m_expect ? m_expect->Error() : std::string();
}

// ---------------------------------------------------------------- Streamer.bot

SbPeer::SbPeer() { m_listen = ListenLoopback(0, &m_port); }

SbPeer::~SbPeer() {
  stopReader();
  m_conn.Reset();
}

// Does nothing harmful without a reader. Callers close m_conn only afterwards, because the loop
// holds a copy of its descriptor.
void SbPeer::stopReader() {
  m_stop = true;
  if (m_reader.joinable()) m_reader.join();
  m_stop = false;
}

bool SbPeer::Accept(Millis timeout, std::string* error) {
  stopReader();
  m_conn.Reset();
  // Held in a local until the handshake is through, so after a failure m_conn stays empty and
  // sends return false.
  Fd conn = AcceptFor(m_listen.Get(), timeout);
  if (!conn.Valid()) {
    if (error) *error = "no connection";
    return false;
  }
  // The upgrade request may follow the connection a while later (a busy relay).
  const auto deadline = Clock::now() + std::max(timeout, Millis(10000));
  std::string why;
  if (!ServerHandshake(conn.Get(), deadline, m_leftover, why)) {
    if (error) *error = why;
    return false;
  }
  m_conn = std::move(conn);
  {
    // Cleared before the new reader starts, so WaitSubscribed and Requests speak of this
    // connection alone.
    std::lock_guard lock(m_mutex);
    m_subscribed = m_gotActions = false;
    m_requests.clear();
    m_actions.clear();
    m_pongs.clear();
  }
  m_closed = false;
  m_closeSent = false;
  ++m_connections;
  m_reader = std::thread([this] { readLoop(); });
  return true;
}

// The reader thread (answers, pongs, close echo) and the callers' threads share one socket;
// m_writeMutex keeps each frame in one piece.
bool SbPeer::sendText(std::string_view text) {
  const std::string frame = ServerFrame(kText, text);
  std::lock_guard lock(m_writeMutex);
  return m_conn.Valid() && WriteAll(m_conn.Get(), frame, Clock::now() + Millis(5000));
}

bool SbPeer::SendHello() { return sendText(kHello); }

// Takes bytes that are already framed, and a deadline chosen by the caller.
bool SbPeer::WriteRaw(std::string_view bytes, Clock::time_point deadline) {
  std::lock_guard lock(m_writeMutex);
  return m_conn.Valid() && WriteAll(m_conn.Get(), bytes, deadline);
}

// Never blocks on the socket. Returns the bytes taken, 0 when it would block or was interrupted,
// -1 when the connection is unusable. After a partial write the rest must go out before any other
// frame, or the frame boundaries are lost.
long SbPeer::WriteSome(std::string_view bytes) {
  std::lock_guard lock(m_writeMutex);
  if (!m_conn.Valid()) return -1;
  const ssize_t n = ::send(m_conn.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<long>(n);
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

void SbPeer::readLoop() {
  std::vector<char> buffer(256 * 1024);
  FrameParser parser;
  const int fd = m_conn.Get();
  const auto handler = [&](std::uint8_t opcode, std::string_view payload) {
    // Arrival time, taken before any answer is written, so that a recorded action does not include
    // the time of its reply.
    const std::int64_t now = NowNs();
    if (opcode == kText || opcode == kBinary) {
      onMessage(payload, now);
    } else if (opcode == kPing) {
      const std::string pong = ServerFrame(kPong, payload);
      std::lock_guard lock(m_writeMutex);
      WriteAll(fd, pong, Clock::now() + Millis(1000));
    } else if (opcode == kPong) {
      std::lock_guard lock(m_mutex);
      m_pongs.emplace_back(std::string(payload), now);
    } else if (opcode == kClose) {
      // The exchange lets one close frame out per connection, whether Drop or the peer starts the
      // closing.
      if (!m_closeSent.exchange(true)) {
        // Echoes just the two-byte status code and leaves out the reason text, if there is one.
        const std::string echo = ServerFrame(kClose, payload.substr(0, std::min<std::size_t>(payload.size(), 2)));
        std::lock_guard lock(m_writeMutex);
        WriteAll(fd, echo, Clock::now() + Millis(1000));
      }
      m_closed = true;
      m_cv.notify_all();
    }
  };
  // Bytes that came along with the upgrade request precede everything still in the socket, so they
  // are parsed first.
  if (!m_leftover.empty()) parser.Feed(m_leftover.data(), m_leftover.size(), handler);
  m_leftover.clear();
  while (!m_stop.load(std::memory_order_relaxed)) {
    const long n = ReadSome(fd, buffer.data(), buffer.size(), kPollSliceMs);
    if (n == 0) continue;
    if (n < 0) break;
    if (!parser.Feed(buffer.data(), static_cast<std::size_t>(n), handler)) break;
  }
  // Reached on every way out of the loop, including a frame the parser rejects, so waiters see the
  // end.
  m_closed = true;
  m_cv.notify_all();
}

// Runs on the reader thread. The id goes back exactly as it was escaped in the request, because
// TopLevelString does not unescape it, so the answer remains valid JSON.
void SbPeer::onMessage(std::string_view text, std::int64_t atNs) {
  const std::string request = TopLevelString(text, "request").value_or("");
  const std::string id = TopLevelString(text, "id").value_or("");
  std::string reply;
  if (request == "GetInfo") {
    reply = R"({"info":)" + kInfo + R"(,"status":"ok","id":")" + id + "\"}";
  } else if (request == "GetEvents") {
    reply = R"({"events":)" + kEvents + R"(,"status":"ok","id":")" + id + "\"}";
  } else if (request == "GetActions") {
    reply = R"({"count":3,"actions":)" + ActionCatalogue() + R"(,"status":"ok","id":")" + id + "\"}";
  } else if (request == "Subscribe") {
    reply = R"({"events":)" + kEvents + R"(,"status":"ok","id":")" + id + "\"}";
  } else if (!request.empty()) {
    // Any other named request is simply acknowledged; a message without a request gets no answer.
    reply = R"({"status":"ok","id":")" + id + "\"}";
  }
  // The answer goes out before the request counts as seen: a waiter may then rely on it.
  if (!reply.empty()) sendText(reply);
  {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(request.empty() ? "(no request)" : request);
    if (request == "Subscribe") m_subscribed = true;
    if (request == "GetActions") m_gotActions = true;
    // Just these two requests are queued for NextAction, with arrival time and full text; the
    // others leave only their name in m_requests.
    if (request == "DoAction" || request == "ClearCredits") {
      m_actions.push_back(SeenRequest{atNs, request, std::string(text)});
    }
  }
  m_cv.notify_all();
}

bool SbPeer::WaitSubscribed(Millis timeout) {
  std::unique_lock lock(m_mutex);
  // A close ends the wait early, but the flags decide: both requests seen before the close still
  // give true.
  return m_cv.wait_for(lock, timeout, [&] { return (m_subscribed && m_gotActions) || m_closed.load(); }) &&
         m_subscribed && m_gotActions;
}

std::optional<SeenRequest> SbPeer::NextAction(Millis timeout) {
  std::unique_lock lock(m_mutex);
  // Only a queued action ends this wait early; a closed connection does not.
  if (!m_cv.wait_for(lock, timeout, [&] { return !m_actions.empty(); })) return std::nullopt;
  SeenRequest seen = std::move(m_actions.front());
  m_actions.pop_front();
  return seen;
}

std::vector<std::pair<std::string, std::int64_t>> SbPeer::Pongs() {
  std::lock_guard lock(m_mutex);
  return m_pongs;
}

std::vector<std::string> SbPeer::Requests() {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

void SbPeer::Drop(DropMode mode) {
  if (!m_conn.Valid()) return;
  const int fd = m_conn.Get();
  switch (mode) {
    case DropMode::CloseFrame: {
      // Going away (1001); the relay answers with its own close frame and closes.
      const std::string code("\x03\xe9", 2);
      // If the peer has already begun to close, the reader has sent the echo and no second close
      // frame may follow.
      if (!m_closeSent.exchange(true)) {
        std::lock_guard lock(m_writeMutex);
        WriteAll(fd, ServerFrame(kClose, code), Clock::now() + Millis(1000));
      }
      const auto deadline = Clock::now() + Millis(1000);
      while (!m_closed.load() && Clock::now() < deadline) std::this_thread::sleep_for(Millis(1));
      ::shutdown(fd, SHUT_WR);
      break;
    }
    // Closes only the sending direction: the peer reads an end of file while the reader here goes
    // on until the peer closes too, for at most a second.
    case DropMode::Fin: {
      ::shutdown(fd, SHUT_WR);
      const auto deadline = Clock::now() + Millis(1000);
      while (!m_closed.load() && Clock::now() < deadline) std::this_thread::sleep_for(Millis(1));
      break;
    }
    case DropMode::Rst:
      // With a zero linger time the close in m_conn.Reset() below sends a reset in place of an
      // orderly end.
      SetLingerZero(fd);
      break;
  }
  stopReader();
  m_conn.Reset();
  m_closed = true;
}

}  // namespace bench
