#pragma once
// Well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF): checking
// whole texts, texts that arrive in pieces, and single sequences.

#include <cstddef>
#include <string_view>

namespace common::utf8 {

// The sequence that the lead byte `c` begins: its `length` and the allowed range of its second
// byte, which rules out overlong forms, surrogates and code points above U+10FFFF. False for a
// byte that begins no sequence of two or more bytes.
inline bool Lead(unsigned char c, std::size_t& length, unsigned char& low, unsigned char& high) {
  low = 0x80;
  high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // overlong
    if (c == 0xED) high = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;   // overlong
    if (c == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return false;
  }
  return true;
}

// Length of the well-formed sequence that starts at `text[pos]` (1 for ASCII), or 0 when none
// starts there. Inline: the JSON writer calls it for every non-ASCII character.
inline std::size_t SequenceLength(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  if (p[0] < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0, high = 0;
  if (!Lead(p[0], length, low, high) || text.size() - pos < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Decode the well-formed sequence that starts at `text[pos]` into `code` and its length in bytes
// into `length`; false, leaving both alone, when none starts there.
bool Decode(std::string_view text, std::size_t pos, char32_t& code, std::size_t& length);

// Whether `text` is well-formed UTF-8.
bool IsValid(std::string_view text);

// Checks a text that arrives in pieces, as the pieces arrive: a sequence may be split between
// two pieces, and each piece is rejected as soon as the bytes so far can no longer begin a
// well-formed text.
class Validator {
 public:
  // Take the next piece; false once the text so far is ill-formed (and from then on).
  bool Feed(std::string_view piece);
  // Whether the text so far is well-formed and whole, with no sequence left open.
  bool Complete() const { return !m_failed && m_need == 0; }
  // Start a new text.
  void Reset() { *this = Validator(); }

 private:
  unsigned m_need = 0;                        // bytes still missing from the open sequence
  unsigned char m_low = 0x80, m_high = 0xBF;  // the allowed range of its next byte
  bool m_failed = false;
};

}  // namespace common::utf8
