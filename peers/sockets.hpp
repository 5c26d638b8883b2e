#pragma once
// Plain non-blocking loopback sockets (POSIX), for the benchmark's own clients of the stand-ins:
// the minimal relay and the sinks that measure the stand-ins alone. Every wait takes a time limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "peers/clock.hpp"

namespace peers {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      m_fd = other.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void Reset();

 private:
  int m_fd = -1;
};

// Connect to 127.0.0.1:port (non-blocking afterwards); invalid on failure.
Fd ConnectLoopback(std::uint16_t port, Millis timeout);

// >0 bytes read; 0 when nothing came within `timeoutMs`; -1 when the peer closed or failed.
long ReadSome(int fd, char* buffer, std::size_t size, int timeoutMs);
// Write everything before `deadline`; false on failure or when the deadline passed.
bool WriteAll(int fd, const char* data, std::size_t size, Clock::time_point deadline);
inline bool WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  return WriteAll(fd, data.data(), data.size(), deadline);
}

// The client side of the WebSocket opening handshake: asks for ws://127.0.0.1:port/ and checks
// the answer is 101. Bytes that followed the answer go to `leftover`. False (with `error`) on
// failure.
bool ClientHandshake(int fd, std::uint16_t port, Clock::time_point deadline, std::string& leftover, std::string& error);

}  // namespace peers
