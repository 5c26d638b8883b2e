// Well-formed UTF-8, whole or in pieces: see the header.

#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace common::utf8 {

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool Decode(std::string_view text, std::size_t pos, char32_t& code, std::size_t& length) {
  const std::size_t n = SequenceLength(text, pos);
  if (n == 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  // The lead byte's payload bits: 7, 5, 4 or 3 of them.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = p[0] & kLeadBits[n];
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3Fu);
  code = c;
  length = n;
  return true;
}

bool IsValid(std::string_view text) {
  Validator validator;
  return validator.Feed(text) && validator.Complete();
}

bool Validator::Feed(std::string_view piece) {
  if (m_failed) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* end = p + piece.size();
  const auto fail = [this] {
    m_failed = true;
    return false;
  };
  // First the rest of a sequence that the last piece left open.
  for (; m_need > 0 && p < end; ++p, --m_need) {
    if (*p < m_low || *p > m_high) return fail();
    m_low = 0x80;
    m_high = 0xBF;
  }
  while (p < end) {
    // Plain ASCII, the usual case for JSON: 32 bytes at a time, then eight.
    while (end - p >= 32) {
      std::uint64_t chunk[4];
      std::memcpy(chunk, p, 32);
      if (((chunk[0] | chunk[1] | chunk[2] | chunk[3]) & 0x8080808080808080ull) != 0) break;
      p += 32;
    }
    if (p == end) break;
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0, high = 0;
    if (!Lead(c, length, low, high)) return fail();
    const auto left = static_cast<std::size_t>(end - p);
    if (left >= length) {
      if (p[1] < low || p[1] > high) return fail();
      for (std::size_t i = 2; i < length; ++i) {
        if (!IsContinuation(p[i])) return fail();
      }
      p += length;
      continue;
    }
    // The piece ends inside this sequence: check the bytes it has, and expect the rest next.
    if (left >= 2 && (p[1] < low || p[1] > high)) return fail();
    for (std::size_t i = 2; i < left; ++i) {
      if (!IsContinuation(p[i])) return fail();
    }
    m_need = static_cast<unsigned>(length - left);
    if (left == 1) {
      m_low = low;
      m_high = high;
    }
    return true;
  }
  return true;
}

}  // namespace common::utf8
