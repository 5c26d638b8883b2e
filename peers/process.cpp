// A child process: see the header.

#include "peers/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "peers/clock.hpp"

// Starts a program with fork and execve, collects its output, reaps it, and reads resource figures
// for a pid from /proc. The constructor learns through a pipe whether exec worked and, when
// capturing, starts one pump thread per stream. The pumps fill the captured text and lines under
// m_mutex and signal m_cv, on which the WaitFor calls sleep. Wait reaps the child, sets m_exited
// so that the pumps can stop, and joins them; Kill and the destructor rely on it. Once m_status is
// set, Wait returns it at once and Kill does nothing.
extern char** environ;

namespace peers {

namespace {

// `program` as execve wants it: itself when it holds a slash, else the first executable of that
// name in PATH; empty when there is none.
std::string Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory: "/a::/b" tries "/a", then ".", then "/b".
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Our environment, with `overrides` replacing or adding entries.
std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> envp;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // The "=" is part of the comparison, so overriding PATH leaves an entry such as PATHEXT alone.
    const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const auto& o) { return entry.rfind(o.first + "=", 0) == 0; });
    if (!replaced) envp.push_back(entry);
  }
  for (const auto& [name, value] : overrides) envp.push_back(name + "=" + value);
  return envp;
}

}  // namespace

