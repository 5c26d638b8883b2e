#pragma once
// The plugin's client of Streamer.bot's WebSocket server: what outlives a connection. Its
// settings, the connection that is reopened after every loss for as long as the process lives (a
// supervising thread waits for each to end), and the requests of buttons, all queued without
// waiting. Everything that belongs to one connection is its session's (session.hpp).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "modules/streamerbot/alerts.hpp"
#include "modules/streamerbot/parts/session_counters.hpp"
#include "modules/streamerbot/globals.hpp"
#include "modules/streamerbot/parts/ad_breaks.hpp"
#include "modules/streamerbot/transport/connection.hpp"
#include "modules/streamerbot/records.hpp"
#include "modules/streamerbot/slider.hpp"
#include "sdk/tp/client.hpp"

namespace sb {

class Session;

// The values read from the plugin settings, replaced together.
struct Settings {
  std::string Host;
  std::string WS_Port;  // used as text, never parsed
  std::string Endpoint;
  std::int64_t Reconnect_Delay = 0;  // seconds
  bool Ignored_Disabled_Actions = false;
  std::string Password;                 // answers Streamer.bot's authentication challenge; a secret, never logged
  AlertGroups Alerts = kNoAlertGroups;  // the alert groups turned on
  GlobalsWatch Globals;                 // the global variables shown as states
};

// How long the TCP connection and the opening handshake of one attempt may take together.
inline constexpr std::chrono::seconds kConnectTimeout{10};
// How long the answer to GetEvents may take before every alert is subscribed without it.
inline constexpr std::chrono::seconds kGetEventsTimeout{5};
// How long the broadcaster and the code triggers may take before their replies are no longer
// looked for in every message.
inline constexpr std::chrono::seconds kDeckRepliesTimeout{5};

// Every time limit of the client, its sessions and their connections: the constants above and
// those of the connection, unless a test shortens them.
struct SessionLimits {
  ConnectionLimits connection;
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::chrono::milliseconds getEventsTimeout = kGetEventsTimeout;
  std::chrono::milliseconds deckRepliesTimeout = kDeckRepliesTimeout;
  // How long one second of the reconnect delay lasts: the delay is set and logged in seconds.
  std::chrono::milliseconds reconnectSecond = std::chrono::seconds(1);
  // The chat flood cap's window (at most 10 chat events leave in any window), and the clock it is
  // read on: the steady clock when empty.
  std::chrono::milliseconds chatWindow = std::chrono::seconds(1);
  std::function<std::chrono::steady_clock::time_point()> chatClock;
  // The clocks of the ad break countdowns.
  AdClock adClock;
};

class SB_Client {
 public:
  // A client that reads its settings from `tp` and writes states and choices through it; `tp`
  // must outlive it. Not connected. Use `NewClient`.
  explicit SB_Client(tp::TPClient& tp);
  // Stops the client (see `Stop`).
  ~SB_Client();
  SB_Client(const SB_Client&) = delete;
  SB_Client& operator=(const SB_Client&) = delete;

  // Re-read the eight settings from the Touch Portal client and replace them together. An open
  // connection stays open: address, port, endpoint and password apply at the next attempt, the
  // delay at the next wait, the hiding rule at the next catalogue, alert groups turned on or off
  // at once (subscribed or unsubscribed on the open connection), watched globals at once (read
  // again on the open connection); a reconnect wait in progress
  // ends at once; a connection that refused the old password is dropped when the password
  // changes. Called on the Touch Portal reader thread
  // (settings callback) and by `NewClient`.
  void UpdateSettings();

  // Tests: the time limits of the attempts, waits and connections from now on (the production
  // values by default).
  void SetLimits(const SessionLimits& limits);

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

  // Ask Streamer.bot to fill its credits with test data, queued like `TriggerAction`; a failure
  // is logged as "Failed to fill the credits with test data: <description>". Called on the
  // Touch Portal reader thread.
  void TestCredits();

  // Post `message` to the chat of `platform` ("twitch", "youtube" or "kick") as the bot account
  // (`bot`) or the broadcaster, queued like `TriggerAction`. Streamer.bot takes it only on a
  // connection that authenticated with a password: on any other nothing is sent and one line
  // says why. Failures are logged as "Failed to send a chat message: <description>". Called on
  // the Touch Portal reader thread.
  void SendChatMessage(const std::string& platform, bool bot, const std::string& message);

  // Fire the code trigger that the choice `trigger` shows (by its event name; a choice no trigger
  // of the last list shows is sent as it is), with `args`, queued like `TriggerAction`. Failures
  // are logged as "Failed to run a code trigger: <description>". Called on the Touch Portal
  // reader thread.
  void RunCodeTrigger(const std::string& trigger, std::map<std::string, std::string> args);

