// A local HTTPS server on loopback for the update-check tests, with a test certificate authority.

#include "update/local_https_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <mutex>
#include <thread>

namespace updatetest {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

std::string CaFile() { return BRINDLE_TEST_CERT_DIR "/ca.pem"; }

namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

asio::awaitable<void> waitForever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(use_awaitable);
}

}  // namespace

struct LocalHttpsServer::Impl {
  Handler handler;
  bool tls = true;
  // Declared before the io_context: connections still pending when it is destroyed use it.
  ssl::context context{ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  unsigned short port = 0;
  std::thread thread;

  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
      asio::co_spawn(io, serve(std::move(socket)), [](std::exception_ptr) {});
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    if (!tls) {
      co_await waitForever();
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), context);
    co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);

    // Read the request head
    std::string head;
    const std::size_t end =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", use_awaitable);
    head.resize(end);
    {
      std::lock_guard lock(mutex);
      requests.push_back(head);
    }
    const std::size_t first = head.find(' ');
    const std::size_t second = head.find(' ', first + 1);
    const Reply reply = handler(head.substr(first + 1, second - first - 1));

    if (reply.kind == Reply::Kind::Silent) {
      co_await waitForever();
      co_return;
    }

    // Answer
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    const std::size_t length = reply.kind == Reply::Kind::Trickle ? 1'000'000 : reply.body.size();
    out += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    if (reply.kind == Reply::Kind::Answer) out += reply.body;
    co_await asio::async_write(stream, asio::buffer(out), use_awaitable);

    if (reply.kind == Reply::Kind::Trickle) {
      asio::steady_timer timer(io);
      for (;;) {
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(use_awaitable);
        co_await asio::async_write(stream, asio::buffer("x", 1), use_awaitable);
      }
    }

    // Send close_notify; the client may already be gone.
    boost::system::error_code ignored;
    co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ignored));
  }
};

LocalHttpsServer::LocalHttpsServer(Handler handler, unsigned short port, bool tls) : m_impl(std::make_unique<Impl>()) {
  m_impl->handler = std::move(handler);
  m_impl->tls = tls;
  m_impl->context.use_certificate_chain_file(BRINDLE_TEST_CERT_DIR "/server.pem");
  m_impl->context.use_private_key_file(BRINDLE_TEST_CERT_DIR "/server.key", ssl::context::pem);

  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  m_impl->acceptor.open(endpoint.protocol());
  m_impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  m_impl->acceptor.bind(endpoint);
  m_impl->acceptor.listen();
  m_impl->port = m_impl->acceptor.local_endpoint().port();
  asio::co_spawn(m_impl->io, m_impl->accept(), [](std::exception_ptr) {});
  m_impl->thread = std::thread([this] { m_impl->io.run(); });
}

LocalHttpsServer::~LocalHttpsServer() {
  m_impl->io.stop();
  m_impl->thread.join();
}

unsigned short LocalHttpsServer::Port() const { return m_impl->port; }

std::string LocalHttpsServer::Url(std::string_view path) const {
  return "https://localhost:" + std::to_string(Port()) + std::string(path);
}

std::vector<std::string> LocalHttpsServer::Requests() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->requests;
}

}  // namespace updatetest
