#include "common/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::SetLogSink([this](std::string_view line) { m_lines.emplace_back(line); });
  }
  void TearDown() override { common::SetLogSink({}); }
  std::vector<std::string> m_lines;
};

TEST_F(LogTest, PrefixesLocalDateAndTimeAndEndsEachLineOnce) {
  common::Log("hello");
  common::Log("with newline\n");
  common::Log("\rcarriage");
  ASSERT_EQ(m_lines.size(), 3u);
  std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& line : m_lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  EXPECT_EQ(m_lines[0].substr(20), "hello\n");
  EXPECT_EQ(m_lines[1].substr(20), "with newline\n");
  EXPECT_EQ(m_lines[2].substr(20), "\rcarriage\n");
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) common::Log(std::string(50, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(m_lines.size(), 800u);
  for (const auto& line : m_lines) {
    auto body = line.substr(20);
    ASSERT_EQ(body.size(), 51u);
    EXPECT_EQ(body.find_first_not_of(body[0]), 50u);
  }
}

}  // namespace
