// RFC 6455 framing: see the header.

#include "peers/framing.hpp"

namespace peers {

// Encodes WebSocket frames and decodes a byte stream back into messages. ServerFrame and
// ClientFrame both put a header from FrameHeader before the payload; FrameHeaderSize predicts that
// header's length from the same cut-offs, so the two must change together. FrameParser::Feed goes
// the other way, keeping incomplete bytes in m_buffer and unfinished messages in m_message between
// calls. After a protocol error it refuses all further input.
std::size_t FrameHeaderSize(std::size_t payload, bool masked) {
  const std::size_t base = payload < 126 ? 2 : payload < 65536 ? 4 : 10;
  return base + (masked ? 4 : 0);
}

namespace {

// The 7-bit length holds sizes up to 125; 126 and 127 announce a 2-byte or 8-byte big-endian
// length instead. A size of 300 gives 126, 0x01, 0x2c.
std::string FrameHeader(std::uint8_t opcode, std::size_t size, bool masked, bool fin) {
  std::string h;
  h += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  if (size < 126) {
    h += static_cast<char>(maskBit | size);
  } else if (size < 65536) {
    h += static_cast<char>(maskBit | 126);
    h += static_cast<char>((size >> 8) & 0xff);
    h += static_cast<char>(size & 0xff);
  } else {
    h += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xff);
  }
  return h;
}

}  // namespace

std::string ServerFrame(std::uint8_t opcode, std::string_view payload, bool fin) {
  std::string f = FrameHeader(opcode, payload.size(), false, fin);
  f.append(payload);
  return f;
}

std::string ClientFrame(std::uint8_t opcode, std::string_view payload, std::uint32_t key) {
  std::string f = FrameHeader(opcode, payload.size(), true, true);
  char k[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
               static_cast<char>(key)};
  f.append(k, 4);
  const std::size_t start = f.size();
  f.append(payload);
  // The mask restarts at its first byte for each payload, so the index counts from `start`, not
  // from the frame's beginning.
  for (std::size_t i = 0; i < payload.size(); ++i) f[start + i] = static_cast<char>(f[start + i] ^ k[i % 4]);
  return f;
}

// The views passed to `handler` point into m_buffer or m_message, so they hold only during the
// call, and the handler must not feed this same parser.
bool FrameParser::Feed(const char* data, std::size_t size, const Handler& handler) {
  if (!m_error.empty()) return false;
  // Whole frames straight from `data` when nothing is buffered; the rest is kept.
  m_buffer.append(data, size);
  for (;;) {
    const std::size_t avail = m_buffer.size() - m_pos;
    const auto* p = reinterpret_cast<const unsigned char*>(m_buffer.data() + m_pos);
    if (avail < 2) break;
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
    if (len > (1ull << 31)) {
      m_error = "frame longer than 2 GiB";
      return false;
    }
    const std::size_t maskAt = head;
    if (masked) head += 4;
    // Nothing is unmasked or consumed until the whole frame is here; otherwise the next call would
    // unmask the same bytes twice.
    if (avail < head + len) break;
    char* payload = m_buffer.data() + m_pos + head;
    if (masked) {
      const unsigned char* k = p + maskAt;
      for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ k[i % 4]);
    }
    const std::string_view body(payload, static_cast<std::size_t>(len));
    m_pos += head + static_cast<std::size_t>(len);
    // Control frames may arrive between fragments, so they are passed on without touching the open
    // message.
    if (opcode >= kClose) {
      handler(opcode, body);
    } else if (opcode == kCont) {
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
      if (m_messageOpcode != 0) {
        m_error = "new message inside a fragmented one";
        return false;
      }
      // A nonzero m_messageOpcode marks a message as open. Text "He" without fin, then a final
      // continuation "llo", reaches the handler once as kText "Hello".
      m_messageOpcode = opcode;
      m_message.assign(body);
    }
  }
  if (m_pos == m_buffer.size()) {
    m_buffer.clear();
    // Consumed bytes are dropped only past 1 MiB, which avoids moving the remainder after every
    // call.
    m_pos = 0;
  } else if (m_pos > (1u << 20)) {
    m_buffer.erase(0, m_pos);
    m_pos = 0;
  }
  return true;
}

}  // namespace peers
