// The one translation unit of the bridge that includes Beast.

#include "modules/streamerbot/connection.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "modules/streamerbot/ws_url.hpp"

namespace boost::beast {

// Beast's WebSocket stream reads the socket a frame header's worth at a time (1536 bytes); a
// buffer below it lets one system call bring in many messages. Closing goes to the socket.
template <class Stream, class Buffer>
void teardown(role_type role, buffered_read_stream<Stream, Buffer>& stream, error_code& ec) {
  teardown(role, stream.next_layer(), ec);
}
template <class Stream, class Buffer, class Handler>
void async_teardown(role_type role, buffered_read_stream<Stream, Buffer>& stream, Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace boost::beast

namespace sb {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

namespace {

constexpr const char* kClosed = "connection closed";

// After a large message the read buffer gives its memory back.
constexpr std::size_t kKeptBufferBytes = 256 * 1024;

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
  using Socket = beast::basic_stream<tcp, Executor>;
  websocket::stream<beast::buffered_read_stream<Socket, beast::flat_buffer>> ws{executor};
  net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Executor> deadline{
      executor};  // the opening
  decltype(deadline) writeTimer{executor};  // the write in flight
  decltype(deadline) idleTimer{executor};   // the silence check
  bool heard = false;    // something arrived since the last silence check
  bool pinged = false;   // the last check found silence and sent a ping
  beast::flat_buffer buffer;
  std::thread thread;

  // Open: set once by the I/O thread when the attempt ends.
  std::optional<std::promise<std::string>> openDone;
  std::string hostHeader;
  std::string target;

  // I/O thread only.
  MessageHandler onMessage;
  struct PendingWrite {
    std::string text;
    WriteDone done;
  };
  std::deque<PendingWrite> writes;  // the front one is in flight while `writing`
  bool writing = false;
  bool closedOnIo = false;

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
    beast::get_lowest_layer(ws).async_connect(
        results, [this](error_code ec2, const tcp::endpoint&) { onConnect(ec2); });
  }

  void onConnect(error_code ec) {
    if (ec) return finishOpen("connect: " + ec.message());
    if (!openDone) return;
    // The deadline above covers the handshake: the stream's own timers stay off until it is
    // done, since a pending Beast timer would outlive a handshake that the deadline broke off.
    beast::get_lowest_layer(ws).expires_never();
    websocket::permessage_deflate deflate;
    deflate.client_enable = false;
    ws.set_option(deflate);
    ws.read_message_max(kMaxMessageBytes);
    ws.next_layer().capacity(64 * 1024);
    // Perform the websocket handshake
    ws.async_handshake(hostHeader, target, [this](error_code ec2) { onHandshake(ec2); });
  }

  void onHandshake(error_code ec) {
    if (ec) return finishOpen("handshake: " + ec.message());
    if (!openDone) return;
    // A peer that sends a close frame but keeps the TCP connection open must not stall us.
    // Silence is watched by our own coarse timer below: Beast's idle timer would be re-armed (a
    // system call) for every message.
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = std::chrono::seconds(10);
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);
    ws.control_callback([this](websocket::frame_type, beast::string_view) { heard = true; });
    ws.text(true);
    finishOpen("");
    watchSilence();
  }

  void finishOpen(std::string error) {
    if (!openDone) return;  // the deadline and a late completion may both arrive
    deadline.cancel();
    if (!error.empty()) {
      resolver.cancel();
      error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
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
        ws.async_ping({}, [](error_code) {});
      } else {
        common::Log("StreamerBot answered nothing for " + std::to_string(kIdleTimeout.count()) + " seconds");
        return closeOnIo();
      }
      watchSilence();
    });
  }

  // ---- Reading: each message is handled right here, then the next one is read ----

  void readNext() {
    if (closedOnIo) return markEnded(kClosed);
    ws.async_read(buffer, [this](error_code ec, std::size_t) {
      if (ec) return markEnded(ec.message());
      if (closedOnIo) return markEnded(kClosed);  // read before the close, handled after it: dropped
      heard = true;
      const auto data = buffer.data();
      handle(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
      readNext();
    });
  }

  void handle(std::string_view message) {
    try {
      onMessage(message);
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

  // ---- Writing ----

  void queueWrite(PendingWrite write) {
    if (closedOnIo) {
      if (write.done) write.done(kClosed);
      return;
    }
    writes.push_back(std::move(write));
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
    ws.async_write(net::buffer(writes.front().text), [this](error_code ec, std::size_t) {
      writeTimer.cancel();
      PendingWrite write = std::move(writes.front());
      writes.pop_front();
      writing = false;
      // `done` may queue the next write itself (and start it).
      if (write.done) write.done(ec ? ec.message() : std::string());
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
    beast::get_lowest_layer(ws).socket().close(ignored);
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

void Connection::Start(MessageHandler onMessage) {
  net::post(m_impl->executor, [impl = m_impl.get(), onMessage = std::move(onMessage)]() mutable {
    impl->onMessage = std::move(onMessage);
    impl->readNext();
  });
}

std::string Connection::WaitEnded() {
  std::unique_lock lock(m_impl->mutex);
  m_impl->cv.wait(lock, [this] { return m_impl->ended.has_value(); });
  return *m_impl->ended;
}

void Connection::Send(std::string text, WriteDone done) {
  net::dispatch(m_impl->executor, [impl = m_impl.get(), text = std::move(text), done = std::move(done)]() mutable {
    impl->queueWrite(Impl::PendingWrite{std::move(text), std::move(done)});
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
