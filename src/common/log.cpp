// The log and standard output: one bounded queue and writer thread for each stream, with drop
// accounting, and the ending of the process that writes what is queued first.

#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <cerrno>
#include <csignal>
#include <unistd.h>
#endif

#include "common/platform.hpp"

namespace common {

namespace {

// Lines wait in each stream's queue for its writer thread. The bounds keep a stream that nobody
// reads from growing the process without end; a line that does not fit is dropped and counted.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxQueuedLines = 16 * 1024;
// "YYYY/MM/DD HH:MM:SS ": the time stamp's length in the years it is written for.
constexpr std::size_t kTimeStampBytes = 20;

// How long ending the process waits for queued lines: it gives up on a stream once its writer
// has made no progress for kExitQuietBound, and in any case after kExitTotalBound.
constexpr std::chrono::milliseconds kExitQuietBound{100};
constexpr std::chrono::milliseconds kExitTotalBound{500};

// Write all of `bytes` to the file descriptor `fd`; false when the stream refused them (a reader
// that went away, a closed descriptor). Short writes are continued.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const int n = ::_write(fd, bytes.data(), piece);
    if (n <= 0) return false;
#else
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
#endif
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One output stream behind a bounded queue and a writer thread of its own, so that callers never
// wait for the stream. Lines leave whole and in the order they were queued. Lines that find the
// queue full, or that the stream refuses, are dropped and counted, and the count is reported
// once lines flow again. Should the writer thread not start (the system is out of threads or
// memory), lines are written on the caller's thread instead, and the next line tries again.
class LineWriter {
 public:
  // `notice` gives the line that reports `dropped` lines. `inStream`: the notice goes into this
  // stream, in place of the lines it counts; otherwise it goes to the log.
  LineWriter(int fd, std::string (*notice)(std::uint64_t dropped), bool inStream)
      : m_fd(fd), m_notice(notice), m_noticeInStream(inStream) {}

  // Queue `line`, which holds `lines` whole lines (one unless the caller gathered them). When
  // `reuse` is given, it gets an emptied buffer of earlier lines to gather into, if one is spare.
  void Submit(std::string line, std::uint64_t lines = 1, std::string* reuse = nullptr) {
    std::uint64_t report = 0;
    bool wake = false;
    std::unique_lock lock(m_mutex);
    if (m_sink) {
      m_sink(line);
      return;
    }
    if (!startLocked()) {
      // No writer thread: write here. Nothing is queued, since only a writer takes lines off.
      std::string notice = takeNotice(report);
      std::unique_lock stream(m_streamMutex);
      lock.unlock();
      const bool written = WriteAll(m_fd, notice + line);
      stream.unlock();
      if (!written) {
        lock.lock();
        m_dropped += report + lines;
        lock.unlock();
        report = 0;
      }
      if (!m_noticeInStream && report) Log(m_notice(report));
      return;
    }
    // A line longer than the bound still goes out when nothing else waits.
    const bool fits =
        m_queuedLines == 0 || (m_queuedLines < kMaxQueuedLines && m_queuedBytes + line.size() <= kMaxQueuedBytes);
    if (!fits) {
      m_dropped += lines;
      return;
    }
    if (std::string notice = takeNotice(report); !notice.empty()) push(std::move(notice), report);
    push(std::move(line), lines);
    if (reuse && !m_spares.empty()) {
      reuse->swap(m_spares.back());
      m_spares.pop_back();
    }
    wake = m_idle;
    lock.unlock();
    if (wake) m_wake.notify_one();
    if (!m_noticeInStream && report) Log(m_notice(report));
  }

  // Start the writer thread unless it runs; false when it could not be started.
  bool Start() {
    std::lock_guard lock(m_mutex);
    return startLocked();
  }

  void SetSink(Sink sink) {
    std::lock_guard lock(m_mutex);
    m_hasSink = static_cast<bool>(sink);
    m_sink = std::move(sink);
  }

  // Whether lines go to a test's sink. Callable from any thread.
  bool HasSink() const { return m_hasSink.load(std::memory_order_relaxed); }

  // Wait until every queued line is written, the stream stays without progress for
  // kExitQuietBound, or `deadline` passes. Returns at once when nothing is queued.
  void Drain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    std::uint64_t seen = m_written;
    auto quietUntil = std::chrono::steady_clock::now() + kExitQuietBound;
    while (m_writing || !m_queue.empty()) {
      if (m_progress.wait_until(lock, std::min(quietUntil, deadline)) == std::cv_status::timeout && m_written == seen) {
        return;
      }
      if (m_written != seen) {
        seen = m_written;
        quietUntil = std::chrono::steady_clock::now() + kExitQuietBound;
      }
      if (std::chrono::steady_clock::now() >= deadline) return;
    }
  }

 private:
  struct Entry {
    std::string text;
    std::uint64_t lines = 1;  // the lines it stands for: a notice stands for those it counts
  };

