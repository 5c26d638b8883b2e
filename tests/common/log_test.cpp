// The log: line format, whole lines across threads, the bound and drop accounting.

#include "common/log.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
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
  common::LogAfterCarriageReturn("carriage");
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

// Standard error (2) or standard output (1) replaced by a pipe that nobody reads until the test
// says so.
class StalledStream {
 public:
  explicit StalledStream(int fd) : m_fd(fd) {
    if (pipe(m_pipe) != 0) std::abort();
    std::fflush(fd == 1 ? stdout : stderr);
    m_saved = dup(fd);
    dup2(m_pipe[1], fd);
  }
  ~StalledStream() {
    dup2(m_saved, m_fd);
    close(m_saved);
    close(m_pipe[0]);
    close(m_pipe[1]);
  }
  StalledStream(const StalledStream&) = delete;
  StalledStream& operator=(const StalledStream&) = delete;

  // Whatever has arrived within `wait`.
  std::string ReadSome(std::chrono::milliseconds wait) {
    pollfd ready{m_pipe[0], POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return {};
    char buf[64 * 1024];
    const ssize_t n = read(m_pipe[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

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
  int m_fd;
  int m_pipe[2] = {-1, -1};
  int m_saved = -1;
};

TEST(LogStalledStderrTest, NeverWaitsAndSaysHowManyLinesItDropped) {
  // Far more than the pipe and the logger's queue hold together.
  constexpr int kLines = 20'000;
  const std::string payload(1000, 'x');
  StalledStream stderrPipe(2);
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

TEST(LogHeldLinesTest, GatheredLinesLeaveTogetherInOrderOnReleaseOrOnceTheyFillTheBound) {
  StalledStream stderrPipe(2);
  const auto readUntil = [&](std::string_view needle) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      text += stderrPipe.ReadSome(std::chrono::milliseconds(50));
    }
    return text;
  };
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

  common::HoldLogLines();
  common::Log("held one");
  common::Log("held\ttwo\n");
  // Another thread's line is not held: it overtakes the gathered ones.
  std::thread([] { common::Log("from another thread"); }).join();
  const std::string before = readUntil("from another thread\n");
  EXPECT_EQ(before.find("held"), std::string::npos) << before;
  common::ReleaseLogLines();
  const std::string released = readUntil("two\n");
  EXPECT_EQ(std::regex_replace(released, stamp, "<stamp>"), "<stamp>held one\n<stamp>held\\ttwo\n");

  // Far more than the bound: lines leave before the release, whole and in order.
  common::HoldLogLines();
  const std::string payload(1000, 'x');
  for (int i = 0; i < 100; ++i) common::Log("line " + std::to_string(i) + " " + payload);
  std::string early = readUntil("line 0 ");
  EXPECT_NE(early.find("line 0 "), std::string::npos);
  common::ReleaseLogLines();
  early += readUntil("line 99 " + payload + "\n");
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "<stamp>line " + std::to_string(i) + " " + payload + "\n";
  EXPECT_EQ(std::regex_replace(early, stamp, "<stamp>"), expected);
}

TEST(StdoutStalledTest, NeverWaitsKeepsBytesAndOrderAndLogsHowManyLinesItDropped) {
  // Lines of every byte value, far more than the pipe and the queue hold together.
  constexpr int kLines = 20'000;
  const auto lineOf = [](int n) {
    std::string line = std::to_string(n) + ":";
    for (int i = 0; i < 1000; ++i) line += static_cast<char>((n + i) % 256 == '\n' ? 0 : (n + i) % 256);
    return line + "\n";
  };
  std::mutex mutex;
  std::string log;
  common::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    log.append(line);
  });
  const auto logged = [&] {
    std::lock_guard lock(mutex);
    return log;
  };
  std::string out;
  {
    StalledStream stdoutPipe(1);
    for (int i = 0; i < kLines; ++i) common::PrintStdout(lineOf(i));
    // Reading lets the queue empty, and then the log tells how many lines had no room.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (logged().find("standard-output lines dropped") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      out += stdoutPipe.ReadSome(std::chrono::milliseconds(50));
    }
    common::PrintStdout("end\n");
    while (out.size() < 4 || out.compare(out.size() - 4, 4, "end\n") != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      out += stdoutPipe.ReadSome(std::chrono::milliseconds(50));
    }
  }
  common::SetLogSink({});

  std::smatch match;
  const std::string text = logged();
  ASSERT_TRUE(std::regex_search(
      text, match,
      std::regex(R"(^.{20}(\d+) standard-output lines dropped: standard output did not take them fast enough\n$)")))
      << text;
  const int dropped = std::stoi(match[1].str());
  int kept = 0, previous = -1;
  std::size_t pos = 0;
  while (pos < out.size() - 4) {
    int n = -1;
    std::from_chars(out.data() + pos, out.data() + out.size(), n);
    ASSERT_GT(n, previous);
    const std::string expected = lineOf(n);
    ASSERT_EQ(out.compare(pos, expected.size(), expected), 0) << "line " << n << " changed";
    pos += expected.size();
    previous = n;
    ++kept;
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(kept + dropped, kLines);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRINDLE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRINDLE_SANITIZED 1
#endif

// The process's address space now, in bytes.
std::size_t AddressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

TEST(LogStartTest, WritesLinesWhileNoWriterThreadCanStart) {
#ifdef BRINDLE_SANITIZED
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#else
  // A fresh process, whose writers have not started yet. With its address space limited, no
  // thread can get a stack: the first lines are written at once instead; once threads can start
  // again, the writer starts with the next line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rlimit saved{};
        getrlimit(RLIMIT_AS, &saved);
        rlimit tight = saved;
        tight.rlim_cur = AddressSpaceInUse() + 4 * 1024 * 1024;
        setrlimit(RLIMIT_AS, &tight);
        common::Log("while no thread starts");
        common::PrintStdout("standard output while no thread starts\n");
        setrlimit(RLIMIT_AS, &saved);
        common::Log("once threads start again");
        common::ExitProcess(0);
      },
      ::testing::ExitedWithCode(0), "while no thread starts\n.*once threads start again\n");
#endif
}

#endif  // _WIN32
