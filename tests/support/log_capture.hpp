#pragma once
// Captures log lines and standard-output text for the length of a test.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace testing_support {

class LogCapture {
 public:
  LogCapture() {
    common::SetLogSink([this](std::string_view line) { add(m_log, line); });
    common::SetStdoutSink([this](std::string_view text) { add(m_stdout, text); });
  }
  ~LogCapture() {
    common::SetLogSink({});
    common::SetStdoutSink({});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Log lines without their time stamp ("YYYY/MM/DD HH:MM:SS "), each with its line feed.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& l : m_log) out.push_back(l.substr(20));
    return out;
  }
  std::vector<std::string> Stdout() const {
    std::lock_guard lock(m_mutex);
    return m_stdout;
  }
  // Wait until a log line contains `needle`.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] {
      for (const auto& l : m_log) {
        if (l.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }
  bool Contains(std::string_view needle) const {
    std::lock_guard lock(m_mutex);
    for (const auto& l : m_log) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::lock_guard lock(m_mutex);
    std::string all;
    for (const auto& l : m_log) all += l;
    return all;
  }

 private:
  void add(std::vector<std::string>& to, std::string_view text) {
    {
      std::lock_guard lock(m_mutex);
      to.emplace_back(text);
    }
    m_cv.notify_all();
  }
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_log;
  std::vector<std::string> m_stdout;
};

}  // namespace testing_support
