#pragma once
// The one clock the stand-ins time-stamp with, so that arrival times from either stand-in and
// from the caller compare.

#include <chrono>
#include <cstdint>

namespace peers {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace peers
