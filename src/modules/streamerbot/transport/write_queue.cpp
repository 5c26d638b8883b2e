// The bounded queue of our messages to Streamer.bot: see the header.

#include "modules/streamerbot/transport/write_queue.hpp"

#include <utility>

#include "modules/streamerbot/transport/connection.hpp"

namespace sb {

common::Status WriteQueue::Push(Write write, bool bounded, bool& wake) {
  std::lock_guard lock(m_mutex);
  wake = false;
  if (m_closed) return common::Status::Fail("connection closed");
  // Exactly reaching the bound is allowed: with a bound of 100 and 60 queued, 40 more bytes pass
  // and 41 fail.
  if (bounded && m_bytes + write.frame.size() > m_maxBytes) return common::Status::Fail(kWriteLimitReached);
  m_bytes += write.frame.size();
  m_waiting.push_back(std::move(write));
  // Only the push that finds the writer idle asks for a wake; later ones see the flag already set.
  wake = !std::exchange(m_writerBusy, true);
  return {};
}

WriteQueue::Write* WriteQueue::StartNext() {
  if (m_current) return nullptr;
  std::lock_guard lock(m_mutex);
  if (m_waiting.empty() || m_closed) {
    // Cleared under the lock that saw the queue empty, so a concurrent Push is either found here
    // or wakes the writer.
    m_writerBusy = false;
    return nullptr;
  }
  m_current = std::move(m_waiting.front());
  m_waiting.pop_front();
  ++m_seq;
  return &*m_current;
}

WriteQueue::Write WriteQueue::Finish() {
  Write write = std::move(*m_current);
  m_current.reset();
  std::lock_guard lock(m_mutex);
  m_bytes -= write.frame.size();
  return write;
}

WriteQueue::Done WriteQueue::TakeUnderWayDone() {
  if (!m_current) return nullptr;
  // Leaves an empty `done` behind, so the write that Finish returns cannot report twice.
  return std::exchange(m_current->done, nullptr);
}

std::deque<WriteQueue::Write> WriteQueue::Close() {
  std::deque<Write> waiting;
  std::lock_guard lock(m_mutex);
  m_closed = true;
  // `m_bytes` keeps counting these, which no longer matters as Push now refuses everything.
  waiting.swap(m_waiting);
  return waiting;
}

bool WriteQueue::Closed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

}  // namespace sb
