// The log: line format, whole lines across threads, the bound and drop accounting.

#include "common/log.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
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

#ifndef _WIN32  // POSIX pipes; the Windows program's stalled standard error is tested end to end

// Standard error replaced by a pipe that nobody reads until the test says so.
class StalledStderr {
 public:
  StalledStderr() {
    if (pipe(m_pipe) != 0) std::abort();
    std::fflush(stderr);
    m_saved = dup(2);
    dup2(m_pipe[1], 2);
  }
  ~StalledStderr() {
    dup2(m_saved, 2);
    close(m_saved);
    close(m_pipe[0]);
    close(m_pipe[1]);
  }
  StalledStderr(const StalledStderr&) = delete;
  StalledStderr& operator=(const StalledStderr&) = delete;

  // Read until the text read so far contains `needle`.
  std::string ReadUntil(std::string_view needle) {
    std::string text;
    char buf[64 * 1024];
    while (text.find(needle) == std::string::npos) {
      const ssize_t n = read(m_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int m_pipe[2] = {-1, -1};
  int m_saved = -1;
};

TEST(LogStalledStderrTest, NeverWaitsAndSaysHowManyLinesItDropped) {
  // Far more than the pipe and the logger's queue hold together.
  constexpr int kLines = 20'000;
  const std::string payload(1000, 'x');
  StalledStderr stderrPipe;
  for (int i = 0; i < kLines; ++i) common::Log("line " + std::to_string(i) + " " + payload);

  // What reaches standard error once it is read: lines whole and in order, and in place of each
  // run of dropped lines one line that counts them, so that every line is accounted for.
  const std::string notice = " log lines dropped: standard error did not take them fast enough\n";
  std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} $)");
  std::string text;
  std::size_t pos = 0;
  int next = 0;  // the first line not accounted for yet
  int kept = 0;
  bool dropNoticed = false;
  while (next < kLines) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      text = text.substr(pos) + stderrPipe.ReadUntil("\n");
      pos = 0;
      end = text.find('\n');
      ASSERT_NE(end, std::string::npos) << "standard error ended after line " << next;
    }
    const std::string line = text.substr(pos, end + 1 - pos);
    pos = end + 1;
    ASSERT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line.substr(0, 40);
    const std::string body = line.substr(20);
    const std::string prefix = "line ";
    if (body.compare(0, prefix.size(), prefix) == 0) {
      const int number = std::stoi(body.substr(prefix.size()));
      ASSERT_EQ(number, next) << "a line lost or out of order without a notice";
      ASSERT_EQ(body, prefix + std::to_string(number) + " " + payload + "\n");
      ++next;
      ++kept;
      continue;
    }
    ASSERT_GT(body.size(), notice.size()) << body;
    ASSERT_EQ(body.substr(body.size() - notice.size()), notice) << body;
    const int dropped = std::stoi(body);
    ASSERT_GT(dropped, 0);
    next += dropped;
    dropNoticed = true;
  }
  EXPECT_EQ(next, kLines);
  EXPECT_EQ(pos, text.size());
  EXPECT_TRUE(dropNoticed);
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kLines);
}

#endif  // _WIN32
