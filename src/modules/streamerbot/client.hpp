#pragma once
// The plugin's client of Streamer.bot's WebSocket server: its settings, the connection that is
// reopened after every loss for as long as the process lives, the reader thread that routes every
// inbound message, and the requests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "modules/streamerbot/connection.hpp"
#include "modules/streamerbot/records.hpp"
#include "sdk/tp/client.hpp"

namespace sb {

struct EventData;
struct MessageHead;

// The values read from the plugin settings, replaced together.
struct Settings {
  std::string Host;
  std::string WS_Port;  // used as text, never parsed
  std::string Endpoint;
  std::int64_t Reconnect_Delay = 0;  // seconds
  bool Ignored_Disabled_Actions = false;
  std::string Password;  // answers Streamer.bot's authentication challenge; a secret, never logged
};

// How long the TCP connection and the opening handshake of one attempt may take together.
inline constexpr std::chrono::seconds kConnectTimeout{10};

class SB_Client {
 public:
  // A client that reads its settings from `tp` and writes states and choices through it; `tp`
  // must outlive it. Not connected. Use `NewClient`.
  explicit SB_Client(tp::TPClient& tp);
  // Stops the client (see `Stop`).
  ~SB_Client();
  SB_Client(const SB_Client&) = delete;
  SB_Client& operator=(const SB_Client&) = delete;

  // Re-read the six settings from the Touch Portal client and replace them together. An open
  // connection stays open: address, port, endpoint and password apply at the next attempt, the
  // delay at the next wait, the hiding rule at the next catalogue; a reconnect wait in progress
  // ends at once; a connection that refused the old password is dropped when the password
  // changes. Called on the Touch Portal reader thread
  // (settings callback) and by `NewClient`.
  void UpdateSettings();

  // Tests: the limits of the connections opened from now on (the production values by default).
  void SetConnectionLimits(const ConnectionLimits& limits);

  // A copy of the current settings. Callable from any thread.
  sb::Settings Settings() const;

  // Connect to "ws://<Address>:<Websocket Port><Websocket Endpoint>", trying again after the
  // configured delay (at least a second), without end, until an attempt succeeds; then start
  // reading and return. Returns early, unconnected, when `Stop` is called. Called once, on the main thread.
  void Connect();

  // Run a Streamer.bot action: `payload` gets the request name "DoAction" and a fresh request id
  // and is queued on the connection with a trailing line feed; this returns at once, never
  // waiting for Streamer.bot. A failure is logged as "Failed to trigger action: <description>"
  // when it is known: at once for no connection, a refused password, the write limit or no
  // random id; later for a connection that is lost before the request is written (a request
  // reported as failed is never written afterwards). Called on the Touch Portal reader thread.
  void TriggerAction(ActionRequest payload);

  // Ask Streamer.bot to clear its credits, queued like `TriggerAction`; a failure is logged as
  // "Failed to clear credits: <description>". Called on the Touch Portal reader thread.
  void ClearCredits();

  // End the client for good: break off connection attempts and waits, close the connection (with
  // a close frame 1001, going away, if the socket takes it at once) and
  // join the thread that supervises it. Callable from any thread but the connection's I/O
  // thread; idempotent. Tests use
  // it, and the destructor calls it.
  void Stop();

 private:
  tp::TPClient& m_tp;  // not owned

  // Guards the connection handle, the settings and the stop flag; never held while connecting,
  // waiting, writing, reading, or calling out.
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;  // wakes the reconnect waits on `Stop` and on new settings
  std::shared_ptr<Connection> m_client;   // the current connection, or the lost one until replaced
  std::shared_ptr<Connection> m_attempt;  // the attempt in progress, so that `Stop` can abort it
  sb::Settings m_settings;
  ConnectionLimits m_limits;
  std::uint64_t m_settingsVersion = 0;  // counts `UpdateSettings` calls
  bool m_stopping = false;
  // Streamer.bot refused our password on the current connection: nothing more is sent on it.
  bool m_authRefused = false;
  std::thread m_supervisor;  // waits for each connection to end and reconnects

  // The I/O thread of the current connection only (one connection reads at a time): the last
  // catalogue, the Authenticate request awaiting its reply ("" when none), and the state lines
  // of the events handled since the last write to Touch Portal.
  std::vector<StreamerBotAction> m_actions;
  std::int64_t m_disabledActions = 0;
  std::string m_authRequestId;
  std::string m_lines;
  // State lines of this many bytes are written without waiting for the rest of the batch.
  static constexpr std::size_t kStatesBatchBytes = 64 * 1024;

  // ---- Connection (client.cpp) ----
  std::shared_ptr<Connection> connectLoop();
  // Wait `seconds`, or until `Stop` or new settings; settings newer than `version` (when given)
  // end the wait before it begins. False once stopping.
  bool waitDelay(std::int64_t seconds, std::optional<std::uint64_t> version = std::nullopt);
  std::int64_t reconnectDelay();
  void supervise(std::shared_ptr<Connection> connection);
  void read(const std::shared_ptr<Connection>& connection);
  // Queue a request made by a button; failures are logged with `failure` in front.
  void queueRequest(std::string text, const char* failure);
  void sendRequest(Connection& connection, std::string text, std::function<void()> then = {});
  void startSession(Connection& connection);
  void requestActions(Connection& connection);
  void authenticate(Connection& connection, const std::string& password, const AuthChallenge& challenge);
  void dropConnection();

  // ---- Inbound (routing.cpp), on the I/O thread of `connection` ----
  void message_handler(Connection& connection, std::string_view raw_message);
  void pairingHandler(Connection& connection, const PairResponse& hello);
  void responseHandler(Connection& connection, const MessageHead& head, ActionsReply& actions,
                       const common::json::DecodeResult& decoded);
  void authenticationReply(Connection& connection, const MessageHead& reply);
  void updateActions(ActionsReply& reply, const common::json::DecodeResult& decoded);
  void eventHandler(Connection& connection, const EventData& data, std::string_view message,
                    std::string_view event_source, std::string_view event_type);
  // Write the state lines gathered so far, in one write.
  void flushStates();
};

// A client for `tp` with its settings read; not connected. Called on the main thread.
std::shared_ptr<SB_Client> NewClient(tp::TPClient& tp);

// A fresh request id: a random version-4 UUID from the operating system's secure random source,
// 36 lower-case characters. Fails when the random source does.
common::Status NewRequestId(std::string& id);

}  // namespace sb
