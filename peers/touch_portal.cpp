// Touch Portal on loopback: see the header.

#include "peers/touch_portal.hpp"

#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "peers/clock.hpp"
#include "peers/run_on_io.hpp"
#include "peers/traffic.hpp"

namespace peers {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One connection is served at a time: accept() takes it, read() loops on it, received() hands each
// chunk to the line queue or to the expected stream, and ended() listens again. The loop's own
// state needs no lock because only the I/O thread touches it. What callers wait on is changed
// under `mutex` and announced through `cv`.
struct TouchPortal::Impl {
  asio::io_context ioc;
  // A connection whose reading is paused has no operation pending: the thread must stay for
  // the call that resumes it.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  // I/O thread only.
  std::shared_ptr<tcp::socket> client;
  std::vector<char> buffer = std::vector<char>(1 << 20);
  // The start of a line whose newline has not arrived yet, carried from one read to the next.
  std::string partial;
  bool reading = true;
  bool parked = false;  // not reading, with no read pending
  Observer observer;

  // Shared with the caller.
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;  // everything received in line mode
  // Lines are never erased, only passed over, so `Lines` still returns those already taken.
  std::size_t next = 0;            // NextLine's read position
  bool connected = false;
  bool disconnected = false;
  std::uint64_t bytesRead = 0;
  // Not owned: the caller's stream has to outlive its time here, until `Unexpect`, `Reset` or
  // another `Expect`.
  ExpectStream* expect = nullptr;
  bool expectFailed = false;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true), ec);
      client = std::make_shared<tcp::socket>(std::move(socket));
      // Half a line left by the previous connection must not be glued to the first line of this
      // one.
      partial.clear();
      parked = false;
      {
        std::lock_guard lock(mutex);
        connected = true;
        disconnected = false;
        bytesRead = 0;
      }
      cv.notify_all();
      read(client);
    });
  }

  // The connection ended (by the plugin, or dropped here): listen for the next one.
  void ended(bool byPlugin) {
    client.reset();
    {
      std::lock_guard lock(mutex);
      connected = false;
      disconnected = disconnected || byPlugin;
    }
    cv.notify_all();
    // Accepting starts again only now, so a second client waits in the listen backlog while one is
    // being served.
    if (acceptor.is_open()) accept();
  }

  void read(const std::shared_ptr<tcp::socket>& socket) {
    socket->async_read_some(asio::buffer(buffer), [this, socket](boost::system::error_code ec, std::size_t n) {
      // The handler's own pointer keeps the old socket alive for this comparison. Without it, the
      // aborted read of a dropped socket would end the connection that replaced it.
      if (socket != client) return;  // dropped by Reset or the destructor
      if (ec) {
        ended(true);
        return;
      }
      received(buffer.data(), n);
      // A pause takes effect here, after the read already pending has delivered its bytes. While
      // parked, a disconnect goes unnoticed too, since only a read reports it.
      if (!reading) {
        parked = true;
        return;
      }
      read(socket);
    });
  }

  void received(const char* data, std::size_t n) {
    // Taken before the lock, so that waiting for the mutex does not count as arrival time.
    const std::int64_t now = NowNs();
    bool checked = false;
    {
      std::lock_guard lock(mutex);
      bytesRead += n;
      if (expect) {
        checked = true;
        // After the first failure the stream is fed nothing more; further bytes are only counted.
        if (!expectFailed && !expect->Feed(data, n, now)) expectFailed = true;
      }
    }
    if (!checked) {
      // `partial` is the I/O thread's own: the lines are cut outside the lock.
      std::vector<std::string> complete;
      std::string_view in(data, n);
      // With `{"a"` in `partial` and `:1}\n{"b` arriving, `complete` gets `{"a":1}` and `partial`
      // is left with `{"b`. An empty line is kept as an empty string.
      for (auto nl = in.find('\n'); nl != std::string_view::npos; nl = in.find('\n')) {
        partial.append(in.substr(0, nl));
        in.remove_prefix(nl + 1);
        complete.push_back(std::move(partial));
        partial.clear();
      }
      partial.append(in);
      // The observer is told before a waiter can take the line (as the Streamer.bot stand-in
      // does), so that what it shows comes before whatever the waiter does in answer.
      if (observer) {
        for (const auto& line : complete) observer(Direction::FromPlugin, line);
      }
      std::lock_guard lock(mutex);
      for (auto& line : complete) lines.push_back(std::move(line));
    }
    cv.notify_all();
  }

  // Run `f` on the I/O thread and wait for it.
  template <class F>
  void onIo(F&& f) {
    RunOnIo(ioc, std::forward<F>(f));
  }
};

