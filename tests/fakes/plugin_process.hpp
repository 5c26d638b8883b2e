#pragma once
// Runs the built plugin executable as a child process for end-to-end tests (POSIX hosts), and
// captures its standard output and standard error.
//
// The executable is the one built next to the tests unless $BRINDLE_PLUGIN_EXE names another;
// $BRINDLE_PLUGIN_WRAPPER (for example "wine") is put in front of it when set.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

class PluginProcess {
 public:
  explicit PluginProcess(std::vector<std::string> args = {},
                         std::vector<std::pair<std::string, std::string>> env = {}, std::string exe = "");
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  // The exit status once the process has ended (128 + signal number when killed by a signal);
  // nullopt when it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stderr() const;
  std::string Stdout() const;
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout);
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout);
  void Kill();

  // The executable that a PluginProcess without `exe` runs.
  static std::string DefaultExe();

 private:
  int m_pid = -1;
  std::optional<int> m_status;
  std::atomic<bool> m_exited{false};
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::string m_stdout, m_stderr;
  std::thread m_outReader, m_errReader;

  bool waitFor(const std::string& stream, std::string_view needle, std::chrono::milliseconds timeout);
};

}  // namespace fakes
