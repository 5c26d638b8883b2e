#pragma once
// One standard stream of the plugin sent into a named pipe that the test opens and does not read
// until it says so: once the pipe holds a pipe's worth of bytes every write to it blocks. The
// reader can also go away for good. POSIX only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peers/process.hpp"

namespace testing_support {

class UnreadPipe {
 public:
  // `stream`: 1 for standard output, 2 for standard error.
  explicit UnreadPipe(int stream) : m_stream(stream) {
    m_path = std::filesystem::path(::testing::TempDir()) /
             ("unread-" + std::to_string(stream) + "-" + std::to_string(getpid()));
    std::filesystem::remove(m_path);
    if (mkfifo(m_path.c_str(), 0600) != 0) std::abort();
    m_fd = open(m_path.c_str(), O_RDONLY | O_NONBLOCK);
    if (m_fd < 0) std::abort();
  }
  ~UnreadPipe() {
    CloseReader();
    std::filesystem::remove(m_path);
  }
  UnreadPipe(const UnreadPipe&) = delete;
  UnreadPipe& operator=(const UnreadPipe&) = delete;

  // The plugin with `args`, its stream sent here (the other one is captured as usual). A shell
  // opens the pipe for it, so the plugin (behind $BRINDLE_PLUGIN_WRAPPER when that is set) starts
  // with the pipe as that stream.
  std::unique_ptr<peers::Process> Start(const std::vector<std::string>& args) {
    const std::string redirect = "exec \"$@\" " + std::to_string(m_stream) + ">\"$BRINDLE_UNREAD_PIPE\"";
    std::vector<std::string> argv{"/bin/sh", "-c", redirect, "sh"};
    const auto plugin = peers::PluginCommand(args);
    argv.insert(argv.end(), plugin.begin(), plugin.end());
    peers::Process::Options options;
    options.env = {{"BRINDLE_UNREAD_PIPE", m_path.string()}};
    return std::make_unique<peers::Process>(argv, options);
  }

  // Whether the pipe holds at least half its capacity within `timeout`. (A pipe that writes block
  // on may hold less than its capacity: its pages are not always filled.)
  bool WaitUntilHalfFull(std::chrono::milliseconds timeout) {
    const int capacity = fcntl(m_fd, F_GETPIPE_SZ);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int queued = 0;
      if (ioctl(m_fd, FIONREAD, &queued) == 0 && queued >= capacity / 2) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Read from now on, until what was read contains `needle` or `timeout` passes; all text read.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[64 * 1024];
    while (m_read.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{m_fd, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = read(m_fd, buf, sizeof buf);
      if (n > 0) m_read.append(buf, static_cast<std::size_t>(n));
    }
    return m_read;
  }

  // The reader goes away: from now on writes to the pipe fail.
  void CloseReader() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  int m_stream;
  std::filesystem::path m_path;
  int m_fd = -1;
  std::string m_read;
};

}  // namespace testing_support
