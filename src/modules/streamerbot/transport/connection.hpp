#pragma once
// One WebSocket client connection to Streamer.bot.
//
// Each connection has an I/O thread of its own that owns the socket. Beast does the opening
// handshake; after it, one read brings in as many frames as have arrived, and that thread handles
// each message straight from the read buffer: nothing is copied or queued between threads, and
// while messages are being handled (their states written to Touch Portal) nothing more is read.
// A slow Touch Portal therefore slows the reading from Streamer.bot down instead of filling memory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sb {

// The largest inbound message we take; a larger one ends the connection.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// How long one write may take before the connection counts as stalled and is dropped.
inline constexpr std::chrono::seconds kWriteTimeout{10};
// After this long without a frame from the peer it is pinged.
inline constexpr std::chrono::seconds kPingAfter{15};
// How long the peer may stay silent, pings unanswered, before the connection counts as lost:
// counted from the last frame that came from it.
inline constexpr std::chrono::seconds kIdleTimeout{30};
// The most bytes of our messages that may wait to be written (the one being written included);
// a message that would pass it is refused at once.
inline constexpr std::size_t kMaxQueuedWriteBytes = 32 * 1024 * 1024;
// The close code of a plugin that is going away (RFC 6455 Section 7.4.1).
inline constexpr std::uint16_t kCloseGoingAway = 1001;
// Why a message was refused at that bound.
inline constexpr const char* kWriteLimitReached = "write limit reached";

// The limits of one connection: the constants above, unless a test shortens them.
struct ConnectionLimits {
  std::chrono::steady_clock::duration writeTimeout = kWriteTimeout;
  std::chrono::steady_clock::duration pingAfter = kPingAfter;
  std::chrono::steady_clock::duration idleTimeout = kIdleTimeout;
  std::size_t maxQueuedWriteBytes = kMaxQueuedWriteBytes;
};

// `d` in seconds for the log: whole seconds as a whole number ("10"), a shortened limit with
// its fraction ("0.25").
std::string SecondsText(std::chrono::steady_clock::duration d);

class Connection {
 public:
  // Runs on the I/O thread for each whole inbound message (reassembled from its frames), in
  // arrival order. `message` is valid only during the call.
  using MessageHandler = std::function<void(std::string_view message)>;
  // Runs on the I/O thread after the messages that arrived together have all been handled, before
  // reading waits for more.
  using DrainedHandler = std::function<void()>;
  // Runs on the I/O thread once a write has ended: `error` is empty on success.
  using WriteDone = std::function<void(const std::string& error)>;

  // Starts the I/O thread; no network connection yet.
  explicit Connection(ConnectionLimits limits = {});
  // Closes the network connection and joins the I/O thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Open the WebSocket connection to the "ws://" `url`: the TCP connection and the opening
  // handshake together must finish within `timeout`. No proxy, no subprotocol and no compression
  // extension. Returns an error when the URL is malformed, the host cannot be resolved or reached,
  // the handshake fails, the time runs out, or `Close` was called. Called once, on the thread
  // that connects; messages are not read before `Start`.
  common::Status Open(std::string_view url, std::chrono::milliseconds timeout);

  // Start reading: `onMessage` runs for every inbound message until reading ends (the peer's
  // close frame, which is answered; a failure, a breach of the protocol included; `kIdleTimeout`
  // of silence; `Close`), and `onDrained` (may be empty) each time the messages read so far are
  // all handled. An exception thrown by either drops that message only. Called once, after
  // `Open` succeeded. When the connection ends for a breach of the protocol, a message it cannot
  // take or silence, a close frame with the code that says so is sent first if the socket takes
  // it at once (nothing waits for the answer).
  void Start(MessageHandler onMessage, DrainedHandler onDrained = nullptr);

  // Wait until reading has ended for good (no handler runs any more) and return why: the peer's
  // close code and reason, the breach of the protocol, the silence, the stalled write, the
  // socket's error. Called on the thread that supervises the connection, never on the I/O thread.
  std::string WaitEnded();

  // Queue `text` as one text message and return at once; messages go out one at a time in the
  // order queued. Fails at once, queueing nothing, when the connection is closed or when the
  // bytes waiting to be written would pass `kMaxQueuedWriteBytes` (`kWriteLimitReached`); `done`
  // never runs then. Otherwise `done` (may be empty) runs once with the outcome (empty on
  // success): on the I/O thread, or on the thread that calls `Close` while the message still
  // waits. A message reported as failed is never written afterwards. A write that takes longer
  // than `kWriteTimeout` drops the connection. Callable from any thread, the I/O thread included;
  // never waits for the network.
  common::Status Send(std::string text, WriteDone done);

  // Run `task` on the I/O thread once `delay` has passed (at once for zero), unless the
  // connection has been closed or reading has ended by then. Callable from any thread.
  void After(std::chrono::milliseconds delay, std::function<void()> task);

  // Close the network connection without a closing handshake: an `Open` in progress fails,
  // reading ends, queued and later messages fail. With a `closeCode` (1001: the plugin is going
  // away) a close frame with it goes first if the socket takes it at once; nothing waits for the
  // answer. Callable from any thread, any number of times; never waits for the I/O thread.
  void Close(std::uint16_t closeCode = 0);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace sb
