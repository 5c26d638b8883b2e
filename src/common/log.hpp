#pragma once
// The process-wide logger and the two standard-output lines.

#include <functional>
#include <string>
#include <string_view>

namespace common {

// Log one line to standard error: "YYYY/MM/DD HH:MM:SS " in local time, then `message`, then a
// line feed unless `message` already ends with one. Each line is written whole, whatever other
// threads log at the same time. Never waits for standard error: the line is queued for a writer
// thread. While standard error does not take lines as fast as they come, the queue fills up to
// its bound and further lines are dropped and counted; once there is room again one line says
// how many were dropped. Callable from any thread.
void Log(std::string_view message);

// Write `line` to standard output as it is (no time stamp), in one piece. Callable from any thread.
void PrintStdout(std::string_view line);

// Tests: route log lines (with their time stamp) or standard-output text to `sink` instead of
// the real streams, synchronously, on the calling thread; an empty function restores them.
using Sink = std::function<void(std::string_view)>;
void SetLogSink(Sink sink);
void SetStdoutSink(Sink sink);

// The time stamp prefix for now, "YYYY/MM/DD HH:MM:SS ".
std::string TimeStamp();

// End the process at once with `status`, running no destructors (other threads may still be
// inside the clients). Queued log lines are written first, but only while standard error keeps
// taking them: ending never waits long on a stalled log write.
[[noreturn]] void ExitProcess(int status);

}  // namespace common
