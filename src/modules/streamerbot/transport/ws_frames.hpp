#pragma once
// The client side of WebSocket framing (RFC 6455) after the opening handshake: reading the
// server's frames straight out of the connection's read buffer, and building our own (masked)
// frames. No extension is ever negotiated, so every RSV bit must be zero.
//
// Reading works on whatever bytes have arrived: a message that came whole in one frame is handed
// on where it lies in the buffer, without a copy; only a fragmented one is gathered.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace sb::ws {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The close codes that name the errors the reader finds (RFC 6455 Section 7.4.1).
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidData = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

class FrameReader {
 public:
  enum class Kind {
    NeedMore,  // no whole frame yet: `needed` is the size of the frame begun, when known
    Message,   // a whole text or binary message
    Control,   // a close, ping or pong frame
    Error,     // the peer broke the protocol: `error` says how; the connection must end
  };
  struct Step {
    Kind kind = Kind::NeedMore;
    Opcode opcode = Opcode::Continuation;  // Text/Binary for a message, the frame's for a control
    // Valid until the next call: it lies in the bytes passed in, or in the reader's own buffer for
    // a message that came in fragments.
    std::string_view payload;
    std::size_t consumed = 0;  // bytes of the input used up, whatever the kind
    std::size_t needed = 0;    // NeedMore: bytes the unconsumed rest must reach (0: unknown yet)
    std::string_view error;
    // Error: the close code that names it (RFC 6455 Section 7.4.1): 1002 a protocol error, 1007 a
    // text that is not UTF-8, 1009 a message over the size limit.
    std::uint16_t closeCode = 0;
  };

  // Messages larger than `maxMessage` bytes are an error.
  explicit FrameReader(std::size_t maxMessage) : m_maxMessage(maxMessage) {}

  // Reads the next message or control frame from `bytes`, the input not consumed so far.
  Step Next(const char* bytes, std::size_t size);

 private:
  std::size_t m_maxMessage;
  std::string m_fragments;                           // the message being gathered from fragments
  common::utf8::Validator m_fragmentsUtf8;           // a text message's fragments so far
  Opcode m_fragmentedOpcode = Opcode::Continuation;  // Continuation: no message being gathered
};

// One final frame from the client: header, the masking key, the payload masked with it.
std::string ClientFrame(Opcode opcode, std::string_view payload, std::uint32_t maskKey);

}  // namespace sb::ws
