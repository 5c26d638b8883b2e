// The one translation unit of the bridge that includes Beast.

#include "modules/streamerbot/connection.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "modules/streamerbot/ws_frames.hpp"
#include "modules/streamerbot/ws_url.hpp"

namespace sb {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

namespace {

constexpr const char* kClosed = "connection closed";

// One read takes up to this much: many messages per system call when they come quickly.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// After a large message the read buffer gives its memory back.
constexpr std::size_t kKeptBufferBytes = 256 * 1024;

// Beast does the opening handshake; the frames after it are read and written here, straight
// from and to the socket (ws_frames). This layer under Beast's stream keeps a copy of what the
// handshake read, so that what the server sent right behind its answer (often its first
// message) is not lost in Beast's own buffer.
template <class Next>
class HandshakeTap {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit HandshakeTap(Args&&... args) : m_next(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return m_next.get_executor(); }
  Next& next_layer() noexcept { return m_next; }
  const Next& next_layer() const noexcept { return m_next; }
  // Everything read so far (the handshake reads a few kilobytes at most).
  const std::string& Tapped() const { return m_tapped; }
  void StopTapping() { std::string().swap(m_tapped); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          m_next.async_read_some(into, [this, into, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
            std::size_t left = n;
            for (auto it = net::buffer_sequence_begin(into); left > 0 && it != net::buffer_sequence_end(into); ++it) {
              const net::const_buffer part(*it);
              const std::size_t take = std::min(left, part.size());
              m_tapped.append(static_cast<const char*>(part.data()), take);
              left -= take;
            }
            std::move(handler)(ec, n);
          });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return m_next.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next m_next;
  std::string m_tapped;
};

template <class Next>
void teardown(beast::role_type role, HandshakeTap<Next>& stream, error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, HandshakeTap<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

struct Connection::Impl {
  // Declared first so that it is destroyed last, after every I/O object that uses it.
  // One thread runs it, so its handlers never run at once: no strand needed. Concrete executor
  // types spare every operation the cost of a type-erased one.
  net::io_context ioc{1};
  using Executor = net::io_context::executor_type;
  Executor executor = ioc.get_executor();
  net::executor_work_guard<Executor> work{executor};
  net::ip::basic_resolver<tcp, Executor> resolver{executor};
  using Socket = net::basic_stream_socket<tcp, Executor>;
  websocket::stream<HandshakeTap<Socket>> ws{executor};  // the opening handshake only
  net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Executor> deadline{
      executor};  // the opening
  decltype(deadline) writeTimer{executor};  // the write in flight
  decltype(deadline) idleTimer{executor};   // the silence check
  bool heard = false;    // something arrived since the last silence check
  bool pinged = false;   // the last check found silence and sent a ping
  std::thread thread;

  Socket& socket() { return ws.next_layer().next_layer(); }

  // Open: set once by the I/O thread when the attempt ends.
  std::optional<std::promise<std::string>> openDone;
  std::string hostHeader;
  std::string target;

  // I/O thread only.
  MessageHandler onMessage;
  DrainedHandler onDrained;
  ws::FrameReader frames{kMaxMessageBytes};
  std::unique_ptr<char[]> in;  // bytes read: [inBegin, inEnd) not yet used up
  std::size_t inSize = 0, inBegin = 0, inEnd = 0;
  bool closing = false;  // the peer's close frame came: it is answered, nothing more is read
  std::string closeCode;  // the code it carried (2 bytes), or none
  struct PendingWrite {
    std::string frame;
    WriteDone done;
    bool closeAfter = false;  // our answer to the peer's close frame
  };
  std::deque<PendingWrite> writes;  // the front one is in flight while `writing`
  bool writing = false;
  bool closedOnIo = false;
  // Masking keys for our frames (RFC 6455 Section 5.3: unpredictable to the network).
  std::mt19937 masks{std::random_device{}()};

  // Shared with the other threads.
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  std::optional<std::string> ended;  // why reading ended

  // ---- Open, one step per function ----

  void startOpen(const WsUrl& url, std::chrono::milliseconds timeout) {
    if (closedOnIo) return finishOpen(kClosed);
    hostHeader = url.Host.find(':') != std::string::npos ? "[" + url.Host + "]:" + url.Port : url.Host + ":" + url.Port;
    target = url.Target;
    // One limit for the name lookup, the TCP connection and the opening handshake together.
    deadline.expires_after(timeout);
    deadline.async_wait([this](error_code ec) {
      if (!ec) finishOpen("timed out after connecting and handshaking for too long");
    });
    // Look up the domain name
    resolver.async_resolve(url.Host, url.Port,
                           [this](error_code ec, tcp::resolver::results_type results) { onResolve(ec, results); });
  }

  void onResolve(error_code ec, const tcp::resolver::results_type& results) {
    if (ec) return finishOpen("resolve: " + ec.message());
    if (!openDone) return;
    // Make the connection on the IP address we get from a lookup
    net::async_connect(socket(), results, [this](error_code ec2, const tcp::endpoint&) { onConnect(ec2); });
  }

  void onConnect(error_code ec) {
    if (ec) return finishOpen("connect: " + ec.message());
    if (!openDone) return;
    error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    websocket::permessage_deflate deflate;
    deflate.client_enable = false;
    ws.set_option(deflate);
    // Perform the websocket handshake
    ws.async_handshake(hostHeader, target, [this](error_code ec2) { onHandshake(ec2); });
  }

  void onHandshake(error_code ec) {
    if (ec) return finishOpen("handshake: " + ec.message());
    if (!openDone) return;
    // What followed the server's answer is the start of its first frames.
    const std::string& tapped = ws.next_layer().Tapped();
    const auto headerEnd = tapped.find("\r\n\r\n");
    const std::size_t rest = headerEnd == std::string::npos ? 0 : tapped.size() - (headerEnd + 4);
    inSize = std::max(kReadBufferBytes, rest);
    in = std::make_unique<char[]>(inSize);
    if (rest > 0) std::memcpy(in.get(), tapped.data() + headerEnd + 4, rest);
    inEnd = rest;
    ws.next_layer().StopTapping();
    finishOpen("");
    watchSilence();
  }

  void finishOpen(std::string error) {
    if (!openDone) return;  // the deadline and a late completion may both arrive
    deadline.cancel();
    if (!error.empty()) {
      resolver.cancel();
      error_code ignored;
      socket().close(ignored);
    }
    openDone->set_value(std::move(error));
    openDone.reset();
  }

  // ---- Silence: RFC 6455 Section 5.5.2, a quiet connection is pinged, and one that answers
  // nothing for the idle time (a host that lost power, a dropped network) counts as lost ----

  void watchSilence() {
    idleTimer.expires_after(kIdleTimeout / 2);
    idleTimer.async_wait([this](error_code ec) {
      if (ec || closedOnIo) return;
      if (heard) {
        heard = false;
        pinged = false;
      } else if (!pinged) {
        pinged = true;
        queueFrame(ws::Opcode::Ping, {}, nullptr);
      } else {
        common::Log("StreamerBot answered nothing for " + std::to_string(kIdleTimeout.count()) + " seconds");
        return closeOnIo();
      }
      watchSilence();
    });
  }

  // ---- Reading: every message that has arrived is handled right here, then more is read ----

  void handleBuffered() {
    std::size_t needed = 0;
    std::optional<std::string> failure;
    for (;;) {
      if (closedOnIo || closing) break;  // read before the close, handled after it: dropped
      const auto step = frames.Next(in.get() + inBegin, inEnd - inBegin);
      inBegin += step.consumed;
      using Kind = ws::FrameReader::Kind;
      if (step.kind == Kind::NeedMore) {
        needed = step.needed;
        break;
      }
      if (step.kind == Kind::Error) {
        failure = std::string(step.error);
        break;
      }
      if (step.kind == Kind::Control) {
        onControl(step.opcode, step.payload);
        continue;
      }
      handle(step.payload);
    }
    // What the messages so far made us write goes out now, before reading waits for more and
    // before the connection ends.
    if (onDrained) guarded(onDrained);
    if (failure) return markEnded(std::move(*failure));
    if (closedOnIo) return markEnded(kClosed);
    if (closing) {
      // Answer with the same code (RFC 6455 Section 5.5.1); the connection ends once it is sent.
      return queueFrame(ws::Opcode::Close, closeCode, nullptr, true);
    }
    readMore(needed);
  }

  void onControl(ws::Opcode opcode, std::string_view payload) {
    if (opcode == ws::Opcode::Ping) return queueFrame(ws::Opcode::Pong, payload, nullptr);
    if (opcode != ws::Opcode::Close) return;  // a pong: hearing it was the point
    closing = true;
    closeCode.assign(payload.substr(0, 2));
  }

  // Make room for `needed` bytes of unread input (the frame begun), then read.
  void readMore(std::size_t needed) {
    const std::size_t unread = inEnd - inBegin;
    const std::size_t want = std::max({kReadBufferBytes, needed, unread + 1});
    if (want > inSize || (inSize > kKeptBufferBytes && want <= kKeptBufferBytes)) {
      auto bigger = std::make_unique<char[]>(want);
      std::memcpy(bigger.get(), in.get() + inBegin, unread);
      in = std::move(bigger);
      inSize = want;
    } else if (inBegin > 0) {
      std::memmove(in.get(), in.get() + inBegin, unread);
    }
    inBegin = 0;
    inEnd = unread;
    socket().async_read_some(net::buffer(in.get() + inEnd, inSize - inEnd), [this](error_code ec, std::size_t n) {
      if (closedOnIo) return markEnded(kClosed);
      if (ec) return markEnded(ec.message());
      heard = true;
      inEnd += n;
      handleBuffered();
    });
  }

  void handle(std::string_view message) { guarded([&] { onMessage(message); }); }

  template <class F>
  void guarded(const F& f) {
    try {
      f();
    } catch (const std::exception& e) {
      common::Log(std::string("Dropped a message from StreamerBot: ") + e.what());
    } catch (...) {
      common::Log("Dropped a message from StreamerBot: unknown error");
    }
  }

  void markEnded(std::string reason) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = std::move(reason);
      closed = true;  // writes fail from now on
    }
    cv.notify_all();
    closeOnIo();
  }

