#pragma once
// The few calls that differ between Windows and POSIX systems.

#include <ctime>

namespace common {

// The current local time, broken down.
std::tm LocalTimeNow();

// Put standard output and standard error into binary mode, so that "\n" stays one byte on
// Windows. Does nothing elsewhere.
void SetBinaryStdio();

}  // namespace common
