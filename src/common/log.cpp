#include "common/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/platform.hpp"

namespace common {

namespace {

std::mutex& StreamMutex() {
  static std::mutex m;
  return m;
}
Sink& LogSink() {
  static Sink s;
  return s;
}
Sink& StdoutSink() {
  static Sink s;
  return s;
}

void WriteWhole(std::FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string TimeStamp() {
  std::tm tm = LocalTimeNow();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Log(std::string_view message) {
  std::string line = TimeStamp();
  line.append(message);
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(StreamMutex());
  if (LogSink()) {
    LogSink()(line);
  } else {
    WriteWhole(stderr, line);
  }
}

void PrintStdout(std::string_view line) {
  std::lock_guard lock(StreamMutex());
  if (StdoutSink()) {
    StdoutSink()(line);
  } else {
    WriteWhole(stdout, line);
  }
}

void SetLogSink(Sink sink) {
  std::lock_guard lock(StreamMutex());
  LogSink() = std::move(sink);
}

void SetStdoutSink(Sink sink) {
  std::lock_guard lock(StreamMutex());
  StdoutSink() = std::move(sink);
}

void ExitProcess(int status) {
  {
    std::lock_guard lock(StreamMutex());
    std::fflush(stdout);
    std::fflush(stderr);
  }
  std::_Exit(status);
}

}  // namespace common
