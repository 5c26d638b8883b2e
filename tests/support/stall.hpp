#pragma once
// Filling the way from the Streamer.bot stand-in through the plugin to a Touch Portal that does
// not read, for the tests of what a stalled Touch Portal must not hold up.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "peers/framing.hpp"
#include "peers/streamerbot.hpp"

namespace testing_support {

// Send cheers until Streamer.bot's socket takes nothing more for a while: the plugin's I/O thread
// then waits in a write to Touch Portal. `rest` gets what is left of the frame begun (for
// `FinishFrame`). Returns false when the socket fails or never fills within a minute.
inline bool FillUntilStuck(peers::StreamerBot& streamerBot, std::string& rest) {
  using namespace std::chrono_literals;
  const std::string frame = peers::ServerFrame(
      peers::kText,
      R"({"timeStamp":"t","event":{"source":"Twitch","type":"Cheer"},"data":{"message":{"displayName":")" +
          std::string(16 * 1024, 'n') + R"(","bits":1}}})");
  std::size_t pos = 0;
  int idle = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (idle < 20) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    const long n = streamerBot.SendSome(std::string_view(frame).substr(pos));
    if (n < 0) return false;
    if (n == 0) {
      ++idle;
      std::this_thread::sleep_for(20ms);
      continue;
    }
    idle = 0;
    pos = (pos + static_cast<std::size_t>(n)) % frame.size();
  }
  rest = pos == 0 ? std::string() : frame.substr(pos);
  return true;
}

// Send `rest` once the plugin reads again. Returns false when the socket fails or the time
// (a minute) runs out.
inline bool FinishFrame(peers::StreamerBot& streamerBot, std::string_view rest) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!rest.empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    const long n = streamerBot.SendSome(rest);
    if (n < 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
    if (n == 0) std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace testing_support
