// One-slot signals and the two the process uses: see the header.

#include "common/signal.hpp"

namespace common {

void Signal::Send() {
  {
    std::lock_guard lock(m_mutex);
    if (m_full) return;
    m_full = true;
  }
  m_cv.notify_all();
}

void Signal::Wait() {
  std::unique_lock lock(m_mutex);
  m_cv.wait(lock, [this] { return m_full; });
  m_full = false;
}

bool Signal::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  if (!m_cv.wait_for(lock, timeout, [this] { return m_full; })) return false;
  m_full = false;
  return true;
}

void Signal::Reset() {
  std::lock_guard lock(m_mutex);
  m_full = false;
}

Signal& Connected() {
  static Signal s;
  return s;
}

Signal& Done() {
  static Signal s;
  return s;
}

}  // namespace common
