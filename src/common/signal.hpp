#pragma once
// One-slot signals: `Send` stores a signal in the free slot (or drops it when the slot is full,
// never blocking); `Wait` takes the stored signal or blocks until one is sent.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace common {

class Signal {
 public:
  // Store a signal unless one is already pending. Callable from any thread; never blocks.
  void Send();
  // Take the pending signal, blocking until there is one.
  void Wait();
  // Take the pending signal if one arrives within `timeout`; returns whether one was taken.
  bool WaitFor(std::chrono::milliseconds timeout);
  // Drop a pending signal (tests).
  void Reset();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_full = false;
};

// The process-wide signals of the Touch Portal connection: pairing succeeded, and the
// connection has ended.
Signal& Connected();
Signal& Done();

}  // namespace common
