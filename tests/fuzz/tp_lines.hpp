#pragma once
// What every text bound for Touch Portal must be, checked by the fuzz targets: whole lines, each
// one strict JSON object of bounded size. A line that is not ends the run (a finding).

#include <cstdlib>
#include <string_view>

#include "common/json.hpp"
#include "common/log.hpp"

namespace fuzzing {

// Far above any line the plugin writes from one reading (a few values of at most 4 KiB each,
// escaped), far below what an unbounded value would make.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

inline void CheckLines(std::string_view lines) {
  if (!lines.empty() && lines.back() != '\n') std::abort();
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    if (line.size() > kMaxLineBytes || line.front() != '{' || !common::json::IsValid(line)) std::abort();
    lines.remove_prefix(end + 1);
  }
}

// Log lines go nowhere: the targets check what they send, not what they tell.
inline void QuietLog() {
  static const bool quiet = [] {
    common::SetLogSink([](std::string_view) {});
    common::SetStdoutSink([](std::string_view) {});
    return true;
  }();
  static_cast<void>(quiet);
}

}  // namespace fuzzing
