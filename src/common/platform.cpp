// The Windows and POSIX versions of the platform calls: see the header.

#include "common/platform.hpp"

#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace common {

std::tm LocalTimeNow() { return LocalTime(std::time(nullptr)); }

std::tm LocalTime(std::time_t time) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &time);
#else
  localtime_r(&time, &tm);
#endif
  return tm;
}

void SetBinaryStdio() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

}  // namespace common