  const int m_fd;
  std::string (*const m_notice)(std::uint64_t);
  const bool m_noticeInStream;

  std::mutex m_mutex;                  // never held across a write to the stream
  std::mutex m_streamMutex;            // held for each write to the stream; taken after m_mutex, never before
  std::condition_variable m_wake;      // the writer: lines are waiting
  std::condition_variable m_progress;  // Drain: the writer wrote something
  std::deque<Entry> m_queue;
  std::size_t m_queuedBytes = 0;  // queued or held by the writer, not yet written
  std::size_t m_queuedLines = 0;
  std::uint64_t m_dropped = 0;  // lines dropped since the last notice
  bool m_writing = false;       // the writer holds lines it has not finished writing
  bool m_idle = false;          // the writer waits for lines: a new one must wake it
  bool m_refused = false;       // the stream refused the last write
  bool m_started = false;       // the writer thread runs
  std::uint64_t m_written = 0;  // entries done so far, for progress
  // Emptied buffers of written lines, for the next gathered ones (at most kSpares, their list
  // sized once).
  static constexpr std::size_t kSpares = 4;
  static constexpr std::size_t kSpareBytes = 16 * 1024;  // a larger buffer is given back
  std::vector<std::string> m_spares = [] {
    std::vector<std::string> spares;
    spares.reserve(kSpares);
    return spares;
  }();
  Sink m_sink;
  std::atomic<bool> m_hasSink{false};

