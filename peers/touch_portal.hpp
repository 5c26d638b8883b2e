#pragma once
// Touch Portal, played on loopback: a TCP server that takes one plugin connection at a time and
// accepts the next one when it ends. Everything runs on one I/O thread of its own, started by the
// constructor and joined by the destructor.
//
// In line mode (the default) it records every line the plugin writes, in order, and sends what
// it is told to; it checks nothing about the protocol. In check mode (Expect) every byte the plugin
// writes goes instead to an ExpectStream, which compares it with the exact bytes expected; the
// benchmark relays millions of events that way.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/observer.hpp"

namespace peers {

class ExpectStream;

class TouchPortal {
 public:
  // The port the plugin connects to.
  static constexpr unsigned short kPort = 12136;

  // Listen on 127.0.0.1:`port` (0 picks a free port). Throws boost::system::system_error.
  explicit TouchPortal(unsigned short port = 0);
  ~TouchPortal();
  TouchPortal(const TouchPortal&) = delete;
  TouchPortal& operator=(const TouchPortal&) = delete;

  unsigned short Port() const { return m_port; }

  // Tell `observer` about every line from now on, both ways.
  void SetObserver(Observer observer);

  // Wait until a plugin is connected.
  bool WaitForClient(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Wait until the plugin has closed its connection (since it connected).
  bool WaitForDisconnect(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Wait for the pairing request and answer it with InfoMessage.
  bool Pair(const std::string& settingsJsonArray, std::int64_t pluginVersion = 4);
  // Touch Portal's answer to the pairing request: status "paired", `pluginVersion` and
  // `settingsJsonArray` (JSON array text, e.g. R"([{"Address":"127.0.0.1"}])").
  static std::string InfoMessage(const std::string& settingsJsonArray, std::int64_t pluginVersion = 4);

  // Write `json` followed by a line feed; or `bytes` exactly. False when no plugin is connected or
  // the write failed.
  bool SendLine(std::string_view json);
  bool SendRaw(std::string_view bytes);

  // The next line the plugin wrote (without its line feed), in order; nullopt on timeout.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Skip lines until one contains `needle`, or one for which `match` holds (the lines passed
  // over go to `skipped` if given); nullopt on timeout.
  std::optional<std::string> WaitForLine(std::string_view needle,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds timeout,
                                         std::vector<std::string>* skipped = nullptr);
  // Every line received so far, in order.
  std::vector<std::string> Lines() const;

  // Shut the plugin's connection down in both directions, as Touch Portal closing would (the
  // server goes on listening).
  void CloseClient();
  // Drop the plugin's connection at once, if any, and forget the lines not read yet.
  void Reset();

  // Check mode: every byte from now on goes to `stream` until Unexpect(). A partial line still
  // buffered goes first; whole lines not read yet are forgotten.
  void Expect(ExpectStream* stream);
  void Unexpect();
  // Wait until the stream has all its events (true), a difference was found, the plugin
  // disconnected or the time is up.
  bool WaitExpected(std::chrono::milliseconds timeout);
  // Wait until at least `events` of the stream's events arrived (true), or as WaitExpected.
  bool WaitDone(std::uint64_t events, std::chrono::milliseconds timeout);
  // The stream's failure, if any (empty otherwise).
  std::string ExpectError() const;

  // Stop reading the connection (the socket buffers fill and the plugin's writes block), or read
  // again.
  void SetReading(bool reading);
  std::uint64_t BytesRead() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  unsigned short m_port = 0;
};

}  // namespace peers
