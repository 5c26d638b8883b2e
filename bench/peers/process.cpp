// The relay as a child process, what /proc says about it, and small statistics.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "peers/peers.hpp"

namespace bench {

// ---------------------------------------------------------------- /proc

ProcSample SampleProc(pid_t pid) {
  ProcSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  {
    std::ifstream in(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself hold spaces or a ')', so the fields are
    // counted from the last one.
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      unsigned long long utime = 0, stime = 0;
      // After the command: state(3) … utime(14) stime(15).
      for (int i = 3; i <= 15 && (fields >> field); ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
      }
      // Both counters are in clock ticks: with 100 ticks a second, utime 150 and stime 50 give 2.0
      // seconds.
      s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  {
    std::ifstream in(dir + "/status");
    std::string line;
    const auto kb = [](const std::string& l) {
      return std::atol(l.c_str() + l.find(':') + 1);
    };
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) s.vmHwmKb = kb(line);
      if (line.rfind("VmRSS:", 0) == 0) s.vmRssKb = kb(line);
      if (line.rfind("RssAnon:", 0) == 0) s.rssAnonKb = kb(line);
    }
  }
  // Open descriptors and threads: the entries of /proc/<pid>/fd and /proc/<pid>/task.
  const auto entries = [](const std::string& path) {
    // Stays -1 when the directory cannot be opened, which tells "unknown" from an empty
    // directory's 0.
    int n = -1;
    if (auto* d = ::opendir(path.c_str())) {
      n = 0;
      while (auto* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
      }
      ::closedir(d);
    }
    return n;
  };
  s.fds = entries(dir + "/fd");
  s.threads = entries(dir + "/task");
  return s;
}

// ---------------------------------------------------------------- child

Child::~Child() { Kill(); }

// Returns true only once the exec has succeeded. A close-on-exec pipe carries the verdict: a
// successful exec closes it with nothing written, a failed one sends its errno through it.
bool Child::Start(const std::vector<std::string>& argv, const std::string& logPath, std::string* error) {
  // Close-on-exec applies to this descriptor but not to the copies dup2 makes on 1 and 2, so the
  // child keeps just its standard streams.
  const int out = ::open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                         0644);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) {
    if (error) *error = std::string("cannot open the log: ") + std::strerror(errno);
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    return false;
  }
  // Built before the fork, because allocating memory in the child is not async-signal-safe.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the death signal was armed; the child then already has
    // another parent and must leave by itself.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(cargv[0], cargv.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    if (error) *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  int err = 0;
  // Blocks until the exec closes the pipe (0 bytes) or an errno arrives. The parent's own write
  // end has to be closed first, or the end of file would never come.
  const ssize_t got = ::read(report[0], &err, sizeof err);
  ::close(report[0]);
  m_pid = pid;
  m_status.reset();
  m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (got == static_cast<ssize_t>(sizeof err)) {
    // Reaps the child that failed to exec, so that no zombie stays and m_status is set.
    Wait(Millis(1000));
    if (error) *error = "cannot start " + argv[0] + ": " + std::strerror(err);
    return false;
  }
  return true;
}

// Reaps the child at most once and remembers the result; later calls return the stored status.
// Gives nullopt on timeout, or when nothing was started.
std::optional<int> Child::Wait(Millis timeout) {
  if (m_status || m_pid <= 0) return m_status;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_exitedAt = NowNs();
      // Follows the shell's convention: a child ended by SIGKILL (9) reports 137.
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (m_pidfd >= 0) ::close(m_pidfd);
      m_pidfd = -1;
      return m_status;
    }
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    // A pidfd turns readable when the process exits, so the exit is noticed at once; without one
    // the loop checks every millisecond.
    if (m_pidfd >= 0) {
      pollfd p{m_pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      std::this_thread::sleep_for(Millis(1));
    }
  }
}

bool Child::Running() { return m_pid > 0 && !Wait(Millis(0)); }

void Child::Kill() {
  // Once the child is reaped its pid may belong to another process, so no signal is sent after
  // that.
  if (m_pid <= 0 || m_status) return;
  ::kill(m_pid, SIGKILL);
  Wait(Millis(10000));
}

// ---------------------------------------------------------------- statistics

double Quantile(std::vector<double>& values, double q) {
  // Sorts the caller's vector in place. With five values and q 0.5, ceil(2.5) is rank 3, so
  // values[2] is returned.
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  // Nearest rank.
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  // For q 0 the rank would be 0, and rank - 1 would wrap around.
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

Spread SpreadOf(std::vector<double> values) {
  // NaN breaks the ordering std::sort relies on, so it goes first; if nothing is left the result
  // stays not valid.
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.valid = true;
  s.min = values.front();
  s.max = values.back();
  const std::size_t n = values.size();
  // With an even count the two middle values are averaged: 1, 2, 4, 10 give 3.
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

}  // namespace bench