  // Called with m_mutex held.
  bool startLocked() {
    if (m_started) return true;
    try {
      std::thread([this] { writerLoop(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    m_started = true;
    return true;
  }

  // The notice for the lines dropped so far when it goes into this stream (else ""); `count`
  // gets how many lines it reports, and the count starts again. Called with m_mutex held.
  std::string takeNotice(std::uint64_t& count) {
    count = m_dropped;
    m_dropped = 0;
    if (count == 0 || !m_noticeInStream) return {};
    return m_notice(count);
  }

  void push(std::string text, std::uint64_t lines) {
    m_queuedBytes += text.size();
    ++m_queuedLines;
    m_queue.push_back(Entry{std::move(text), lines});
  }

  void writerLoop() {
    // Lines that are waiting together leave in one write, up to this many bytes.
    constexpr std::size_t kChunkBytes = 64 * 1024;
    std::string chunk;
    std::vector<std::string> spares;  // kept from written entries for m_spares rather than freed
    spares.reserve(kSpares);
    // Swapped with the queue, and emptied, not freed, after each write: the two lists keep their
    // room, so that a steady trickle of lines allocates no list nodes.
    std::deque<Entry> batch;
    std::unique_lock lock(m_mutex);
    for (;;) {
      // Once the queue is empty, the lines dropped meanwhile are reported; not after a refused
      // write, though, where the notice would only be refused in turn: the next line brings it.
      if (m_queue.empty() && !m_refused) {
        std::uint64_t report = 0;
        if (std::string notice = takeNotice(report); !notice.empty()) {
          push(std::move(notice), report);
        } else if (report) {
          lock.unlock();
          Log(m_notice(report));
          lock.lock();
        }
      }
      m_idle = true;
      m_wake.wait(lock, [this] { return !m_queue.empty(); });
      m_idle = false;
      batch.swap(m_queue);
      m_writing = true;
      lock.unlock();
      for (std::size_t next = 0; next < batch.size();) {
        std::size_t entries = 0;
        std::uint64_t lines = 0;
        chunk.clear();
        do {
          chunk += batch[next].text;
          lines += batch[next].lines;
          if (spares.size() < kSpares && batch[next].text.capacity() <= kSpareBytes) {
            spares.push_back(std::move(batch[next].text));
            spares.back().clear();
          } else {
            std::string().swap(batch[next].text);
          }
          ++next;
          ++entries;
        } while (next < batch.size() && chunk.size() + batch[next].text.size() <= kChunkBytes);
        std::unique_lock stream(m_streamMutex);
        const bool written = WriteAll(m_fd, chunk);
        stream.unlock();
        lock.lock();
        m_queuedBytes -= chunk.size();
        m_queuedLines -= entries;
        m_written += entries;
        m_refused = !written;
        if (!written) m_dropped += lines;
        lock.unlock();
        m_progress.notify_all();
      }
      if (chunk.capacity() > kChunkBytes) std::string().swap(chunk);
      batch.clear();
      lock.lock();
      while (!spares.empty() && m_spares.size() < kSpares) {
        m_spares.push_back(std::move(spares.back()));
        spares.pop_back();
      }
      spares.clear();
      m_writing = false;
      m_progress.notify_all();
    }
  }
};

std::string LogDropNotice(std::uint64_t dropped) {
  return TimeStamp() + std::to_string(dropped) + " log lines dropped: standard error did not take them fast enough\n";
}

std::string StdoutDropNotice(std::uint64_t dropped) {
  return std::to_string(dropped) + " standard-output lines dropped: standard output did not take them fast enough";
}

// The two writers. Allocated once and never freed: a writer thread may still use them while the
// process runs its exit handlers.
struct Writers {
  LineWriter log{2, &LogDropNotice, true};
  // Standard output carries messages as they came: its drop notices go to the log.
  LineWriter out{1, &StdoutDropNotice, false};
};

void DrainAll();

Writers& State() {
  static Writers* writers = [] {
    auto* made = new Writers;
    // A normal return from main (start-up failures) still writes what is queued, within the same
    // bound as ExitProcess.
    std::atexit(DrainAll);
    return made;
  }();
  return *writers;
}

void DrainAll() {
  const auto deadline = std::chrono::steady_clock::now() + kExitTotalBound;
  // Standard output first: a notice of its dropped lines goes to the log.
  State().out.Drain(deadline);
  State().log.Drain(deadline);
}

}  // namespace

namespace {

// Append the time stamp prefix for now. Breaking the time down and formatting it costs more than
// the rest of a line, so each thread makes the text once a second and copies it until the second
// changes.
void AppendTimeStamp(std::string& out) {
  struct Cached {
    std::time_t second = -1;
    char text[96] = {};
    std::size_t size = 0;
  };
  thread_local Cached cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached.second) {
    const std::tm tm = LocalTime(now);
    const int n = std::snprintf(cached.text, sizeof cached.text, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached.size = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof cached.text - 1) : 0;
    cached.second = now;
  }
  out.append(cached.text, cached.size);
}

}  // namespace

std::string TimeStamp() {
  std::string stamp;
  AppendTimeStamp(stamp);
  return stamp;
}

void StartOutput() {
#ifndef _WIN32
  // A reader of standard output or standard error that goes away must not end the process: the
  // write fails instead, and the writer counts the lines as dropped.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  State().log.Start();
  State().out.Start();
}

namespace {

// Append `text` with its control characters (C0, DEL and C1) written as escapes, so that no text
// can begin a line of its own or rewrite one on a terminal.
void AppendEscaped(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  const auto escape = [&](unsigned char c) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  };
  // Most texts hold nothing to escape: one pass finds the first byte that may need it.
  std::size_t first = 0;
  while (first < text.size()) {
    const auto c = static_cast<unsigned char>(text[first]);
    if (c < 0x20 || c == 0x7F || c == 0xC2) break;
    ++first;
  }
  out.append(text.substr(0, first));
  std::size_t plain = first;  // start of the run not yet appended
  for (std::size_t i = first; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
    if (c >= 0x20 && c != 0x7F && !c1) continue;
    out.append(text.substr(plain, i - plain));
    if (c1) ++i;  // U+0080..U+009F: written by its code point
    escape(static_cast<unsigned char>(text[i]));
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

// The lines a thread gathers between HoldLogLines and ReleaseLogLines.
struct HeldLines {
  std::string text;
  std::uint64_t lines = 0;
  bool holding = false;

  void Release() {
    if (lines == 0) return;
    State().log.Submit(std::move(text), std::exchange(lines, 0), &text);
    text.clear();
  }
  // A thread that ends while it holds lines still has them written.
  ~HeldLines() { Release(); }
};

// Gathered lines leave at the latest once they fill this many bytes.
constexpr std::size_t kHeldBytes = 64 * 1024;

thread_local HeldLines t_held;

void SubmitLog(std::string_view opening, std::string_view message) {
  // Line feeds that end the message are its own line ending; everything before them is text.
  std::size_t end = message.size();
  while (end > 0 && message[end - 1] == '\n') --end;
  HeldLines& held = t_held;
  const bool hold = held.holding && !State().log.HasSink();
  std::string single;
  std::string& line = hold ? held.text : single;
  line.reserve(line.size() + kTimeStampBytes + message.size() + opening.size() + 1);
  AppendTimeStamp(line);
  line.append(opening);
  AppendEscaped(line, message.substr(0, end));
  line.append(message.substr(end));
  if (line.back() != '\n') line += '\n';
  if (!hold) return State().log.Submit(std::move(single));
  ++held.lines;
  if (held.text.size() >= kHeldBytes) held.Release();
}

}  // namespace

void Log(std::string_view message) { SubmitLog({}, message); }

void HoldLogLines() { t_held.holding = true; }

void ReleaseLogLines() {
  t_held.holding = false;
  t_held.Release();
}

void LogAfterCarriageReturn(std::string_view message) { SubmitLog("\r", message); }

void PrintStdout(std::string_view line) { State().out.Submit(std::string(line)); }

void SetLogSink(Sink sink) { State().log.SetSink(std::move(sink)); }

void SetStdoutSink(Sink sink) { State().out.SetSink(std::move(sink)); }

void ExitProcess(int status) {
  DrainAll();
  std::_Exit(status);
}

}  // namespace common
