#include "common/log.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "common/platform.hpp"

namespace common {

namespace {

// Log lines wait here for the writer thread. The bounds keep a standard error that nobody reads
// from growing the process without end; a line that does not fit is dropped and counted.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxQueuedLines = 16 * 1024;

// How long ending the process waits for queued lines: it gives up once the writer has made no
// progress for kExitQuietBound, and in any case after kExitTotalBound.
constexpr std::chrono::milliseconds kExitQuietBound{100};
constexpr std::chrono::milliseconds kExitTotalBound{500};

void WriteWhole(std::FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

// The logger's state. Allocated once and never freed: the writer thread may still use it while
// the process runs its exit handlers.
struct LogState {
  std::mutex mutex;  // never held across a write to a real stream
  std::condition_variable wake;      // the writer: lines are waiting
  std::condition_variable progress;  // ExitProcess and exit: the writer wrote something
  std::deque<std::string> queue;
  std::size_t queuedBytes = 0;  // queued or held by the writer, not yet written
  std::size_t queuedLines = 0;
  std::uint64_t dropped = 0;  // lines dropped since the last notice
  bool writing = false;       // the writer holds lines it has not finished writing
  bool idle = false;          // the writer waits for lines: a new one must wake it
  std::uint64_t written = 0;  // lines written so far, for progress
  bool writerStarted = false;
  Sink logSink;

  std::mutex stdoutMutex;  // held for one whole standard-output write
  Sink stdoutSink;

  // The notice for lines dropped so far, to be queued in their place. Called with `mutex` held.
  void queueDropNotice() {
    if (dropped == 0) return;
    std::string notice = TimeStamp() + std::to_string(dropped) +
                         " log lines dropped: standard error did not take them fast enough\n";
    dropped = 0;
    queuedBytes += notice.size();
    ++queuedLines;
    queue.push_back(std::move(notice));
  }

  void writerLoop() {
    // Lines that are waiting together leave in one write, up to this many bytes.
    constexpr std::size_t kChunkBytes = 64 * 1024;
    std::string chunk;
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty()) queueDropNotice();
      idle = true;
      wake.wait(lock, [this] { return !queue.empty(); });
      idle = false;
      std::deque<std::string> batch;
      batch.swap(queue);
      writing = true;
      lock.unlock();
      for (std::size_t next = 0; next < batch.size();) {
        std::size_t lines = 0;
        chunk.clear();
        do {
          chunk += batch[next];
          std::string().swap(batch[next]);
          ++next;
          ++lines;
        } while (next < batch.size() && chunk.size() + batch[next].size() <= kChunkBytes);
        WriteWhole(stderr, chunk);
        lock.lock();
        queuedBytes -= chunk.size();
        queuedLines -= lines;
        written += lines;
        lock.unlock();
        progress.notify_all();
      }
      if (chunk.capacity() > kChunkBytes) std::string().swap(chunk);
      lock.lock();
      writing = false;
      progress.notify_all();
    }
  }

  // Wait (bounded) until every queued line is written. Returns at once when nothing is queued.
  void drain() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex);
    std::uint64_t seen = written;
    auto quietUntil = start + kExitQuietBound;
    while (writing || !queue.empty()) {
      const auto deadline = std::min(quietUntil, start + kExitTotalBound);
      if (progress.wait_until(lock, deadline) == std::cv_status::timeout && written == seen) return;
      if (written != seen) {
        seen = written;
        quietUntil = std::chrono::steady_clock::now() + kExitQuietBound;
      }
      if (std::chrono::steady_clock::now() >= start + kExitTotalBound) return;
    }
  }
};

LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

void DrainAtExit() { State().drain(); }

}  // namespace

std::string TimeStamp() {
  std::tm tm = LocalTimeNow();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Log(std::string_view message) {
  std::string line = TimeStamp();
  line.append(message);
  if (line.back() != '\n') line += '\n';

  LogState& state = State();
  bool wake = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.logSink) {
      state.logSink(line);
      return;
    }
    // A line longer than the bound still goes out when nothing else waits.
    const bool fits = state.queuedLines == 0 || (state.queuedLines < kMaxQueuedLines &&
                                                 state.queuedBytes + line.size() <= kMaxQueuedBytes);
    if (!fits) {
      ++state.dropped;
      return;
    }
    state.queueDropNotice();
    state.queuedBytes += line.size();
    ++state.queuedLines;
    state.queue.push_back(std::move(line));
    wake = state.idle;
    if (!state.writerStarted) {
      state.writerStarted = true;
      std::thread([&state] { state.writerLoop(); }).detach();
      // A normal return from main (start-up failures) still writes what is queued, within the
      // same bound as ExitProcess.
      std::atexit(DrainAtExit);
    }
  }
  if (wake) state.wake.notify_one();
}

void PrintStdout(std::string_view line) {
  LogState& state = State();
  std::lock_guard lock(state.stdoutMutex);
  if (state.stdoutSink) {
    state.stdoutSink(line);
  } else {
    WriteWhole(stdout, line);
  }
}

void SetLogSink(Sink sink) {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  state.logSink = std::move(sink);
}

void SetStdoutSink(Sink sink) {
  LogState& state = State();
  std::lock_guard lock(state.stdoutMutex);
  state.stdoutSink = std::move(sink);
}

void ExitProcess(int status) {
  // Standard output is flushed after every write, so there is nothing to flush there; taking its
  // lock could wait on a stalled write.
  State().drain();
  std::_Exit(status);
}

}  // namespace common
