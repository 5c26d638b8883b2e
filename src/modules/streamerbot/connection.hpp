#pragma once
// One WebSocket client connection to Streamer.bot.
//
// A Beast stream must not be read on one thread while another writes to it, and it answers pings
// and close frames only while a read is pending. So each connection has an I/O thread of its own
// that owns the stream: it keeps a read pending at all times, queues every whole inbound message
// for the reader thread, and performs writes one at a time in the order they were asked for.
// Callers on other threads block until their own write has finished.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sb {

class Connection {
 public:
  // Starts the I/O thread; no network connection yet.
  Connection();
  // Closes the network connection and joins the I/O thread. Must not run while another thread is
  // inside `Open`, `Read` or `Write`.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Open the WebSocket connection to the "ws://" `url`: the TCP connection and the opening
  // handshake together must finish within `timeout`. No proxy, no subprotocol and no compression
  // extension. Returns an error when the URL is malformed, the host cannot be resolved or reached,
  // the handshake fails, the time runs out, or `Close` was called. Called once, on the thread
  // that connects.
  common::Status Open(std::string_view url, std::chrono::milliseconds timeout);

  // Wait for the next whole inbound message (reassembled from its frames, whatever its frame type)
  // and store it in `message`. Messages are returned in arrival order; after a read failure (the
  // peer's close frame included, which has been answered) the queued messages still come first,
  // then the failure. After `Close` it fails at once. Called on the reader thread only.
  common::Status Read(std::string& message);

  // Write `text` as one text message and wait until it is written. Fails once the connection is
  // closed. Callable from any thread but the I/O thread; concurrent writes never interleave.
  common::Status Write(std::string text);

  // Close the network connection without a closing handshake: an `Open` in progress fails, `Read`
  // and pending or later writes fail. Callable from any thread, any number of times.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace sb
