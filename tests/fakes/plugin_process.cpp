#include "fakes/plugin_process.hpp"

#ifndef _WIN32

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace fakes {

std::string PluginProcess::DefaultExe() {
  if (const char* exe = std::getenv("BRINDLE_PLUGIN_EXE"); exe && *exe) return exe;
  return BRINDLE_PLUGIN_DEFAULT_EXE;
}

PluginProcess::PluginProcess(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
                             std::string exe) {
  if (exe.empty()) exe = DefaultExe();
  std::vector<std::string> argv;
  if (const char* wrapper = std::getenv("BRINDLE_PLUGIN_WRAPPER"); wrapper && *wrapper) argv.emplace_back(wrapper);
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());

  // The environment: ours, with `env` replacing or adding entries.
  std::vector<std::string> envp;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) envp.push_back(entry);
  }
  for (const auto& [name, value] : env) envp.push_back(name + "=" + value);

  std::vector<char*> cargv, cenvp;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envp) cenvp.push_back(e.data());
  cenvp.push_back(nullptr);

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  // The fakes' listening sockets must not leak into the plugin, or a fake restarted on the
  // same port could not bind it again.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenvp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    m_status = 127;
    m_stderr = "spawn failed: " + std::string(std::strerror(rc));
    return;
  }
  m_pid = pid;
  auto pump = [this](int fd, std::string* sink) {
    char buf[4096];
    for (;;) {
      // Once the process has ended, everything it wrote is already in the pipe: stop when the
      // pipe is empty rather than at end-of-file, which a process it started (Wine's services)
      // may hold off for as long as it lives.
      pollfd ready{fd, POLLIN, 0};
      const int polled = poll(&ready, 1, 50);
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) {
        if (m_exited) break;
        continue;
      }
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      {
        std::lock_guard lock(m_mutex);
        sink->append(buf, static_cast<std::size_t>(n));
      }
      m_cv.notify_all();
    }
    close(fd);
  };
  m_outReader = std::thread(pump, out[0], &m_stdout);
  m_errReader = std::thread(pump, err[0], &m_stderr);
}

PluginProcess::~PluginProcess() {
  Kill();
  if (m_outReader.joinable()) m_outReader.join();
  if (m_errReader.joinable()) m_errReader.join();
}

std::optional<int> PluginProcess::Wait(std::chrono::milliseconds timeout) {
  if (m_status) return m_status;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      m_exited = true;
      // Let the pumps drain what the process wrote last.
      if (m_outReader.joinable()) m_outReader.join();
      if (m_errReader.joinable()) m_errReader.join();
      return m_status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PluginProcess::Kill() {
  if (m_status || m_pid <= 0) return;
  kill(m_pid, SIGKILL);
  (void)Wait(std::chrono::seconds(10));
}

std::string PluginProcess::Stderr() const {
  std::lock_guard lock(m_mutex);
  return m_stderr;
}

std::string PluginProcess::Stdout() const {
  std::lock_guard lock(m_mutex);
  return m_stdout;
}

bool PluginProcess::waitFor(const std::string& stream, std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_cv.wait_for(lock, timeout, [&] { return stream.find(needle) != std::string::npos; });
}

bool PluginProcess::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor(m_stderr, needle, timeout);
}

bool PluginProcess::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor(m_stdout, needle, timeout);
}

}  // namespace fakes

#endif  // _WIN32
