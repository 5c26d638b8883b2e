// One WebSocket connection to Streamer.bot, and the one translation unit of the bridge that
// includes Beast. It ties the parts together on the connection's I/O thread: the opening
// handshake (handshake.hpp), the read loop that handles each message where it lies in the read
// buffer (here, with ws_frames), the write queue whose writes each have their own timer
// (write_queue.*), the silence watchdog (watchdog.hpp) and the closing.

#include "modules/streamerbot/transport/connection.hpp"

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
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "modules/streamerbot/transport/handshake.hpp"
#include "modules/streamerbot/transport/mask_keys.hpp"
#include "modules/streamerbot/transport/watchdog.hpp"
#include "modules/streamerbot/transport/write_queue.hpp"
#include "modules/streamerbot/transport/ws_frames.hpp"
#include "modules/streamerbot/transport/ws_url.hpp"

namespace sb {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

namespace {

constexpr const char* kClosed = "connection closed";

// The peer's close frame, for the log: "closed by StreamerBot (code 1000: bye)".
std::string DescribeClose(std::string_view payload) {
  if (payload.size() < 2) return "closed by StreamerBot (no code)";
  const unsigned code =
      (unsigned{static_cast<unsigned char>(payload[0])} << 8) | static_cast<unsigned char>(payload[1]);
  std::string text = "closed by StreamerBot (code " + std::to_string(code);
  if (payload.size() > 2) text += ": " + std::string(payload.substr(2));
  return text + ")";
}

// One read takes up to this much: many messages per system call when they come quickly (a
// burst of 1 KB events costs about one read and one write to Touch Portal per hundred events;
// at 64 KiB it took twice the system calls, which cost more than the copying).
constexpr std::size_t kReadBufferBytes = 128 * 1024;
// After a large message the read buffer gives its memory back.
constexpr std::size_t kKeptBufferBytes = 256 * 1024;

}  // namespace

struct Connection::Impl {
  explicit Impl(const ConnectionLimits& l) : limits(l) {}
  // Declared first so that it is destroyed last, after every I/O object that uses it.
  // One thread runs it, so its handlers never run at once: no strand needed. Concrete executor
  // types spare every operation the cost of a type-erased one.
  net::io_context ioc{1};
  const ConnectionLimits limits;
  using Executor = net::io_context::executor_type;
  Executor executor = ioc.get_executor();
  net::executor_work_guard<Executor> work{executor};
  net::ip::basic_resolver<tcp, Executor> resolver{executor};
  using Socket = net::basic_stream_socket<tcp, Executor>;
  websocket::stream<detail::HandshakeTap<Socket>> ws{executor};  // the opening handshake only
  using Timer =
      net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Executor>;
  Timer deadline{executor};    // the opening
  Timer writeTimer{executor};  // the write under way
  Timer idleTimer{executor};   // the silence check
  Watchdog watchdog{limits.pingAfter, limits.idleTimeout};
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
  std::unique_ptr<char[]> in;  // bytes read: [inBegin, inEnd) not yet used up; set once open
  std::size_t inSize = 0, inBegin = 0, inEnd = 0;
  bool closing = false;      // the peer's close frame came: it is answered, nothing more is read
  std::string closePayload;  // what it carried
  bool closedOnIo = false;

  // Our messages, from any thread; the I/O thread writes them.
  WriteQueue writes{limits.maxQueuedWriteBytes};

  // Shared with the other threads.
  std::mutex mutex;
  std::condition_variable cv;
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
    watchdog.Heard(std::chrono::steady_clock::now());
    watchSilence(watchdog.Check(std::chrono::steady_clock::now()).next);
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
  // nothing for the idle time (a host that lost power, a dropped network) counts as lost. The
  // timer is not moved by every read: it wakes when the watchdog says, and the watchdog reckons
  // from the last frame heard ----

  void watchSilence(std::chrono::steady_clock::time_point at) {
    idleTimer.expires_at(at);
    idleTimer.async_wait([this](error_code ec) {
      if (ec || closedOnIo) return;
      const auto decision = watchdog.Check(std::chrono::steady_clock::now());
      switch (decision.action) {
        case Watchdog::Action::Drop:
          common::Log("StreamerBot answered nothing for " + SecondsText(limits.idleTimeout) + " seconds");
          return closeOnIo("silence: nothing from StreamerBot for " + SecondsText(limits.idleTimeout) + " seconds",
                           kCloseGoingAway);
        case Watchdog::Action::Ping: queueFrame(ws::Opcode::Ping, {}); break;
        case Watchdog::Action::Nothing: break;
      }
      watchSilence(decision.next);
    });
  }

