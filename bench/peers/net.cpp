// Sockets, RFC 6455 framing and the opening handshake (Beast) for the stand-ins.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "peers/peers.hpp"

namespace bench {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;

void Fd::Reset() {
  // Descriptor 0 is a valid one, so the test is for negative values rather than for zero.
  if (m_fd >= 0) ::close(m_fd);
  // Marking the object empty makes a second Reset(), or the destructor after it, a no-op;
  // otherwise it could close a number the kernel has since handed to another socket.
  m_fd = -1;
}

void SetNonBlocking(int fd) {
  // Read the current flags first, because F_SETFL replaces the whole set and would clear the
  // others.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void SetLingerZero(int fd) {
  linger l{};
  // Linger switched on with zero seconds makes close() discard unsent data as well as reset the
  // connection.
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

namespace {

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address both go into the structure in network byte order.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int RemainingMs(Clock::time_point deadline) {
  // Rounds down to whole milliseconds, so with 0.9 ms left this already returns 0 and callers
  // treat the deadline as passed. The upper cap keeps the cast to int in range for far deadlines.
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

}  // namespace

Fd ListenLoopback(std::uint16_t port, std::uint16_t* bound) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Allows binding a fixed port again while connections of an earlier listener are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(port);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  }
  if (::listen(fd.Get(), 64) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  // Ask the kernel for the address actually bound: with port 0 the real number is known only after
  // bind().
  socklen_t len = sizeof addr;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  if (bound) *bound = ntohs(addr.sin_port);
  // AcceptFor depends on this: on a blocking listener accept4 would sit past its deadline.
  SetNonBlocking(fd.Get());
  return fd;
}

Fd AcceptFor(int listenFd, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Accept is tried before the deadline is looked at, so a zero timeout still picks up a
    // connection that is already queued. Accepted sockets do not inherit O_NONBLOCK from the
    // listener on Linux, hence the flags here.
    Fd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.Valid()) {
      SetNoDelay(fd.Get());
      return fd;
    }
    // These errors mean nothing is ready yet, a signal came, or a queued client gave up; all are
    // worth another try. Others end the wait with an invalid Fd.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) return {};
    pollfd p{listenFd, POLLIN, 0};
    const int left = RemainingMs(deadline);
    if (left == 0) return {};
    ::poll(&p, 1, std::min(left, 100));
  }
}

Fd ConnectLoopback(std::uint16_t port, Millis timeout) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return {};
  sockaddr_in addr = Loopback(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes in the background; an
    // immediate success skips this block.
    if (errno != EINPROGRESS) return {};
    pollfd p{fd.Get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    // Becoming writable only says the attempt has ended. SO_ERROR tells whether it succeeded, for
    // example 0 or ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return {};
  }
  SetNoDelay(fd.Get());
  return fd;
}

// Reads first and polls only when the socket is empty, so ready data costs one system call. `size`
// must not be 0, since read() would then return 0 and be taken for a close.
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
    // A poll cut short by a signal falls through to the last read and may give 0 before the time
    // is up, so callers that need the full wait loop on their own deadline, as ReadHeader does.
    if (r < 0 && errno != EINTR) return -1;
    timeoutMs = 0;  // read what arrived; a second empty poll means a timeout
    const ssize_t m = ::read(fd, buffer, size);
    if (m > 0) return static_cast<long>(m);
    if (m == 0) return -1;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
  }
}

// The deadline is checked only when the socket takes no more, so data that fits is sent even after
// it has passed. After false, part of the data may already be out, and the stream cannot be
// resumed from the start of the buffer.
bool WriteAll(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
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

// ---------------------------------------------------------------- framing

std::size_t FrameHeaderSize(std::size_t payload, bool masked) {
  // The same limits as FrameHeader: 125 bytes need 2 header bytes, 126 need 4, 65536 need 10. The
  // mask key adds 4, so a masked payload of 200 bytes has an 8-byte header.
  const std::size_t base = payload < 126 ? 2 : payload < 65536 ? 4 : 10;
  return base + (masked ? 4 : 0);
}

namespace {

// Sets the mask bit but does not write the key; ClientFrame appends that right after. A size of
// 300 gives the length bytes 126, 0x01, 0x2c.
std::string FrameHeader(std::uint8_t opcode, std::size_t size, bool masked) {
  std::string h;
  // 0x80 is the FIN bit, so a text frame starts with 0x81.
  h += static_cast<char>(0x80 | opcode);
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  if (size < 126) {
    h += static_cast<char>(maskBit | size);
  } else if (size < 65536) {
    h += static_cast<char>(maskBit | 126);
    h += static_cast<char>((size >> 8) & 0xff);
    h += static_cast<char>(size & 0xff);
  } else {
    h += static_cast<char>(maskBit | 127);
    // Highest byte first. The cast to 64 bits keeps shifts up to 56 defined where size_t is
    // narrower.
    for (int i = 7; i >= 0; --i) h += static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xff);
  }
  return h;
}

}  // namespace

std::string ServerFrame(std::uint8_t opcode, std::string_view payload) {
  std::string f = FrameHeader(opcode, payload.size(), false);
  f.append(payload);
  return f;
}

std::string ClientFrame(std::uint8_t opcode, std::string_view payload, std::uint32_t key) {
  std::string f = FrameHeader(opcode, payload.size(), true);
  // The key is sent high byte first: 0x01020304 goes out as 01 02 03 04.
  char k[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
               static_cast<char>(key)};
  f.append(k, 4);
  const std::size_t start = f.size();
  f.append(payload);
  // The key index counts from the payload's first byte, not the frame's, so payload byte 5 is
  // XORed with k[1].
  for (std::size_t i = 0; i < payload.size(); ++i) f[start + i] = static_cast<char>(f[start + i] ^ k[i % 4]);
  return f;
}

