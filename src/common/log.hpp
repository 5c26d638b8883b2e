#pragma once
// The process-wide logger and the two standard-output lines.

#include <functional>
#include <string>
#include <string_view>

namespace common {

// Log one line to standard error: "YYYY/MM/DD HH:MM:SS " in local time, then `message`, then a
// line feed unless `message` already ends with one. Control characters in `message` other than
// the line feeds that end it are written as escapes (`\n`, `\r`, `\t`, `\u00XX`, also for C1
// controls), so that no text from a peer can begin a line of its own. Each line is written whole, whatever other
// threads log at the same time. Never waits for standard error: the line is queued for a writer
// thread. While standard error does not take lines as fast as they come (or refuses them), the
// queue fills up to its bound and further lines are dropped and counted; once there is room again
// one line says how many were dropped. Callable from any thread.
void Log(std::string_view message);

// Gather the lines the calling thread logs from now on and hand them to the log's writer together
// at `ReleaseLogLines` (or sooner, whenever they fill 64 KiB), in the order they were logged: the
// lines of one read from a peer cost one hand-over and at most one write, not one each. Lines that
// go to a test's sink are not gathered. Calling it again while gathering changes nothing.
void HoldLogLines();
// Hand the lines the calling thread has gathered to the log's writer, and stop gathering.
void ReleaseLogLines();

// `Log` with a carriage return before `message`, kept verbatim (the update check's error lines
// begin so).
void LogAfterCarriageReturn(std::string_view message);

// Write `line` to standard output as it is (no time stamp), in one piece, keeping its bytes and
// the order of lines. Never waits for standard output: like a log line, it is queued for a writer
// thread of its own within the same bounds, and lines that find no room are dropped and counted;
// the count goes to the log (standard output keeps only the lines given here). Callable from any
// thread.
void PrintStdout(std::string_view line);

// Start the writer threads of standard error and standard output, and on POSIX systems ignore
// SIGPIPE, so that a reader of either stream that goes away fails the writes (whose lines are
// counted as dropped) rather than ending the process. Called once at process start; logging
// before it starts the writers itself. Should a writer thread not start, lines are written on the
// calling thread instead, and the next line tries to start it again.
void StartOutput();

// Tests: route log lines (with their time stamp) or standard-output text to `sink` instead of
// the real streams, synchronously, on the calling thread; an empty function restores them.
using Sink = std::function<void(std::string_view)>;
void SetLogSink(Sink sink);
void SetStdoutSink(Sink sink);

// The time stamp prefix for now, "YYYY/MM/DD HH:MM:SS ".
std::string TimeStamp();

// End the process at once with `status`, running no destructors (other threads may still be
// inside the clients). Queued lines of standard output and the log are written first, but only
// while the streams keep taking them: ending never waits long on a stalled write.
[[noreturn]] void ExitProcess(int status);

}  // namespace common
