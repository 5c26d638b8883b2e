#include "fakes/fake_touch_portal.hpp"

#include <boost/asio.hpp>
#include <future>

namespace fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct FakeTouchPortal::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<tcp::socket> client;  // used on the io thread only
  std::thread thread;
  std::array<char, 65536> buffer{};
  std::string partial;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;  // everything received
  std::size_t next = 0;            // NextLine's read position
  bool connected = false;
  bool disconnected = false;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      client = std::make_shared<tcp::socket>(std::move(socket));
      partial.clear();
      {
        std::lock_guard lock(mutex);
        connected = true;
        disconnected = false;
      }
      cv.notify_all();
      read(client);
    });
  }

  void read(const std::shared_ptr<tcp::socket>& socket) {
    socket->async_read_some(asio::buffer(buffer), [this, socket](boost::system::error_code ec, std::size_t n) {
      if (ec) {
        if (socket == client) {
          client.reset();
          std::lock_guard lock(mutex);
          connected = false;
          disconnected = true;
        }
        cv.notify_all();
        if (ec != asio::error::operation_aborted) accept();
        return;
      }
      partial.append(buffer.data(), n);
      std::size_t pos;
      bool any = false;
      while ((pos = partial.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex);
        lines.push_back(partial.substr(0, pos));
        partial.erase(0, pos + 1);
        any = true;
      }
      if (any) cv.notify_all();
      read(socket);
    });
  }

  // Run `f` on the io thread and wait for it.
  template <class F>
  void onIo(F f) {
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

FakeTouchPortal::FakeTouchPortal(unsigned short port) : m_impl(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  m_impl->acceptor.open(endpoint.protocol());
  m_impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  m_impl->acceptor.bind(endpoint);
  m_impl->acceptor.listen();
  m_port = m_impl->acceptor.local_endpoint().port();
  m_impl->accept();
  m_impl->thread = std::thread([this] { m_impl->ioc.run(); });
}

FakeTouchPortal::~FakeTouchPortal() {
  m_impl->onIo([this] {
    boost::system::error_code ignored;
    m_impl->acceptor.close(ignored);
    if (m_impl->client) m_impl->client->close(ignored);
  });
  m_impl->ioc.stop();
  m_impl->thread.join();
}

bool FakeTouchPortal::WaitForClient(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_impl->mutex);
  return m_impl->cv.wait_for(lock, timeout, [this] { return m_impl->connected; });
}

bool FakeTouchPortal::WaitForDisconnect(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_impl->mutex);
  return m_impl->cv.wait_for(lock, timeout, [this] { return m_impl->disconnected; });
}

bool FakeTouchPortal::Pair(const std::string& settingsJsonArray, std::int64_t pluginVersion) {
  if (!WaitForLine(R"("type":"pair")")) return false;
  SendLine(R"({"type":"info","sdkVersion":6,"tpVersionString":"4.3","tpVersionCode":403007,"pluginVersion":)" +
           std::to_string(pluginVersion) + R"(,"status":"paired","settings":)" + settingsJsonArray + "}");
  return true;
}

void FakeTouchPortal::SendLine(std::string_view json) {
  std::string line(json);
  line += '\n';
  SendRaw(line);
}

void FakeTouchPortal::SendRaw(std::string_view bytes) {
  std::string copy(bytes);
  m_impl->onIo([&] {
    if (!m_impl->client) return;
    boost::system::error_code ignored;
    asio::write(*m_impl->client, asio::buffer(copy), ignored);
  });
}

std::optional<std::string> FakeTouchPortal::NextLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_impl->mutex);
  if (!m_impl->cv.wait_for(lock, timeout, [this] { return m_impl->next < m_impl->lines.size(); })) {
    return std::nullopt;
  }
  return m_impl->lines[m_impl->next++];
}

std::optional<std::string> FakeTouchPortal::WaitForLine(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = NextLine(left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::vector<std::string> FakeTouchPortal::Lines() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->lines;
}

void FakeTouchPortal::CloseClient() {
  m_impl->onIo([this] {
    if (!m_impl->client) return;
    boost::system::error_code ignored;
    m_impl->client->shutdown(tcp::socket::shutdown_both, ignored);
  });
}

}  // namespace fakes
