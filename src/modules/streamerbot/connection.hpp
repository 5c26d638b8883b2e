#pragma once
// One WebSocket client connection to Streamer.bot.
//
// Each connection has an I/O thread of its own that owns the socket. Beast does the opening
// handshake; after it, one read brings in as many frames as have arrived, and that thread handles
// each message straight from the read buffer: nothing is copied or queued between threads, and
// while messages are being handled (their states written to Touch Portal) nothing more is read.
// A slow Touch Portal therefore slows the reading from Streamer.bot down instead of filling memory.

#include <chrono>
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
// How long the peer may stay silent, pings unanswered, before the connection counts as lost.
inline constexpr std::chrono::seconds kIdleTimeout{30};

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
  Connection();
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
  // `Open` succeeded.
  void Start(MessageHandler onMessage, DrainedHandler onDrained = nullptr);

  // Wait until reading has ended for good (no handler runs any more) and return why. Called on
  // the thread that supervises the connection, never on the I/O thread.
  std::string WaitEnded();

  // Queue `text` as one text message; writes go out one at a time in the order queued. `done`
  // (may be empty) runs on the I/O thread with the outcome. A write that takes longer than
  // `kWriteTimeout` drops the connection. Callable from any thread, the I/O thread included.
  void Send(std::string text, WriteDone done);

  // Write `text` as one text message and wait for it, at most `kWriteTimeout` and a little more;
  // when that runs out the connection is dropped. Callable from any thread but the I/O thread.
  common::Status Write(std::string text);

  // Run `task` on the I/O thread once `delay` has passed (at once for zero), unless the
  // connection has been closed or reading has ended by then. Callable from any thread.
  void After(std::chrono::milliseconds delay, std::function<void()> task);

  // Close the network connection without a closing handshake: an `Open` in progress fails,
  // reading ends, pending and later writes fail. Callable from any thread, any number of times.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace sb
