// The command line: -l, help, and each malformed form with its exit status.

#include "main/options.hpp"

#include <gtest/gtest.h>

namespace {

const std::string kUsage = "Usage of prog:\n  -l\tEnable debug logging\n";

TEST(OptionsTest, BooleanOptionForms) {
  struct Case {
    std::vector<std::string> args;
    bool logging;
  } cases[] = {
      {{}, false},
      {{"-l"}, true},
      {{"--l"}, true},
      {{"-l=true"}, true},
      {{"-l=1"}, true},
      {{"-l=t"}, true},
      {{"-l=T"}, true},
      {{"-l=TRUE"}, true},
      {{"-l=True"}, true},
      {{"-l=false"}, false},
      {{"-l", "-l=0"}, false},
      {{"-l=f"}, false},
      {{"-l=F"}, false},
      {{"-l=FALSE"}, false},
      {{"-l=False"}, false},
      {{"run", "-l"}, false},  // parsing stops at the first non-option
      {{"--", "-l"}, false},   // and after a lone "--"
      {{"-", "-l"}, false},    // "-" alone is not an option
      {{"-l", "x", "-zzz"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto out = app::ParseOptions("prog", c.args);
    EXPECT_FALSE(out.exitStatus);
    EXPECT_EQ(out.options.logging, c.logging);
  }
}

TEST(OptionsTest, HelpAndErrorsEndWithUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-l=yes"}, 2, "invalid boolean value \"yes\" for -l: parse error\n" + kUsage},
      {{"-l="}, 2, "invalid boolean value \"\" for -l: parse error\n" + kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-L"}, 2, "flag provided but not defined: -L\n" + kUsage},
      {{"---l"}, 2, "bad flag syntax: ---l\n" + kUsage},
      {{"-=1"}, 2, "bad flag syntax: -=1\n" + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto out = app::ParseOptions("prog", c.args);
    ASSERT_TRUE(out.exitStatus);
    EXPECT_EQ(*out.exitStatus, c.status);
    EXPECT_EQ(out.message, c.message);
  }
}

}  // namespace
