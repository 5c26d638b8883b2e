#pragma once
// The few calls that differ between Windows and POSIX systems.

#include <ctime>

namespace common {

// The current local time, broken down.
std::tm LocalTimeNow();
// The local time at `time`, broken down.
std::tm LocalTime(std::time_t time);

// Put standard output and standard error into binary mode, so that "\n" stays one byte on
// Windows. Does nothing elsewhere.
void SetBinaryStdio();

}  // namespace common