  // ---- Writing: one frame at a time, in the order queued ----

  void queueFrame(ws::Opcode opcode, std::string_view payload, WriteDone done, bool closeAfter = false) {
    if (closedOnIo) {
      if (done) done(kClosed);
      return;
    }
    writes.push_back(PendingWrite{ws::ClientFrame(opcode, payload, static_cast<std::uint32_t>(masks())),
                                  std::move(done), closeAfter});
    if (!writing) writeNext();
  }

  void writeNext() {
    writing = true;
    // A peer that stops reading must not hold the write, and everything queued behind it, for good.
    writeTimer.expires_after(kWriteTimeout);
    writeTimer.async_wait([this](error_code ec) {
      if (ec || !writing) return;
      common::Log("StreamerBot took no data for " + std::to_string(kWriteTimeout.count()) +
                  " seconds, dropping the connection");
      closeOnIo();
    });
    net::async_write(socket(), net::buffer(writes.front().frame), [this](error_code ec, std::size_t) {
      writeTimer.cancel();
      PendingWrite write = std::move(writes.front());
      writes.pop_front();
      writing = false;
      // `done` may queue the next write itself (and start it).
      if (write.done) write.done(ec ? ec.message() : std::string());
      if (write.closeAfter) closeOnIo();
      if (writing) return;
      if (!writes.empty() && !closedOnIo) {
        writeNext();
      } else {
        failQueued();
      }
    });
  }

