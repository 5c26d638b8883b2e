#pragma once
// A child process for the end-to-end tests, the demo and the benchmark (POSIX hosts): started
// with its own arguments and environment, its standard output and standard error captured (or
// appended to a file), its exit awaited with a time limit. On Linux it dies with us, and /proc
// tells what it uses.
//
// PluginProcess runs the plugin executable: the one built next to the tests unless
// $BRINDLE_PLUGIN_EXE names another, with $BRINDLE_PLUGIN_WRAPPER (for example "wine") in front
// of it when set.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace peers {

enum class Output { Stdout, Stderr };

class Process {
 public:
  struct Options {
    // Entries that replace or add to our own environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Non-empty: standard output and standard error are appended to this file (e.g. /dev/null)
    // instead of being captured.
    std::string outputFile;
    // Each captured line (without its line feed, or "\r\n" from a Windows program), as it comes,
    // on a thread of the process's own; the last line even without a line feed. It is in
    // WaitForLine's reach once this returns.
    std::function<void(Output, std::string_view line)> onLine;
  };

  // Start argv[0] (searched in PATH when it holds no slash). Error() says why it did not start.
  explicit Process(std::vector<std::string> argv, Options options);
  explicit Process(std::vector<std::string> argv) : Process(std::move(argv), Options{}) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Empty when it started.
  const std::string& Error() const { return m_error; }
  pid_t Pid() const { return m_pid; }

  // The exit status once the process has ended (128 + signal number when killed by a signal);
  // nullopt when it is still running after `timeout`. Whatever it wrote is captured by then.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running() { return m_pid > 0 && !Wait(std::chrono::milliseconds(0)); }
  // When Wait saw the exit (NowNs).
  std::int64_t ExitedAtNs() const { return m_exitedAtNs; }
  void Kill();

  std::string Stderr() const;
  std::string Stdout() const;
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout);
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout);
  // The next captured line of `output` for which `match` holds; the lines before it are passed
  // over for good. nullopt on timeout.
  std::optional<std::string> WaitForLine(Output output, const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds timeout);

 private:
  pid_t m_pid = -1;
  int m_pidfd = -1;
  std::string m_error;
  std::optional<int> m_status;
  std::int64_t m_exitedAtNs = 0;
  std::atomic<bool> m_exited{false};
  std::function<void(Output, std::string_view)> m_onLine;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::string m_stdout, m_stderr;
  // The same split into lines, and how far WaitForLine has read them.
  std::vector<std::string> m_lines[2];
  std::size_t m_nextLine[2] = {0, 0};
  std::thread m_outReader, m_errReader;

  void pump(int fd, Output stream);
  void joinReaders();
  bool waitFor(const std::string& stream, std::string_view needle, std::chrono::milliseconds timeout);
};

// The command line that runs the plugin: [$BRINDLE_PLUGIN_WRAPPER] `exe` `args`…, where an empty
// `exe` is DefaultPluginExe().
std::vector<std::string> PluginCommand(const std::vector<std::string>& args = {}, std::string exe = "");
// $BRINDLE_PLUGIN_EXE, or else the plugin built with this library.
std::string DefaultPluginExe();

class PluginProcess : public Process {
 public:
  explicit PluginProcess(std::vector<std::string> args = {}, std::vector<std::pair<std::string, std::string>> env = {},
                         std::string exe = "")
      : Process(PluginCommand(args, std::move(exe)), Options{std::move(env), {}, {}}) {}
};

// What /proc says about a process (Linux; -1 where it says nothing).
struct ProcSample {
  double cpuSeconds = 0;  // utime + stime, from the process's CPU-time clock where it can be read
  long rssAnonKb = -1, vmHwmKb = -1, vmRssKb = -1;
  int fds = -1, threads = -1;
};
ProcSample SampleProc(pid_t pid);

}  // namespace peers
