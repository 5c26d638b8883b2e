#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::utf8::IsValid;
using common::utf8::Validator;

// Whether `prefix` can still be continued into well-formed UTF-8: it is well-formed, or up to
// three more continuation bytes make it so.
bool CanContinue(const std::string& prefix) {
  if (IsValid(prefix)) return true;
  const char bytes[] = {'\x80', '\x90', '\xA0', '\xBF'};
  std::vector<std::string> tails{""};
  for (int length = 1; length <= 3; ++length) {
    std::vector<std::string> longer;
    for (const auto& tail : tails) {
      for (const char b : bytes) {
        if (IsValid(prefix + tail + b)) return true;
        longer.push_back(tail + b);
      }
    }
    tails = std::move(longer);
  }
  return false;
}

TEST(Utf8ValidatorTest, AgreesWithTheWholeTextCheckAtEverySplitAndFailsAtTheFirstBadPiece) {
  const std::string texts[] = {
      "plain ascii text, longer than eight bytes",
      "a\xF0\x9F\x8E\x89 b\xE2\x82\xAC c\xC3\xA9 \xF4\x8F\xBF\xBF",
      "ok \xC3(",          // a lead byte without its continuation
      "\xE0\x80\xAF",      // overlong
      "ab\xED\xA0\x80z",   // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "end \xF0\x9F\x8E",  // cut in the middle of a character
      "\x80 lone continuation",
      "\xFF",
  };
  for (const auto& text : texts) {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (std::size_t j = i; j <= text.size(); ++j) {
        SCOPED_TRACE(testing::PrintToString(text) + " split at " + std::to_string(i) + " and " + std::to_string(j));
        Validator validator;
        const std::size_t ends[] = {i, j, text.size()};
        std::size_t begin = 0;
        bool fed = true;
        for (const std::size_t end : ends) {
          const bool ok = validator.Feed(std::string_view(text).substr(begin, end - begin));
          // A piece is refused exactly when the text so far cannot be continued any more; after
          // that every piece is refused.
          EXPECT_EQ(ok, fed && CanContinue(text.substr(0, end)));
          fed = ok;
          begin = end;
        }
        EXPECT_EQ(validator.Complete(), IsValid(text));
      }
    }
  }
}

TEST(Utf8Test, DecodesSequencesOfEachLength) {
  struct Case {
    std::string text;
    char32_t code;
    std::size_t length;  // 0: none starts there
  } cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x8E\x89", U'\U0001F389', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xC0\x80", 0, 0},
      {"\xED\xA0\x80", 0, 0},
      {"\xE2\x82", 0, 0},
      {"\x80", 0, 0},
      {"\xF8\x88\x80\x80\x80", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    char32_t code = 0;
    std::size_t length = 0;
    EXPECT_EQ(common::utf8::Decode(c.text, 0, code, length), c.length != 0);
    EXPECT_EQ(common::utf8::SequenceLength(c.text, 0), c.length);
    if (c.length != 0) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(length, c.length);
    }
  }
}

}  // namespace
