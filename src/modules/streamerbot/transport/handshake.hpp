#pragma once
// The opening handshake's tap: Beast does the opening handshake (RFC 6455 Section 4), and this
// layer under Beast's stream keeps a copy of every byte the handshake reads, so that what the
// server sent right behind its answer (often its first message) is not lost in Beast's own
// buffer. Included by connection.cpp only, the one translation unit of the bridge with Beast.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <algorithm>
#include <string>
#include <utility>

namespace sb::detail {

namespace net = boost::asio;
using error_code = boost::system::error_code;

// A stream layer that passes everything on and keeps a copy of what it reads.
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
          m_next.async_read_some(into, [this, into, handler = std::move(handler)](error_code ec,
                                                                                  std::size_t n) mutable {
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
void teardown(boost::beast::role_type role, HandshakeTap<Next>& stream, error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, HandshakeTap<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace sb::detail