  void failQueued() {
    if (!closedOnIo) return;
    // The write in flight keeps its bytes until its handler runs (if ever: not every platform
    // completes an operation whose socket was closed), but its writer learns the outcome now.
    if (writing && writes.front().done) std::exchange(writes.front().done, nullptr)(kClosed);
    while (writes.size() > (writing ? 1u : 0u)) {
      PendingWrite write = std::move(writes.back());
      writes.pop_back();
      if (write.done) write.done(kClosed);
    }
  }

  // ---- Closing ----

  void closeOnIo() {
    if (closedOnIo) return;
    closedOnIo = true;
    finishOpen(kClosed);
    idleTimer.cancel();
    error_code ignored;
    socket().close(ignored);
    failQueued();
    // Reading ends here: a read still pending may never complete once its socket is closed (as
    // under Wine), and one that does is not handled.
    if (onMessage) markEnded(kClosed);
  }
};

Connection::Connection() : m_impl(std::make_unique<Impl>()) {
  Impl* impl = m_impl.get();
  impl->thread = std::thread([impl] {
    // A handler that throws must not end the thread that every later message needs.
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (const std::exception& e) {
        common::Log(std::string("StreamerBot connection: ") + e.what());
      } catch (...) {
        common::Log("StreamerBot connection: unknown error");
      }
    }
  });
}

Connection::~Connection() {
  Close();
  // Nobody waits for a result any more: once the socket is closed, stop without running what
  // is left (a stream timer could otherwise keep the thread for seconds).
  net::post(m_impl->executor, [impl = m_impl.get()] { impl->ioc.stop(); });
  if (m_impl->thread.get_id() == std::this_thread::get_id()) {
    m_impl->thread.detach();  // the last owner let go on this very thread; it ends on its own
    static_cast<void>(m_impl.release());
    return;
  }
  m_impl->thread.join();
}

common::Status Connection::Open(std::string_view url, std::chrono::milliseconds timeout) {
  WsUrl parsed;
  if (auto status = ParseWsUrl(url, parsed); !status.ok()) return status;
  std::promise<std::string> promise;
  auto done = promise.get_future();
  net::post(m_impl->executor, [impl = m_impl.get(), parsed = std::move(parsed), timeout,
                             promise = std::move(promise)]() mutable {
    impl->openDone = std::move(promise);
    impl->startOpen(parsed, timeout);
  });
  std::string error = done.get();
  if (!error.empty()) return common::Status::Fail(std::move(error));
  return {};
}

void Connection::Start(MessageHandler onMessage, DrainedHandler onDrained) {
  net::post(m_impl->executor, [impl = m_impl.get(), onMessage = std::move(onMessage),
                               onDrained = std::move(onDrained)]() mutable {
    impl->onMessage = std::move(onMessage);
    impl->onDrained = std::move(onDrained);
    impl->handleBuffered();
  });
}

std::string Connection::WaitEnded() {
  std::unique_lock lock(m_impl->mutex);
  m_impl->cv.wait(lock, [this] { return m_impl->ended.has_value(); });
  return *m_impl->ended;
}

void Connection::Send(std::string text, WriteDone done) {
  net::dispatch(m_impl->executor, [impl = m_impl.get(), text = std::move(text), done = std::move(done)]() mutable {
    impl->queueFrame(ws::Opcode::Text, text, std::move(done));
  });
}

common::Status Connection::Write(std::string text) {
  {
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->closed) return common::Status::Fail(kClosed);
  }
  auto promise = std::make_shared<std::promise<std::string>>();
  auto done = promise->get_future();
  Send(std::move(text), [promise](const std::string& error) { promise->set_value(error); });
  // The I/O thread times the write itself; this limit holds even when that thread is held up.
  if (done.wait_for(kWriteTimeout + std::chrono::seconds(1)) != std::future_status::ready) {
    Close();
    return common::Status::Fail("timed out writing to StreamerBot");
  }
  std::string error = done.get();
  if (!error.empty()) return common::Status::Fail(std::move(error));
  return {};
}

void Connection::After(std::chrono::milliseconds delay, std::function<void()> task) {
  net::post(m_impl->executor, [impl = m_impl.get(), delay, task = std::move(task)]() mutable {
    const auto run = [impl, task = std::move(task)] {
      {
        std::lock_guard lock(impl->mutex);
        if (impl->closed || impl->ended) return;
      }
      task();
    };
    if (delay <= std::chrono::milliseconds::zero()) return run();
    auto timer = std::make_shared<decltype(impl->deadline)>(impl->executor);
    timer->expires_after(delay);
    timer->async_wait([timer, run = std::move(run)](error_code ec) mutable {
      if (!ec) run();
    });
  });
}

void Connection::Close() {
  {
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->closed && m_impl->ended) return;
    m_impl->closed = true;
  }
  net::post(m_impl->executor, [impl = m_impl.get()] {
    impl->closeOnIo();
    impl->markEnded(kClosed);  // also when reading never started
  });
}

}  // namespace sb
