#pragma once
// RFC 6455 framing, done by hand: the Streamer.bot stand-in speaks it after the opening handshake,
// and the benchmark pre-encodes its event frames with it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace peers {

enum Opcode : std::uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

std::size_t FrameHeaderSize(std::size_t payload, bool masked);
// One frame from the server (unmasked); `fin` false leaves the message open for continuations.
std::string ServerFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);
// One final frame from a client (masked with `key`).
std::string ClientFrame(std::uint8_t opcode, std::string_view payload, std::uint32_t key);

// Splits a byte stream into messages; fragmented messages are reassembled and masks removed.
class FrameParser {
 public:
  // Called with each data message (opcode kText or kBinary) and each control frame.
  using Handler = std::function<void(std::uint8_t opcode, std::string_view payload)>;
  // False on a protocol error (`Error()` says which).
  bool Feed(const char* data, std::size_t size, const Handler& handler);
  const std::string& Error() const { return m_error; }

 private:
  std::string m_buffer;
  std::size_t m_pos = 0;
  std::string m_message;
  std::uint8_t m_messageOpcode = 0;
  std::string m_error;
};

}  // namespace peers
