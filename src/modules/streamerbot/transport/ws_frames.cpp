// The client side of WebSocket framing (RFC 6455): see the header.

#include "modules/streamerbot/transport/ws_frames.hpp"

#include <cstring>

#include "common/utf8.hpp"

namespace sb::ws {

namespace {

// Turns received bytes into whole messages or control frames, and builds masked frames to send.
// Next walks the frames in the input, checking each header before it waits for the payload, and
// returns at the first message, control frame, error or shortage of bytes. The caller drops the
// consumed bytes and calls again with the rest. Between calls the reader keeps only the fragments
// gathered so far, their opcode and the state of their UTF-8 check, so frames must be fed in order
// to one reader.
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kKeptFragmentBytes = 256 * 1024;

// Control opcodes are those with the top bit of the four-bit field set.
bool IsControl(Opcode opcode) { return static_cast<std::uint8_t>(opcode) >= 8; }

bool IsKnown(std::uint8_t opcode) { return opcode <= 2 || (opcode >= 8 && opcode <= 10); }

// The close codes a peer may send (RFC 6455 Section 7.4).
bool IsValidCloseCode(unsigned code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

FrameReader::Step FrameReader::Next(const char* bytes, std::size_t size) {
  Step step;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  // A large gathered message gives its memory back once it has been handed on.
  if (m_fragmentedOpcode == Opcode::Continuation && m_fragments.capacity() > kKeptFragmentBytes) {
    std::string().swap(m_fragments);
  }
  const auto fail = [&step](std::string_view why, std::uint16_t code = kCloseProtocolError) {
    step.kind = Kind::Error;
    step.error = why;
    step.closeCode = code;
    return step;
  };
  for (;;) {
    const std::size_t left = size - step.consumed;
    const unsigned char* p = in + step.consumed;
    // Too short for even the basic header: needed stays 0. Consumed may already count fragments
    // taken earlier in this call; they are stored, so the caller must not pass them again.
    if (left < 2) return step;
    const bool fin = (p[0] & 0x80) != 0;
    if ((p[0] & 0x70) != 0) return fail("a frame with RSV bits set");
    const std::uint8_t rawOpcode = p[0] & 0x0F;
    if (!IsKnown(rawOpcode)) return fail("a frame with an unknown opcode");
    const auto opcode = static_cast<Opcode>(rawOpcode);
    if ((p[1] & 0x80) != 0) return fail("a masked frame from the server");
    std::uint64_t length = p[1] & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      header = 4;
      if (left < header) return step;
      // Big-endian: the bytes 126, 0, 200 give a length of 200 behind a 4-byte header, so needed
      // becomes 204 if the frame is incomplete.
      length = (std::uint64_t{p[2]} << 8) | p[3];
      if (length < 126) return fail("a frame length not in its shortest form");
    } else if (length == 127) {
      header = 10;
      if (left < header) return step;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
      if (length >> 63) return fail("a frame length with its top bit set");
      if (length <= 0xFFFF) return fail("a frame length not in its shortest form");
    }
    if (IsControl(opcode)) {
      if (!fin) return fail("a fragmented control frame");
      if (length > kMaxControlPayload) return fail("a control frame longer than 125 bytes");
    } else if (opcode == Opcode::Continuation) {
      // Continuation in m_fragmentedOpcode means that nothing is being gathered, so there is no
      // message to continue.
      if (m_fragmentedOpcode == Opcode::Continuation) return fail("a continuation frame outside a message");
    } else if (m_fragmentedOpcode != Opcode::Continuation) {
      return fail("a new message inside a fragmented one");
    }
    const std::size_t gathered = opcode == Opcode::Continuation ? m_fragments.size() : 0;
    // Testing length alone first keeps the sum from wrapping around for a huge 64-bit length. It
    // also refuses an oversized message from its header, before the payload is buffered.
    if (length > m_maxMessage || gathered + length > m_maxMessage) {
      return fail("a message over the size limit", kCloseTooBig);
    }
    const std::size_t frameSize = header + static_cast<std::size_t>(length);
    if (left < frameSize) {
      step.needed = frameSize;
      return step;
    }
    const std::string_view payload(bytes + step.consumed + header, static_cast<std::size_t>(length));
    step.consumed += frameSize;

    // A control frame may arrive between two fragments. It is returned without touching the
    // gathering state, so the message resumes on a later call.
    if (IsControl(opcode)) {
      if (opcode == Opcode::Close && !payload.empty()) {
        // A close body is either empty or starts with a two-byte code; the optional reason
        // follows.
        if (payload.size() < 2) return fail("a close frame with a one-byte body");
        const unsigned code =
            (unsigned{static_cast<unsigned char>(payload[0])} << 8) | static_cast<unsigned char>(payload[1]);
        if (!IsValidCloseCode(code)) return fail("a close frame with an invalid code");
        if (!common::utf8::IsValid(payload.substr(2)))
          return fail("a close reason that is not UTF-8", kCloseInvalidData);
      }
      step.kind = Kind::Control;
      step.opcode = opcode;
      step.payload = payload;
      return step;
    }
    if (opcode != Opcode::Continuation && fin) {
      // The common case: a whole message in one frame, handed on where it lies.
      if (opcode == Opcode::Text && !common::utf8::IsValid(payload)) {
        return fail("a text message that is not UTF-8", kCloseInvalidData);
      }
      step.kind = Kind::Message;
      step.opcode = opcode;
      step.payload = payload;
      return step;
    }
    if (opcode != Opcode::Continuation) {
      m_fragmentedOpcode = opcode;
      m_fragments.clear();
      m_fragmentsUtf8.Reset();
    }
    // A text message is checked as its fragments arrive: the first one that cannot continue
    // well-formed UTF-8 ends it (a sequence may be split between fragments).
    if (m_fragmentedOpcode == Opcode::Text && !m_fragmentsUtf8.Feed(payload)) {
      return fail("a text message that is not UTF-8");
    }
    m_fragments.append(payload);
    // Go on with the next frame in the same input, as consumed has already moved past this one.
    if (!fin) continue;
    step.opcode = m_fragmentedOpcode;
    // Only the opcode is reset; the text stays in m_fragments because the returned payload points
    // there.
    m_fragmentedOpcode = Opcode::Continuation;
    if (step.opcode == Opcode::Text && !m_fragmentsUtf8.Complete()) {
      return fail("a text message that is not UTF-8", kCloseInvalidData);
    }
    step.kind = Kind::Message;
    step.payload = m_fragments;
    return step;
  }
}

std::string ClientFrame(Opcode opcode, std::string_view payload, std::uint32_t maskKey) {
  std::string frame;
  const std::size_t length = payload.size();
  // The shortest length form that fits: 125 bytes take a 2-byte header, 126 take 4 and 65536 take
  // 10.
  const std::size_t header = length < 126 ? 2 : length <= 0xFFFF ? 4 : 10;
  frame.resize(header + 4 + length);
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  out[0] = static_cast<unsigned char>(0x80 | static_cast<std::uint8_t>(opcode));
  if (header == 2) {
    out[1] = static_cast<unsigned char>(0x80 | length);
  } else if (header == 4) {
    out[1] = 0x80 | 126;
    out[2] = static_cast<unsigned char>(length >> 8);
    out[3] = static_cast<unsigned char>(length);
  } else {
    out[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(std::uint64_t{length} >> (56 - 8 * i));
  }
  unsigned char mask[4] = {static_cast<unsigned char>(maskKey >> 24), static_cast<unsigned char>(maskKey >> 16),
                           static_cast<unsigned char>(maskKey >> 8), static_cast<unsigned char>(maskKey)};
  // The key travels in the frame, high byte first, so the receiver can undo the masking with the
  // same XOR.
  std::memcpy(out + header, mask, 4);
  unsigned char* body = out + header + 4;
  const auto* src = reinterpret_cast<const unsigned char*>(payload.data());
  for (std::size_t i = 0; i < length; ++i) body[i] = src[i] ^ mask[i & 3];
  return frame;
}

}  // namespace sb::ws
