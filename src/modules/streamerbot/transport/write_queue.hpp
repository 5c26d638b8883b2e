#pragma once
// The queue of our messages to Streamer.bot: filled by any thread that sends, emptied by the
// connection's I/O thread, which writes one message at a time in the order queued. It is bounded
// in bytes (a message that would pass the bound is refused at once, never waited for), it fails
// what waits when the connection closes (so that a message reported failed is never written
// afterwards), and it numbers the writes, so that the timer of a write can tell whether that
// write is still the one under way. No networking here: the connection does the writing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace sb {

class WriteQueue {
 public:
  // Runs once with the outcome of a write: empty on success.
  using Done = std::function<void(const std::string& error)>;
  struct Write {
    std::string frame;  // the whole frame, masked
    Done done;
    bool closeAfter = false;  // the connection ends once it is written (our answer to a close)
  };

  // At most `maxBytes` of frames may wait, the one under way included.
  explicit WriteQueue(std::size_t maxBytes) : m_maxBytes(maxBytes) {}

  // Any thread: queue `write`. Fails at once, keeping nothing, once the queue is closed ("connection
  // closed") or, when `bounded`, when the bytes waiting would pass the bound ("write limit
  // reached"). `wake` is set when the writer is idle and must be told to `StartNext`.
  common::Status Push(Write write, bool bounded, bool& wake);

  // The writer: make the next waiting write the one under way and return it, or nullptr when one
  // is already under way, none waits or the queue is closed (the writer is idle then, and the
  // next Push wakes it).
  Write* StartNext();
  // The writer: the number of the write under way (0: none).
  std::uint64_t UnderWay() const { return m_current ? m_seq : 0; }
  // The writer: the write under way has ended; it is handed back, its `done` not yet run (unless
  // `Close` or `FailUnderWay` took it).
  Write Finish();
  // The writer: take the `done` of the write under way, so that it is told now (the write itself
  // keeps its bytes until the socket lets go of them).
  Done TakeUnderWayDone();

  // Any thread: accept nothing more, and hand back the writes that wait (not the one under way)
  // for their writers to be told.
  std::deque<Write> Close();
  bool Closed() const;

 private:
  const std::size_t m_maxBytes;
  mutable std::mutex m_mutex;  // guards what follows, up to the writer's own members
  std::deque<Write> m_waiting;
  std::size_t m_bytes = 0;  // of `m_waiting` and the write under way
  bool m_closed = false;
  bool m_writerBusy = false;  // the writer writes, or has been told to: no need to wake it
  // The writer's own.
  std::optional<Write> m_current;
  std::uint64_t m_seq = 0;
};

}  // namespace sb