bool FrameParser::Feed(const char* data, std::size_t size, const Handler& handler) {
  // An error is final: the position of the next frame is no longer known, so later calls fail too.
  if (!m_error.empty()) return false;
  // Whole frames straight from `data` when nothing is buffered; the rest is kept.
  m_buffer.append(data, size);
  for (;;) {
    // m_pos moves only past whole frames. Each `break` below leaves it at the start of an
    // incomplete frame, whose header is parsed afresh on the next call.
    const std::size_t avail = m_buffer.size() - m_pos;
    const auto* p = reinterpret_cast<const unsigned char*>(m_buffer.data() + m_pos);
    if (avail < 2) break;
    // Example: 81 02 68 69 is a final text frame with len 2 and head 2; its body is "hi" and m_pos
    // advances by 4.
    const bool fin = p[0] & 0x80;
    const std::uint8_t opcode = p[0] & 0x0f;
    const bool masked = p[1] & 0x80;
    std::uint64_t len = p[1] & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (avail < 4) break;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (avail < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      head = 10;
    }
    // Checked before waiting for the payload, so an oversized length fails at once instead of
    // filling the buffer, and head + len cannot wrap.
    if (len > (1ull << 31)) {
      m_error = "frame longer than 2 GiB";
      return false;
    }
    const std::size_t maskAt = head;
    if (masked) head += 4;
    if (avail < head + len) break;
    char* payload = m_buffer.data() + m_pos + head;
    // Unmasking changes the buffer in place, so it must come after the completeness check; doing
    // it on a partial frame would XOR the same bytes twice.
    if (masked) {
      const unsigned char* k = p + maskAt;
      for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ k[i % 4]);
    }
    // The view points into m_buffer and is good only during the handler call. The handler must
    // copy what it keeps and must not call Feed on this parser.
    const std::string_view body(payload, static_cast<std::size_t>(len));
    m_pos += head + static_cast<std::size_t>(len);
    // Control frames may arrive between the fragments of a message, so they are delivered at once
    // and leave m_message alone.
    if (opcode >= kClose) {
      handler(opcode, body);
    } else if (opcode == kCont) {
      // Zero means no fragmented message is open; this works because kCont itself is never stored
      // as the message opcode.
      if (m_messageOpcode == 0) {
        m_error = "continuation frame without a first frame";
        return false;
      }
      m_message.append(body);
      if (fin) {
        handler(m_messageOpcode, m_message);
        m_message.clear();
        m_messageOpcode = 0;
      }
    } else if (fin && m_messageOpcode == 0) {
      handler(opcode, body);
    } else {
      // Reached by a first fragment without FIN, or by any data frame while a message is open; the
      // latter is an error.
      if (m_messageOpcode != 0) {
        m_error = "new message inside a fragmented one";
        return false;
      }
      m_messageOpcode = opcode;
      m_message.assign(body);
    }
  }
  // When all is consumed the buffer is simply emptied. Otherwise the used prefix is dropped only
  // once it exceeds 1 MiB, so the remaining tail is not moved on every call.
  if (m_pos == m_buffer.size()) {
    m_buffer.clear();
    m_pos = 0;
  } else if (m_pos > (1u << 20)) {
    m_buffer.erase(0, m_pos);
    m_pos = 0;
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
      // The parser may consume only part of the input. `used` marks that point, and the unconsumed
      // rest is offered again together with newly read bytes.
      used += parser.put(net::buffer(in.data() + used, in.size() - used), ec);
      // need_more just means the header is still incomplete.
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
    // A timed-out read gives n = 0 and appends nothing; the loop then checks the deadline again.
    in.append(chunk, static_cast<std::size_t>(n));
  }
  // With a 150-byte header and 160 bytes read, the last 10 go to the caller, who must parse them
  // before reading the socket again.
  leftover = in.substr(used);
  return true;
}

bool ServerHandshake(int fd, Clock::time_point deadline, std::string& leftover, std::string& error) {
  http::request_parser<http::empty_body> parser;
  // Makes the parser stop at the end of the header, so frames sent right behind it stay unconsumed
  // for `leftover`.
  parser.eager(false);
  if (!ReadHeader(fd, parser, deadline, "request", leftover, error)) return false;
  auto request = parser.release();
  // Beast answers (and checks) the upgrade request on a socket that borrows the descriptor.
  net::io_context ioc;
  websocket::stream<net::ip::tcp::socket> ws(ioc);
  beast::error_code ec;
  ws.next_layer().assign(net::ip::tcp::v4(), fd, ec);
  // This overload takes the request already parsed, so Beast only checks it and writes the answer.
  if (!ec) ws.accept(request, ec);
  // Must run before `ws` is destroyed, as the socket's destructor would close the descriptor.
  ws.next_layer().release();  // the descriptor stays ours
  if (ec) {
    error = "handshake: " + ec.message();
    return false;
  }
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
  // `leftover` is already filled here, even when the status is refused. A 404, for instance,
  // yields "handshake answered 404".
  if (parser.get().result() != http::status::switching_protocols) {
    error = "handshake answered " + std::to_string(parser.get().result_int());
    return false;
  }
  return true;
}

}  // namespace bench