TouchPortal::TouchPortal(unsigned short port) : m_impl(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  m_impl->acceptor.open(endpoint.protocol());
  m_impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  m_impl->acceptor.bind(endpoint);
  m_impl->acceptor.listen();
  // With port 0 the system chose one at bind, so the real number has to be read back.
  m_port = m_impl->acceptor.local_endpoint().port();
  // Queued before the thread exists, so nothing else can be touching the I/O state yet.
  m_impl->accept();
  m_impl->thread = std::thread([this] { m_impl->ioc.run(); });
}

TouchPortal::~TouchPortal() {
  m_impl->onIo([this] {
    boost::system::error_code ignored;
    m_impl->acceptor.close(ignored);
    if (m_impl->client) m_impl->client->close(ignored);
    m_impl->client.reset();
  });
  // The work guard would keep run() going for ever; stop() lets it return, and the join must come
  // before the members are destroyed.
  m_impl->ioc.stop();
  m_impl->thread.join();
}

void TouchPortal::SetObserver(Observer observer) {
  m_impl->onIo([&] { m_impl->observer = std::move(observer); });
}

bool TouchPortal::WaitForClient(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_impl->mutex);
  return m_impl->cv.wait_for(lock, timeout, [this] { return m_impl->connected; });
}

// True at once if the last connection has already ended and no new one has come. A drop by `Reset`
// does not count; one by `CloseClient` does.
bool TouchPortal::WaitForDisconnect(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_impl->mutex);
  return m_impl->cv.wait_for(lock, timeout, [this] { return m_impl->disconnected; });
}

// Takes every queued line up to and including the pair request, which must contain exactly this
// text, without spaces.
bool TouchPortal::Pair(const std::string& settingsJsonArray, std::int64_t pluginVersion) {
  if (!WaitForLine(R"("type":"pair")")) return false;
  return SendLine(InfoMessage(settingsJsonArray, pluginVersion));
}

// The settings go in unescaped, so they must already be valid JSON: `[]` and 5 give
// `"pluginVersion":5,"status":"paired","settings":[]}` at the end.
std::string TouchPortal::InfoMessage(const std::string& settingsJsonArray, std::int64_t pluginVersion) {
  return R"({"type":"info","sdkVersion":6,"tpVersionString":"4.3","tpVersionCode":403007,"pluginVersion":)" +
         std::to_string(pluginVersion) + R"(,"status":"paired","settings":)" + settingsJsonArray + "}";
}

bool TouchPortal::SendLine(std::string_view json) {
  std::string line(json);
  line += '\n';
  return SendRaw(line);
}

bool TouchPortal::SendRaw(std::string_view bytes) {
  bool written = false;
  m_impl->onIo([&] {
    if (m_impl->observer) {
      // Shown line by line, as the plugin will read it.
      std::string_view rest = bytes;
      for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
        m_impl->observer(Direction::ToPlugin, rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
      }
      if (!rest.empty()) m_impl->observer(Direction::ToPlugin, rest);
    }
    if (!m_impl->client) return;
    boost::system::error_code ec;
    // Blocks the I/O thread until all bytes are handed over, so nothing is read meanwhile.
    asio::write(*m_impl->client, asio::buffer(bytes), ec);
    written = !ec;
  });
  return written;
}

std::optional<std::string> TouchPortal::NextLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_impl->mutex);
  if (!m_impl->cv.wait_for(lock, timeout, [this] { return m_impl->next < m_impl->lines.size(); })) {
    return std::nullopt;
  }
  return m_impl->lines[m_impl->next++];
}

