#pragma once
// A deliberately simple Touch Portal for tests and the demo: a loopback TCP server that takes
// one plugin connection at a time, records every line the plugin writes and sends what the test
// tells it to. It checks nothing about the protocol.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fakes {

class FakeTouchPortal {
 public:
  // Listen on 127.0.0.1:`port` (0 picks a free port).
  explicit FakeTouchPortal(unsigned short port = 0);
  ~FakeTouchPortal();
  FakeTouchPortal(const FakeTouchPortal&) = delete;
  FakeTouchPortal& operator=(const FakeTouchPortal&) = delete;

  unsigned short Port() const { return m_port; }

  // Wait until a plugin is connected.
  bool WaitForClient(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Wait for the pairing request and answer with status "paired", `pluginVersion` and
  // `settingsJsonArray` (JSON array text, e.g. R"([{"Address":"127.0.0.1"}])").
  bool Pair(const std::string& settingsJsonArray, std::int64_t pluginVersion = 4);

  // Write `json` followed by a line feed; or `bytes` exactly.
  void SendLine(std::string_view json);
  void SendRaw(std::string_view bytes);

  // The next line the plugin wrote (without its line feed), in order; nullopt on timeout.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Skip lines until one contains `needle`; nullopt on timeout.
  std::optional<std::string> WaitForLine(std::string_view needle,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every line received so far, in order.
  std::vector<std::string> Lines() const;
  // Whether the plugin closed its connection since it connected.
  bool WaitForDisconnect(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Close the plugin's connection (the server goes on listening).
  void CloseClient();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  unsigned short m_port = 0;
};

}  // namespace fakes
