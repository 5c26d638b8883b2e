// Plain loopback sockets and the client side of the opening handshake: see the header.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>

#include "peers/sockets.hpp"

namespace peers {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

void Fd::Reset() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

namespace {

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

}  // namespace

Fd ConnectLoopback(std::uint16_t port, Millis timeout) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return {};
  sockaddr_in addr = Loopback(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd p{fd.Get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return {};
  }
  SetNoDelay(fd.Get());
  return fd;
}

long ReadSome(int fd, char* buffer, std::size_t size, int timeoutMs) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) return static_cast<long>(n);
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (timeoutMs == 0) return 0;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r == 0) return 0;
    if (r < 0 && errno != EINTR) return -1;
    timeoutMs = 0;  // read what arrived; a second empty poll means a timeout
    const ssize_t m = ::read(fd, buffer, size);
    if (m > 0) return static_cast<long>(m);
    if (m == 0) return -1;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
  }
}

bool WriteAll(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int left = RemainingMs(deadline);
    if (left == 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, std::min(left, 100)) < 0 && errno != EINTR) return false;
    if (p.revents & (POLLERR | POLLHUP)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- opening handshake

// Feed `parser` from `fd` until its header is complete; what was read past the header goes to
// `leftover`. `what` names the message in the error.
template <class Parser>
bool ReadHeader(int fd, Parser& parser, Clock::time_point deadline, const char* what, std::string& leftover,
                std::string& error) {
  std::string in;
  std::size_t used = 0;
  char chunk[4096];
  while (!parser.is_header_done()) {
    beast::error_code ec;
    if (used < in.size()) {
      used += parser.put(net::buffer(in.data() + used, in.size() - used), ec);
      if (ec == http::error::need_more) ec = {};
      if (ec) {
        error = std::string("bad handshake ") + what + ": " + ec.message();
        return false;
      }
      if (parser.is_header_done()) break;
    }
    const int left = RemainingMs(deadline);
    if (left == 0) {
      error = std::string("no handshake ") + what + " in time";
      return false;
    }
    const long n = ReadSome(fd, chunk, sizeof chunk, std::min(left, 100));
    if (n < 0) {
      error = "connection closed during the handshake";
      return false;
    }
    in.append(chunk, static_cast<std::size_t>(n));
  }
  leftover = in.substr(used);
  return true;
}

bool ClientHandshake(int fd, std::uint16_t port, Clock::time_point deadline, std::string& leftover,
                     std::string& error) {
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!WriteAll(fd, request, deadline)) {
    error = "cannot send the handshake request";
    return false;
  }
  http::response_parser<http::empty_body> parser;
  parser.eager(false);
  parser.skip(true);  // a 101 answer has no body
  if (!ReadHeader(fd, parser, deadline, "answer", leftover, error)) return false;
  if (parser.get().result() != http::status::switching_protocols) {
    error = "handshake answered " + std::to_string(parser.get().result_int());
    return false;
  }
  return true;
}

}  // namespace peers