Process::Process(std::vector<std::string> argv, Options options) : m_onLine(std::move(options.onLine)) {
  // Leaves the object looking like a process that has already ended with 127, the shell's status
  // for a command not found. m_pid stays -1, so Wait returns at once and Kill has nothing to
  // signal.
  const auto fail = [&](std::string why) {
    m_error = std::move(why);
    m_status = 127;
    m_exited = true;
    m_stderr = m_error;
  };
  if (argv.empty()) {
    fail("nothing to start");
    return;
  }
  const std::string path = Resolve(argv[0]);
  if (path.empty()) {
    fail("cannot start " + argv[0] + ": not found");
    return;
  }

  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<std::string> envp = Environment(options.env);
  // These arrays only point into the strings of `argv` and `envp`, which must not change until
  // execve has run. Both end with the null pointer that execve requires.
  std::vector<char*> cargv, cenvp;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envp) cenvp.push_back(e.data());
  cenvp.push_back(nullptr);
  rlimit files{};
  // Bounds the loop that closes descriptors one by one when close_range is unavailable; the cap of
  // 1 << 20 keeps a huge limit from making that loop very long.
  const int maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                        : 1024;

  const bool capture = options.outputFile.empty();
  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  // The child reads end of file at once instead of taking input from our terminal. Close-on-exec
  // applies to these originals, while the copies dup2 makes at 0, 1 and 2 stay open through exec.
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int file = -1;
  if (!capture) file = ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const bool ready = in >= 0 && (capture ? ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0 : file >= 0) &&
                     ::pipe2(report, O_CLOEXEC) == 0;
  const auto closeAll = [&] {
    for (int fd : {in, file, out[0], out[1], err[0], err[1], report[0], report[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (!ready) {
    // The error text is taken before closeAll, because close may overwrite errno.
    const std::string why = std::strerror(errno);
    closeAll();
    {
      fail("cannot start " + argv[0] + ": " + why);
      return;
    }
  }
  const int childOut = capture ? out[1] : file;
  const int childErr = capture ? err[1] : file;

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
#ifdef __linux__
    // Die with us, so that no plugin outlives a test or benchmark that was killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal will come; a changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
#endif
    ::dup2(in, 0);
    ::dup2(childOut, 1);
    ::dup2(childErr, 2);
    // Nothing else of ours may live on in the child: an inherited listening socket would keep a
    // stand-in's port bound after the stand-in closes it, and a restarted one could not bind it.
    const auto closeFrom = [&](int first, int last) {
#ifdef SYS_close_range
      if (first > last || ::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
      for (int fd = first; fd <= last && fd < maxFd; ++fd) ::close(fd);
    };
    // The write end of the report pipe is spared because a failed execve still needs it; a
    // successful one closes it through close-on-exec. If it is descriptor 9, this closes 3 to 8
    // and the next call everything from 10 up.
    closeFrom(3, report[1] - 1);
    closeFrom(report[1] + 1, INT_MAX);
    ::execve(path.c_str(), cargv.data(), cenvp.data());
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  const int forkError = errno;
  // The parent must drop its own copy of the report pipe's write end, or the read below would
  // never see end of file after a successful exec. The output write ends go for the same reason.
  for (int fd : {in, file, out[1], err[1], report[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid < 0) {
    for (int fd : {out[0], err[0], report[0]}) {
      if (fd >= 0) ::close(fd);
    }
    {
      fail(std::string("fork: ") + std::strerror(forkError));
      return;
    }
  }
  int execError = 0;
  // Blocks until the child has either replaced itself or sent its errno, so when the constructor
  // returns the outcome is known.
  const ssize_t got = ::read(report[0], &execError, sizeof execError);  // end of file once exec worked
  ::close(report[0]);
  m_pid = pid;
#ifdef __linux__
  // Gives -1 where the kernel lacks the call; Wait then falls back to short sleeps.
  m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  if (capture) {
    // Each thread owns the read end it is given and closes it when pump returns.
    m_outReader = std::thread([this, fd = out[0]] { pump(fd, Output::Stdout); });
    m_errReader = std::thread([this, fd = err[0]] { pump(fd, Output::Stderr); });
  }
  // A full int means execve failed and the child is leaving with 127. Wait reaps it and joins the
  // readers before the reason is recorded.
  if (got == static_cast<ssize_t>(sizeof execError)) {
    (void)Wait(std::chrono::seconds(10));
    m_error = "cannot start " + argv[0] + ": " + std::strerror(execError);
  }
}

Process::~Process() {
  // Kill comes first because the readers may run for as long as the child does. They must be
  // joined before the members they use go away, and m_pidfd is closed last since Wait polls it.
  Kill();
  joinReaders();
  if (m_pidfd >= 0) ::close(m_pidfd);
}

void Process::pump(int fd, Output stream) {
  std::string& sink = stream == Output::Stdout ? m_stdout : m_stderr;
  auto& lines = m_lines[static_cast<int>(stream)];
  std::string partial;
  char buffer[4096];
  const auto deliver = [&](std::string_view line) {
    // A Windows build under Wine may end its lines with "\r\n".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Called without m_mutex held, so the callback may call Stdout() or Stderr(). It must not call
    // Wait, which would have this thread join itself.
    if (m_onLine) m_onLine(stream, line);
    {
      std::lock_guard lock(m_mutex);
      lines.emplace_back(line);
    }
    m_cv.notify_all();
  };
  for (;;) {
    // Once the process has ended, everything it wrote is already in the pipe: stop when the pipe
    // is empty rather than at end-of-file, which a process it started (Wine's services) may hold
    // off for as long as it lives.
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 50);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      if (m_exited) break;
      continue;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(m_mutex);
      // The raw bytes are published before they are split, so WaitForStdout and WaitForStderr can
      // match a prompt that has no line feed yet.
      sink.append(buffer, static_cast<std::size_t>(n));
    }
    m_cv.notify_all();
    partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n', start)) {
      deliver(std::string_view(partial).substr(start, end - start));
      start = end + 1;
    }
    // Keeps only the unfinished tail: after "ab\ncd", "ab" has been delivered and "cd" waits for
    // the next read.
    partial.erase(0, start);
  }
  if (!partial.empty()) deliver(partial);
  ::close(fd);
}

void Process::joinReaders() {
  if (m_outReader.joinable()) m_outReader.join();
  if (m_errReader.joinable()) m_errReader.join();
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so the stored status answers every later call.
  if (m_status || m_pid <= 0) return m_status;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // The check comes before the deadline test, so a zero timeout still looks once; Running
    // depends on that.
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_exitedAtNs = NowNs();
      // A child killed by SIGKILL, signal 9, reports 137.
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Must be set before joining: a pump whose pipe is held open by a grandchild leaves its loop
      // only on seeing this flag.
      m_exited = true;
      joinReaders();  // what it wrote last is captured before anyone looks
      return m_status;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    // The pidfd turns readable when the child ends, so the poll wakes at once instead of at the
    // next 10 ms step.
    if (m_pidfd >= 0) {
      pollfd p{m_pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
}

void Process::Kill() {
  // After reaping, the system may give the pid to another process, so a finished child must not be
  // signalled.
  if (m_status || m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  (void)Wait(std::chrono::seconds(10));
}

std::string Process::Stderr() const {
  std::lock_guard lock(m_mutex);
  return m_stderr;
}

std::string Process::Stdout() const {
  std::lock_guard lock(m_mutex);
  return m_stdout;
}

bool Process::waitFor(const std::string& stream, std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // Searches everything captured since the start, so text that came before the call counts and
  // nothing is used up. `stream` is a reference and is read only under the lock.
  return m_cv.wait_for(lock, timeout, [&] { return stream.find(needle) != std::string::npos; });
}

bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor(m_stderr, needle, timeout);
}

bool Process::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor(m_stdout, needle, timeout);
}

std::optional<std::string> Process::WaitForLine(Output output, const std::function<bool(const std::string&)>& match,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const auto& lines = m_lines[static_cast<int>(output)];
  auto& next = m_nextLine[static_cast<int>(output)];
  std::unique_lock lock(m_mutex);
  // The lines are scanned once more after a timeout, so one that arrived right at the deadline is
  // still found. `match` runs with m_mutex held and must not call back into this object's output
  // methods.
  for (bool timedOut = false;; timedOut = m_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
    for (; next < lines.size(); ++next) {
      if (match(lines[next])) return lines[next++];
    }
    if (timedOut) return std::nullopt;
  }
}

// ---------------------------------------------------------------- the plugin

std::string DefaultPluginExe() {
  if (const char* exe = std::getenv("BRINDLE_PLUGIN_EXE"); exe && *exe) return exe;
  return BRINDLE_PLUGIN_DEFAULT_EXE;
}

std::vector<std::string> PluginCommand(const std::vector<std::string>& args, std::string exe) {
  std::vector<std::string> argv;
  // The wrapper becomes a single argument and the program to start; a value with spaces is not
  // split into words.
  if (const char* wrapper = std::getenv("BRINDLE_PLUGIN_WRAPPER"); wrapper && *wrapper) argv.emplace_back(wrapper);
  argv.push_back(exe.empty() ? DefaultPluginExe() : std::move(exe));
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// ---------------------------------------------------------------- /proc

ProcSample SampleProc(pid_t pid) {
  ProcSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  {
    std::ifstream in(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or ")", so the fields
    // are counted from the last ")". Skipping two characters lands on the state, field 3.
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
      // Ticks are divided by the system's tick rate: 250 ticks at 100 per second are 2.5 s.
      s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  // The same time to the nanosecond where the process's CPU-time clock can be read: the ticks
  // above are 10 ms, a tenth of a whole burst's CPU.
  clockid_t clock = 0;
  timespec cpu{};
  // Replaces the tick figure only if both calls succeed; otherwise that figure stands.
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &cpu) == 0) {
    s.cpuSeconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
  }
  {
    std::ifstream in(dir + "/status");
    std::string line;
    // atol skips the blanks after the colon and stops at the unit, so "VmRSS:  1234 kB" gives
    // 1234.
    const auto kb = [](const std::string& l) { return std::atol(l.c_str() + l.find(':') + 1); };
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) s.vmHwmKb = kb(line);
      if (line.rfind("VmRSS:", 0) == 0) s.vmRssKb = kb(line);
      if (line.rfind("RssAnon:", 0) == 0) s.rssAnonKb = kb(line);
    }
  }
  // Open descriptors and threads: the entries of /proc/<pid>/fd and /proc/<pid>/task.
  const auto entries = [](const std::string& path) {
    // Stays -1 when the directory cannot be opened, which keeps "unknown" apart from an empty
    // directory.
    int n = -1;
    if (auto* d = ::opendir(path.c_str())) {
      n = 0;
      while (auto* e = ::readdir(d)) {
        // Skips "." and "..". When a process samples itself, the descriptor opendir holds is
        // counted among its fds.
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

}  // namespace peers