std::optional<std::string> TouchPortal::WaitForLine(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitForLine([needle](const std::string& line) { return line.find(needle) != std::string::npos; }, timeout);
}

std::optional<std::string> TouchPortal::WaitForLine(const std::function<bool(const std::string&)>& match,
                                                    std::chrono::milliseconds timeout,
                                                    std::vector<std::string>* skipped) {
  // One deadline covers all the lines: with 1000 ms and an unwanted line after 300, the next wait
  // gets 700. A timeout of zero returns nullopt even when lines are queued.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = NextLine(left);
    if (!line) return std::nullopt;
    if (match(*line)) return line;
    if (skipped) skipped->push_back(std::move(*line));
  }
}

std::vector<std::string> TouchPortal::Lines() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->lines;
}

void TouchPortal::CloseClient() {
  m_impl->onIo([this] {
    if (!m_impl->client) return;
    boost::system::error_code ignored;
    // Shutdown, not close: the pending read then finishes with an error and passes through
    // ended(true), as when the plugin leaves.
    m_impl->client->shutdown(tcp::socket::shutdown_both, ignored);
  });
}

void TouchPortal::Reset() {
  m_impl->onIo([this] {
    if (m_impl->client) {
      boost::system::error_code ignored;
      m_impl->client->close(ignored);
      // ended() locks the mutex itself, so it has to run before the lock below is taken.
      m_impl->ended(false);
    }
    m_impl->partial.clear();
    m_impl->reading = true;
    std::lock_guard lock(m_impl->mutex);
    m_impl->next = m_impl->lines.size();
    m_impl->expect = nullptr;
    m_impl->expectFailed = false;
  });
}

void TouchPortal::Expect(ExpectStream* stream) {
  m_impl->onIo([&] {
    std::lock_guard lock(m_impl->mutex);
    m_impl->expect = stream;
    m_impl->expectFailed = false;
    m_impl->next = m_impl->lines.size();
    // The unfinished line already read belongs to the stream's first bytes, so it is fed before
    // any later chunk. Running on the I/O thread keeps received() from coming in between.
    if (!m_impl->partial.empty()) {
      if (!stream->Feed(m_impl->partial.data(), m_impl->partial.size(), NowNs())) m_impl->expectFailed = true;
      m_impl->partial.clear();
    }
  });
}

// Feed runs under this mutex, so once this returns the stream is no longer being fed.
void TouchPortal::Unexpect() {
  std::lock_guard lock(m_impl->mutex);
  m_impl->expect = nullptr;
  m_impl->expectFailed = false;
}

bool TouchPortal::WaitExpected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_impl->mutex);
  const ExpectStream* expect = m_impl->expect;
  if (!expect) return false;
  m_impl->cv.wait_for(lock, timeout,
                      [&] { return m_impl->expectFailed || expect->Done() == expect->Count() || !m_impl->connected; });
  // Judged again after the wait: a stream completed just before the connection ended still counts.
  return !m_impl->expectFailed && expect->Done() == expect->Count();
}

bool TouchPortal::WaitDone(std::uint64_t events, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_impl->mutex);
  const ExpectStream* expect = m_impl->expect;
  if (!expect) return false;
  m_impl->cv.wait_for(lock, timeout,
                      [&] { return m_impl->expectFailed || expect->Done() >= events || !m_impl->connected; });
  return !m_impl->expectFailed && expect->Done() >= events;
}

// Empty when no stream is set, so read it before `Unexpect`.
std::string TouchPortal::ExpectError() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->expect ? m_impl->expect->Error() : std::string();
}

void TouchPortal::SetReading(bool reading) {
  m_impl->onIo([this, reading] {
    m_impl->reading = reading;
    // Only a parked connection needs a new read. If the pause was lifted before the pending read
    // finished, a second one would share its buffer.
    if (reading && m_impl->parked && m_impl->client) {
      m_impl->parked = false;
      m_impl->read(m_impl->client);
    }
  });
}

// Counts from the latest accept, in both modes, and keeps its value after a disconnect.
std::uint64_t TouchPortal::BytesRead() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->bytesRead;
}

}  // namespace peers
