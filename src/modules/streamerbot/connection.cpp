// The one translation unit of the bridge that includes Beast.

#include "modules/streamerbot/connection.hpp"
#include "modules/streamerbot/ws_url.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace sb {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

namespace {

constexpr const char* kClosed = "connection closed";

}  // namespace

struct Connection::Impl {
  // Declared first so that it is destroyed last, after every I/O object that uses it.
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  net::strand<net::io_context::executor_type> strand{net::make_strand(ioc)};
  tcp::resolver resolver{strand};
  websocket::stream<beast::tcp_stream> ws{strand};
  net::steady_timer deadline{strand};
  beast::flat_buffer buffer;
  std::thread thread;

  // Open: set once by the strand when the attempt ends.
  std::optional<std::promise<std::string>> openDone;
  std::string hostHeader;
  std::string target;

  // Writes, strand only: the front entry is in flight while `writing`.
  struct PendingWrite {
    std::string text;
    std::promise<std::string> done;  // empty text on success, else the failure
  };
  std::deque<std::shared_ptr<PendingWrite>> writes;
  bool writing = false;
  bool closedOnStrand = false;

  // Inbound queue, shared with the reader thread.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> inbox;
  std::optional<std::string> readFailure;
  bool closed = false;

  // ---- Open, one step per function ----

  void startOpen(const WsUrl& url, std::chrono::milliseconds timeout) {
    if (closedOnStrand) return finishOpen(kClosed);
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
    // Perform the websocket handshake
    ws.async_handshake(hostHeader, target, [this](error_code ec2) { onHandshake(ec2); });
  }

  void onHandshake(error_code ec) {
    if (ec) return finishOpen("handshake: " + ec.message());
    if (!openDone) return;
    // A peer that sends a close frame but keeps the TCP connection open must not stall us.
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = std::chrono::seconds(10);
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);
    finishOpen("");
    readNext();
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

  // ---- Reading ----

  void readNext() {
    ws.async_read(buffer, [this](error_code ec, std::size_t) {
      {
        std::lock_guard lock(mutex);
        if (ec) {
          readFailure = ec.message();
        } else {
          inbox.push_back(beast::buffers_to_string(buffer.data()));
        }
      }
      cv.notify_all();
      if (ec) return;
      buffer.consume(buffer.size());
      readNext();
    });
  }

  // ---- Writing ----

  void queueWrite(std::shared_ptr<PendingWrite> write) {
    if (closedOnStrand) {
      write->done.set_value(kClosed);
      return;
    }
    writes.push_back(std::move(write));
    if (!writing) writeNext();
  }

  void writeNext() {
    writing = true;
    ws.text(true);
    ws.async_write(net::buffer(writes.front()->text), [this](error_code ec, std::size_t) {
      writes.front()->done.set_value(ec ? ec.message() : std::string());
      writes.pop_front();
      writing = false;
      if (!writes.empty()) writeNext();
    });
  }

  // ---- Closing ----

  void closeOnStrand() {
    closedOnStrand = true;
    finishOpen(kClosed);
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    // The write in flight completes through its own handler, with the failure.
    const std::size_t inFlight = writing ? 1 : 0;
    while (writes.size() > inFlight) {
      writes.back()->done.set_value(kClosed);
      writes.pop_back();
    }
  }
};

Connection::Connection() : m_impl(std::make_unique<Impl>()) {
  Impl* impl = m_impl.get();
  impl->thread = std::thread([impl] { impl->ioc.run(); });
}

Connection::~Connection() {
  Close();
  // Nobody waits for a result any more: once the socket is closed, stop without running what
  // is left (a stream timer could otherwise keep the thread for seconds).
  net::post(m_impl->strand, [impl = m_impl.get()] { impl->ioc.stop(); });
  m_impl->thread.join();
}

common::Status Connection::Open(std::string_view url, std::chrono::milliseconds timeout) {
  WsUrl parsed;
  if (auto status = ParseWsUrl(url, parsed); !status.ok()) return status;
  std::promise<std::string> promise;
  auto done = promise.get_future();
  net::post(m_impl->strand, [impl = m_impl.get(), parsed = std::move(parsed), timeout,
                             promise = std::move(promise)]() mutable {
    impl->openDone = std::move(promise);
    impl->startOpen(parsed, timeout);
  });
  std::string error = done.get();
  if (!error.empty()) return common::Status::Fail(std::move(error));
  return {};
}

common::Status Connection::Read(std::string& message) {
  Impl& impl = *m_impl;
  std::unique_lock lock(impl.mutex);
  impl.cv.wait(lock, [&] { return impl.closed || !impl.inbox.empty() || impl.readFailure; });
  if (impl.closed) return common::Status::Fail(kClosed);
  if (!impl.inbox.empty()) {
    message = std::move(impl.inbox.front());
    impl.inbox.pop_front();
    return {};
  }
  return common::Status::Fail(*impl.readFailure);
}

common::Status Connection::Write(std::string text) {
  {
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->closed) return common::Status::Fail(kClosed);
  }
  auto write = std::make_shared<Impl::PendingWrite>();
  write->text = std::move(text);
  auto done = write->done.get_future();
  net::post(m_impl->strand, [impl = m_impl.get(), write] { impl->queueWrite(write); });
  std::string error = done.get();
  if (!error.empty()) return common::Status::Fail(std::move(error));
  return {};
}

void Connection::Close() {
  {
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->closed) return;
    m_impl->closed = true;
  }
  m_impl->cv.notify_all();
  net::post(m_impl->strand, [impl = m_impl.get()] { impl->closeOnStrand(); });
}

}  // namespace sb
