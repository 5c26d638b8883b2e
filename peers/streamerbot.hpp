#pragma once
// Streamer.bot, played on loopback: a WebSocket server on 127.0.0.1 that accepts any number of
// connections, one after the other, greets each with a Hello, answers Subscribe and GetActions,
// records every message a client sends, and sends what it is told to, to the most recent
// connection. With a password set it asks each connection to authenticate and checks the answer
// with its own SHA-256; otherwise it checks nothing about the protocol.
//
// Beast answers the opening handshake; after it the framing is done here (peers/framing.hpp), and
// everything written to a connection, messages, control frames and raw pre-encoded bytes alike,
// goes through one queue, so that none of them can split another. Everything runs on one I/O
// thread of its own, started by the constructor and joined by the destructor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peers/observer.hpp"

namespace peers {

// How to end a connection: a close frame (1001, going away), a FIN, or a reset.
enum class DropMode { CloseFrame, Fin, Rst };
const char* DropModeName(DropMode mode);

class StreamerBot {
 public:
  struct Options {
    unsigned short port = 0;      // 0 picks a free port
    bool helloOnConnect = true;   // send the Hello right after each handshake
    bool answerSubscribe = true;  // reply {"events":{…},"status":"ok","id":<id>}
    bool serveActions = true;     // reply to GetActions with the catalogue of `SetActions`
    // Reply {"status":"ok","id":<id>} to every other request (GetInfo and GetEvents with their
    // data, as Streamer.bot does).
    bool answerRequests = false;
    // Non-empty: the Hello carries an authentication challenge, and an Authenticate request is
    // answered "ok" or "error" by this password.
    std::string password;
    // With a password: every other request of a connection that has not authenticated is
    // answered {"status":"error","id":<id>,"error":"Authentication required"} and nothing else.
    bool enforceAuthentication = false;
  };

  // Listen on 127.0.0.1 with the default options. Throws boost::system::system_error.
  StreamerBot();
  explicit StreamerBot(Options options);
  ~StreamerBot();
  StreamerBot(const StreamerBot&) = delete;
  StreamerBot& operator=(const StreamerBot&) = delete;

  unsigned short Port() const { return m_port; }

  // Tell `observer` about every message from now on, both ways.
  void SetObserver(Observer observer);

  // Go away: stop listening and drop every connection (as if Streamer.bot were closed).
  void Stop();
  // Come back on the same port.
  void Start();

  // Wait until `count` opening handshakes have completed since construction.
  bool WaitForConnections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t Connections() const;
  // Whether the most recent connection is open.
  bool Connected() const;
  // Wait until a connection is open.
  bool WaitConnected(std::chrono::milliseconds timeout);
  // Wait until the most recent connection asked for both Subscribe and GetActions.
  bool WaitSubscribed(std::chrono::milliseconds timeout);
  // The opening handshake request of each connection (request line and headers), in order.
  std::vector<std::string> HandshakeRequests() const;

  // Send to the most recent connection. Each returns once the frames are written; false when
  // there is no open connection or the write failed.
  bool SendText(std::string_view text);
  bool SendBinary(std::string_view bytes);
  // One text message split into `pieces` frames (a first frame and continuation frames).
  bool SendFragmented(std::string_view text, std::size_t pieces);
  // The Hello of a connection, with its challenge when a password is set.
  bool SendHello();
  // An event envelope {"timeStamp":…,"event":{"source":…,"type":…},"data":<dataJson>}; an empty
  // `dataJson` leaves "data" out.
  bool SendEvent(std::string_view source, std::string_view type, std::string_view dataJson);
  bool SendResponse(std::string_view id, std::string_view status);
#ifndef _WIN32
  // The benchmark's fast path: bytes as they are (frames encoded beforehand), written within
  // `timeout` from the caller's thread straight to the socket, which the caller keeps from one
  // call to the next. What else is to be written (answers, pongs) waits for the call that finds
  // it waiting; every other sending method takes the socket back first.
  bool SendRaw(std::string_view bytes, std::chrono::milliseconds timeout);
#endif
  // As much of `bytes` as the socket takes at once (nothing while other writes are queued): the
  // count, or -1 when there is no open connection.
  long SendSome(std::string_view bytes);
  // Send a ping and wait for the pong; true when it came within `timeout`.
  bool Ping(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The closing handshake with a close frame (code 1000); true once the client answered it.
  bool SendClose();
  // End the most recent connection: by default abruptly (reset), without a close frame.
  void Drop(DropMode mode = DropMode::Rst);
  // Stop reading the most recent connection after the message now awaited (so pings go
  // unanswered and the client's writes back up), or read again.
  void SetReading(bool reading);

  // The next message a client sent, in order over all connections, and when it arrived (NowNs);
  // nullopt on timeout.
  std::optional<std::string> NextMessage(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                         std::int64_t* arrivedAtNs = nullptr);
  // Skip messages until one for which `match` holds, as NextMessage; nullopt on timeout.
  std::optional<std::string> WaitForMessage(const std::function<bool(const std::string&)>& match,
                                            std::chrono::milliseconds timeout, std::int64_t* arrivedAtNs = nullptr);
  // Every message received so far.
  std::vector<std::string> Received() const;
  // The pongs of the most recent connection: payload and arrival (NowNs), in order.
  std::vector<std::pair<std::string, std::int64_t>> Pongs() const;

  // The payload of every close frame a client sent (code and reason), over all connections.
  std::vector<std::string> ClientCloses() const;
  // Wait until a client has sent `count` close frames in all.
  bool WaitClientCloses(std::size_t count, std::chrono::milliseconds timeout);

  // The catalogue that GetActions is answered with: a JSON array text.
  void SetActions(std::string actionsJsonArray);
  void SetServeActions(bool serve);
  void SetAnswerSubscribe(bool answer);
  // How GetEvents is answered: as other requests are (the default), with the events of
  // `eventsJson` (an object of source -> type list), refused with an error, or not at all.
  enum class EventsReply { AsOtherRequests, List, Refuse, Silent };
  void SetEventsReply(EventsReply reply, std::string eventsJson = {});
  // How GetGlobals is answered: with these members (for example
  // `"variables":{"deaths":{"name":"deaths","value":3}},"count":1`) before "status" and "id", or,
  // with nullopt (the default), as other requests are. Global-variable events are sent with
  // `SendEvent("Misc", "GlobalVariableUpdated", …)`.
  void SetGlobals(std::optional<std::string> replyMembers);
  // How every `request` is answered from now on: with these members (among them "status", and
  // "error" for a refusal) and the request's id; nullopt goes back to the usual answer. Comes
  // before every other answer but authentication's.
  void SetReply(std::string request, std::optional<std::string> replyMembers);
  void SetHelloOnConnect(bool hello);

  // A Hello as current Streamer.bot versions send it; with a salt and a challenge it asks the
  // client to authenticate.
  static std::string HelloMessage();
  static std::string HelloMessage(std::string_view salt, std::string_view challenge);
  // Streamer.bot's answer to its challenge, by an implementation of SHA-256 and base64 of our own:
  // base64(sha256(base64(sha256(password + salt)) + challenge)).
  static std::string ExpectedAuthentication(std::string_view password, std::string_view salt,
                                            std::string_view challenge);
  // The catalogue served by default: three actions, the second one disabled.
  static std::string DefaultActions();

 private:
  struct Impl;
  std::shared_ptr<Impl> m_impl;
  unsigned short m_port = 0;
};

}  // namespace peers