  // ---- Reading: every message that has arrived is handled right here, then more is read ----

  void handleBuffered() {
    std::size_t needed = 0;
    std::optional<std::string> failure;
    std::uint16_t failureCode = 0;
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
        failureCode = step.closeCode;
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
    if (failure) {
      const std::string reason = (failureCode == ws::kCloseTooBig        ? "message too big: "
                                  : failureCode == ws::kCloseInvalidData ? "invalid data: "
                                                                         : "protocol error: ") +
                                 *failure;
      closeOnIo(reason, failureCode);
      return markEnded(reason);
    }
    if (closedOnIo) return markEnded(kClosed);
    if (closing) {
      // Answer with the same code (RFC 6455 Section 5.5.1); the connection ends once it is sent.
      queueFrame(ws::Opcode::Close, closePayload.substr(0, 2), true);
      return;
    }
    readMore(needed);
  }

  void onControl(ws::Opcode opcode, std::string_view payload) {
    if (opcode == ws::Opcode::Ping) return queueFrame(ws::Opcode::Pong, payload);
    if (opcode != ws::Opcode::Close) return;  // a pong: hearing it was the point
    closing = true;
    closePayload.assign(payload);
  }

  // Make room for `needed` bytes of unread input (the frame begun), then read.
  void readMore(std::size_t needed) {
    // Silence counts from here: what came has been handled, and only from now on does the peer
    // get the chance to send more. Time spent handling (writing states to a Touch Portal that
    // reads slowly, say) is never taken for silence of the peer.
    watchdog.Heard(std::chrono::steady_clock::now());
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
      if (ec) {
        const std::string reason = ec == net::error::eof ? "StreamerBot ended the connection without a close frame"
                                   : ec == net::error::connection_reset ? "reset: " + ec.message()
                                                                        : ec.message();
        return markEnded(reason);
      }
      inEnd += n;
      handleBuffered();
    });
  }

  void handle(std::string_view message) {
    guarded([&] { onMessage(message); });
  }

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
    }
    // Sending fails from here on, before anyone learns that reading ended.
    failQueued();
    {
      std::lock_guard lock(mutex);
      ended = std::move(reason);
    }
    cv.notify_all();
    closeOnIo(kClosed);
  }

  // ---- Writing: one frame at a time, in the order queued, from any thread ----

  // Queue a frame; see Connection::Send. `bounded`: refused when the queued bytes would pass the
  // bound (our answer to the peer's close and our pings are never refused: there is one at a
  // time).
  common::Status enqueue(WriteQueue::Write write, bool bounded) {
    bool wake = false;
    auto status = writes.Push(std::move(write), bounded, wake);
    if (wake) {
      // On the I/O thread the write starts at once; from any other thread it is handed over.
      if (executor.running_in_this_thread()) {
        pump();
      } else {
        net::post(executor, [this] { pump(); });
      }
    }
    return status;
  }

  // A control frame of ours, from the I/O thread. A pong that does not fit is left out: a peer
  // that pings without reading has the write timer to answer to.
  void queueFrame(ws::Opcode opcode, std::string_view payload, bool closeAfter = false) {
    std::uint32_t key = 0;
    if (auto status = NextMaskKey(key); !status.ok()) {
      common::Log("StreamerBot connection: " + status.error());
      return closeOnIo(status.error());
    }
    (void)enqueue(WriteQueue::Write{ws::ClientFrame(opcode, payload, key), nullptr, closeAfter},
                  opcode != ws::Opcode::Pong);
  }

  // The I/O thread: start the next queued write unless one is under way.
  void pump() {
    if (closedOnIo) return;
    WriteQueue::Write* write = writes.StartNext();
    if (!write) return;
    // A peer that stops reading must not hold the write, and everything queued behind it, for
    // good. The timer guards this write only: should it fire as the write completes, the write
    // after it is not its business.
    writeTimer.expires_after(limits.writeTimeout);
    writeTimer.async_wait([this, seq = writes.UnderWay()](error_code ec) {
      if (ec || writes.UnderWay() != seq) return;
      common::Log("StreamerBot took no data for " + SecondsText(limits.writeTimeout) +
                  " seconds, dropping the connection");
      closeOnIo("write timeout: StreamerBot took no data for " + SecondsText(limits.writeTimeout) + " seconds");
    });
    net::async_write(socket(), net::buffer(write->frame), [this](error_code ec, std::size_t) {
      writeTimer.cancel();
      WriteQueue::Write done = writes.Finish();
      if (done.done) done.done(ec ? ec.message() : std::string());
      if (done.closeAfter) {
        closeOnIo(DescribeClose(closePayload));
        markEnded(DescribeClose(closePayload));
      }
      pump();
    });
  }

  // Once closed, whatever waits fails, and nothing more is queued.
  void failQueued() {
    auto failed = writes.Close();
    // The write under way keeps its bytes until its handler runs (if ever: not every platform
    // completes an operation whose socket was closed), but its writer learns the outcome now.
    if (auto done = writes.TakeUnderWayDone()) done(kClosed);
    for (auto& write : failed) {
      if (write.done) write.done(kClosed);
    }
  }

  // ---- Closing ----

  // Our close frame with `code`, if the socket takes it right now and no other frame is half
  // written; nothing waits for it, nor for the answer.
  void sendCloseNow(std::uint16_t code) {
    if (!in || writes.UnderWay() != 0) return;
    std::uint32_t key = 0;
    if (!NextMaskKey(key).ok()) return;
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    const std::string frame = ws::ClientFrame(ws::Opcode::Close, std::string_view(payload, 2), key);
    error_code ec;
    socket().non_blocking(true, ec);
    if (!ec) socket().write_some(net::buffer(frame), ec);
  }

  void closeOnIo(const std::string& reason, std::uint16_t code = 0) {
    if (closedOnIo) return;
    closedOnIo = true;
    finishOpen(kClosed);
    idleTimer.cancel();
    if (code != 0) sendCloseNow(code);
    error_code ignored;
    socket().close(ignored);
    failQueued();
    // Reading ends here: a read still pending may never complete once its socket is closed (as
    // under Wine), and one that does is not handled.
    if (onMessage) markEnded(reason);
  }
};

