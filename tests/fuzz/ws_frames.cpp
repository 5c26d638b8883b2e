// The WebSocket frame reader fed the same bytes whole and in arbitrary pieces: the first input byte
// picks the piece sizes, the rest is what the server sent. However the bytes arrive, the messages,
// control frames and error must be those of the bytes taken whole. Also: utf8::IsValid agrees with a
// plain decoder of its own on the whole input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "modules/streamerbot/transport/ws_frames.hpp"

namespace {

using sb::ws::FrameReader;
using sb::ws::Opcode;

// Small, so that the fuzzer reaches the size limit with both length forms and with fragments.
constexpr std::size_t kMaxMessage = 300;

// Decodes one code point at a time and checks what it got.
bool ReferenceUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t cp;
    if (lead < 0x80) {
      length = 1, cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, cp = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07u;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    static const std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

struct Event {
  FrameReader::Kind kind;
  Opcode opcode;
  std::string payload;
  std::string error;
  bool operator==(const Event&) const = default;
};

struct Outcome {
  std::vector<Event> events;  // up to and with the first error
  std::size_t unread = 0;     // bytes never consumed
  bool operator==(const Outcome&) const = default;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads `stream` as the connection does: what arrives is added to the bytes not consumed yet, and
// Next is called on them until it needs more. Each call sees a buffer of exactly the unread bytes,
// so that reading past them is caught. Seed 0: all at once.
Outcome Read(std::string_view stream, unsigned seed) {
  FrameReader reader(kMaxMessage);
  Outcome out;
  std::string pending;
  std::size_t at = 0;
  unsigned state = seed | 1u;
  while (at < stream.size()) {
    std::size_t chunk = stream.size();
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      // Mostly small pieces, sometimes big ones.
      chunk = 1 + (state >> 16) % ((state & 0x100) ? 600 : 9);
    }
    chunk = std::min(chunk, stream.size() - at);
    pending.append(stream.substr(at, chunk));
    at += chunk;
    const auto buffer = std::make_unique<char[]>(pending.size());
    if (!pending.empty()) std::memcpy(buffer.get(), pending.data(), pending.size());
    std::size_t used = 0;
    for (;;) {
      const std::size_t left = pending.size() - used;
      const auto step = reader.Next(buffer.get() + used, left);
      Check(step.consumed <= left);
      used += step.consumed;
      Event event{step.kind, step.opcode, std::string(step.payload), std::string(step.error)};
      switch (step.kind) {
        case FrameReader::Kind::NeedMore: Check(step.needed == 0 || step.needed > pending.size() - used); break;
        case FrameReader::Kind::Error:
          Check(!step.error.empty());
          event.opcode = Opcode::Continuation;  // an error says nothing of the opcode
          out.events.push_back(std::move(event));
          out.unread = pending.size() - used + (stream.size() - at);
          return out;
        case FrameReader::Kind::Control:
          Check(step.consumed >= 2 + event.payload.size());
          Check(event.payload.size() <= 125);
          Check(step.opcode == Opcode::Ping || step.opcode == Opcode::Pong || step.opcode == Opcode::Close);
          Check(step.opcode != Opcode::Close || event.payload.size() != 1);
          out.events.push_back(std::move(event));
          continue;
        case FrameReader::Kind::Message:
          Check(event.payload.size() <= kMaxMessage);
          Check(step.opcode == Opcode::Text || step.opcode == Opcode::Binary);
          Check(step.opcode != Opcode::Text || ReferenceUtf8(event.payload));
          out.events.push_back(std::move(event));
          continue;
      }
      break;
    }
    pending.erase(0, used);
  }
  out.unread = pending.size();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  Check(common::utf8::IsValid(all) == ReferenceUtf8(all));
  if (size == 0) return 0;
  const std::string_view stream = all.substr(1);
  Check(Read(stream, 0) == Read(stream, data[0] + 1u));
  return 0;
}
