// How values are written as text: integers, doubles in shortest form, absent values.

#include "common/text.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace {

TEST(TextTest, NumbersInShortestFormWithExponentOutsideMinus4To6) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {5, "5"},       {2.5, "2.5"},       {0.0001, "0.0001"},        {0.00001, "1e-05"},
      {1e6, "1e+06"}, {999999, "999999"}, {1234567, "1.234567e+06"}, {-3.75, "-3.75"},
      {0.1, "0.1"},   {1e21, "1e+21"},    {1e100, "1e+100"},         {123456.5, "123456.5"},
      {0, "0"},       {4.99, "4.99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(common::FormatNumber(c.in), c.out);
  }
}

TEST(TextTest, ValuesOfNoFixedType) {
  auto text = [](std::string_view json) {
    common::json::Any any;
    if (!json.empty()) {
      EXPECT_TRUE(common::json::Decode(json, any).ok());
    }
    return common::TextOf(any);
  };
  EXPECT_EQ(text(""), "<nil>");
  EXPECT_EQ(text("null"), "<nil>");
  EXPECT_EQ(text("5"), "5");
  EXPECT_EQ(text("10.50"), "10.5");
  EXPECT_EQ(text("1000000"), "1e+06");
  EXPECT_EQ(text(R"("5.00")"), "5.00");
  EXPECT_EQ(text("true"), "true");
  EXPECT_EQ(text("false"), "false");
}

TEST(TextTest, ComparesRegardlessOfAsciiLetterCase) {
  struct Case {
    std::string_view a, b;
    bool equal;     // EqualFold(a, b)
    bool contains;  // ContainsFold(a, b)
  } cases[] = {
      {"Password", "password", true, true},
      {"PASSWORD", "pAsSwOrD", true, true},
      {"password", "passwords", false, false},
      {"", "", true, false},  // the empty word is never contained
      {"{\"PassWord\":\"x\"}", "password", false, true},
      {"[@", "{`", false, false},              // the bytes next to the letters are not letters
      {"\xC3\x89", "\xC3\xA9", false, false},  // only ASCII letters fold
      {"abc", "ABD", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(common::EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(common::EqualFold(c.b, c.a), c.equal);
    EXPECT_EQ(common::ContainsFold(c.a, c.b), c.contains);
  }
}

}  // namespace