std::string SecondsText(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::string text = std::to_string(ms / 1000);
  if (const auto fraction = ms % 1000; fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

Connection::Connection(ConnectionLimits limits) : m_impl(std::make_unique<Impl>(limits)) {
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
  net::post(m_impl->executor,
            [impl = m_impl.get(), parsed = std::move(parsed), timeout, promise = std::move(promise)]() mutable {
              impl->openDone = std::move(promise);
              impl->startOpen(parsed, timeout);
            });
  std::string error = done.get();
  if (!error.empty()) return common::Status::Fail(std::move(error));
  return {};
}

void Connection::Start(MessageHandler onMessage, DrainedHandler onDrained) {
  net::post(m_impl->executor,
            [impl = m_impl.get(), onMessage = std::move(onMessage), onDrained = std::move(onDrained)]() mutable {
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

common::Status Connection::Send(std::string text, WriteDone done) {
  std::uint32_t key = 0;
  if (auto status = NextMaskKey(key); !status.ok()) return status;
  return m_impl->enqueue(WriteQueue::Write{ws::ClientFrame(ws::Opcode::Text, text, key), std::move(done)}, true);
}

void Connection::After(std::chrono::milliseconds delay, std::function<void()> task) {
  net::post(m_impl->executor, [impl = m_impl.get(), delay, task = std::move(task)]() mutable {
    const auto run = [impl, task = std::move(task)] {
      if (impl->closedOnIo || impl->writes.Closed()) return;
      {
        std::lock_guard lock(impl->mutex);
        if (impl->ended) return;
      }
      task();
    };
    if (delay <= std::chrono::milliseconds::zero()) return run();
    auto timer = std::make_shared<Impl::Timer>(impl->executor);
    timer->expires_after(delay);
    timer->async_wait([timer, run = std::move(run)](error_code ec) mutable {
      if (!ec) run();
    });
  });
}

void Connection::Close(std::uint16_t closeCode) {
  const bool again = m_impl->writes.Closed();
  // What waits fails now, here: the I/O thread may be held up (writing states to a Touch Portal
  // that does not read), and the writers are told without waiting for it.
  for (auto& write : m_impl->writes.Close()) {
    if (write.done) write.done(kClosed);
  }
  {
    std::lock_guard lock(m_impl->mutex);
    if (again && m_impl->ended) return;
  }
  net::post(m_impl->executor, [impl = m_impl.get(), closeCode] {
    impl->closeOnIo(kClosed, closeCode);
    impl->markEnded(kClosed);  // also when reading never started
  });
}

}  // namespace sb