  // A slider moved: run the action it names with its value as the argument it names, coalesced
  // per slider (slider.hpp). A move without a value or an action is logged, not sent. Failures
  // are logged as "Failed to run the slider's action: <description>". Called on the Touch Portal
  // reader thread.
  void MoveSlider(const tp::ConnectorChange& change);

  // End the client for good: break off connection attempts and waits, close the connection (with
  // a close frame 1001, going away, if the socket takes it at once) and
  // join the thread that supervises it. Callable from any thread but the connection's I/O
  // thread; idempotent. Tests use
  // it, and the destructor calls it.
  void Stop();

 private:
  friend class Session;

  tp::TPClient& m_tp;  // not owned
  // The ad break countdowns: an ad break runs on across a lost connection.
  AdCountdowns m_ads;
  // The sliders' requests on their way; before the session, whose writes it hears of, so that it
  // outlives them.
  SliderRequests m_sliders;

  // Guards the session handle, the settings, the limits, the stop flag and the flags below;
  // never held while connecting, waiting, writing, reading, or calling out.
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;         // wakes the reconnect waits on `Stop` and on new settings
  std::shared_ptr<Session> m_session;     // the current session, or the lost one until replaced
  std::shared_ptr<Connection> m_attempt;  // the attempt in progress, so that `Stop` can abort it
  sb::Settings m_settings;
  SessionLimits m_limits;
  std::uint64_t m_settingsVersion = 0;  // counts `UpdateSettings` calls
  bool m_stopping = false;
  // Streamer.bot refused our password on the current connection: nothing more is sent on it.
  bool m_authRefused = false;
  // Streamer.bot accepted our password on the current connection.
  bool m_authenticated = false;
  std::thread m_supervisor;  // waits for each connection to end and reconnects
  // The deck's errors: an outage (a lost connection and the failed attempts after it) is told
  // once; so is a refused password, until the setting changes or a password is accepted.
  bool m_outage = false;
  bool m_passwordReported = false;
  // The code triggers of the last GetCodeTriggers reply; read by presses.
  std::vector<CodeTrigger> m_codeTriggers;
  // The alert groups turned on and whether any global is watched: read by the I/O thread per
  // message.
  std::atomic<AlertGroups> m_alertGroups{kNoAlertGroups};
  std::atomic<bool> m_globalsOn{false};
  std::string m_unknownAlertGroups;  // the unknown names logged last (settings callback only)
  // The global states made in this run: on the I/O thread of the current session only.
  GlobalStates m_globalStates;
  // The session counters: on the I/O thread of the current session only.
  SessionCounts m_sessionCounts;

  // ---- Connection (client.cpp) ----
  std::shared_ptr<Session> connectLoop();
  bool waitDelay(std::int64_t seconds, std::uint64_t version);
  SessionLimits limits() const;
  std::int64_t reconnectDelay(std::uint64_t& version);
  void supervise(std::shared_ptr<Session> session);
  // Queue a request made by a button; failures are logged with `failure` in front. False when
  // nothing was queued; otherwise `settled` (may be empty) runs once the request is written or
  // has failed.
  bool queueRequest(std::string text, const char* failure, std::function<void()> settled = {});
  // Queue {"id":<fresh id>,"request":<request>}, as queueRequest.
  void queueIdOnlyRequest(const char* request, const char* failure);
  void dropConnection();
  void logUnknownAlertGroups(const std::vector<std::string>& names);
  GlobalsWatch watchedGlobals() const;
  // What the session learnt of the password.
  void passwordAccepted();
  void passwordRefused();
  void setCodeTriggers(std::vector<CodeTrigger> triggers);
  // ---- The deck's errors (client.cpp) ----
  // Whether the deck's additions are on: "Alerts" or "Globals" is set.
  bool deckOn() const;
  // Show `text` as the last error and fire the error event. Callable from any thread.
  void reportError(std::string_view text);
  // The same for a lost or failed connection, once per outage.
  void reportOutage(std::string_view text);
  // The same for a refused password, with a notification, once per password.
  void reportPasswordRefused();
};

// A client for `tp` with its settings read; not connected. Called on the main thread.
std::shared_ptr<SB_Client> NewClient(tp::TPClient& tp);

// A fresh request id: a random version-4 UUID from the operating system's secure random source,
// 36 lower-case characters. Fails when the random source does.
common::Status NewRequestId(std::string& id);

}  // namespace sb
