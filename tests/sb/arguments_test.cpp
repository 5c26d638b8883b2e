// The argument text of an action ("name=value, ...") parsed into a DoAction argument map.

#include "modules/streamerbot/arguments.hpp"

#include <gtest/gtest.h>

namespace {

using Map = std::map<std::string, std::string>;

TEST(HelperTest, FormatArgumentsTable) {
  struct Case {
    const char* text;
    Map expected;
  } cases[] = {
      {"a=1, b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1,b,c=3", {{"a", "1"}}},  // a piece without "=" ends parsing
      {"a=1,,c=3", {{"a", "1"}}},
      {"a=1,", {{"a", "1"}}},
      {"x=1=2", {{"x", "1"}}},
      {"=v", {{"", "v"}}},
      {"k=", {{"k", ""}}},
      {"a=1,a=2", {{"a", "2"}}},
      {"a = 1", {{"a ", " 1"}}},
      {"foo", {}},
      {"", {}},
      // Unicode white space around a piece is trimmed too: tab, line feed, NBSP, ideographic space.
      {"\t a=1\n,\xC2\xA0"
       "b=2\xE3\x80\x80",
       {{"a", "1"}, {"b", "2"}}},
      // Non-ASCII text that is not white space stays, even at the ends.
      {"\xC3\xA9=\xE2\x82\xAC", {{"\xC3\xA9", "\xE2\x82\xAC"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sb::FormatArguments(c.text), c.expected);
  }
}

}  // namespace
