#pragma once
// The plugin's side of the Touch Portal connection: pairing, the reader thread that dispatches
// every inbound message to its handler and callback, the settings, and the outbound operations.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "sdk/tp/records.hpp"

namespace tp {

using ActionCallback = std::function<void(TP_Action)>;
using BroadcastCallback = std::function<void(TP_Broadcast)>;
using SettingsCallback = std::function<void()>;
using NotificationCallback = std::function<void(NotificationResponse)>;
using ConnectorCallback = std::function<void(ConnectorChange)>;

// The most short connector ids kept; the ids of connectors placed beyond that are not kept.
inline constexpr std::size_t kMaxShortConnectorIds = 1024;

// The longest inbound line we accept; a longer one is logged once and skipped.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

class TPClient {
 public:
  TPClient(std::string pluginId, bool logging);
  ~TPClient();
  TPClient(const TPClient&) = delete;
  TPClient& operator=(const TPClient&) = delete;

  // Fields set before `Connect`; tests point `Host` and `Port` at a fake Touch Portal.
  const std::string PluginID;
  std::string Host = "127.0.0.1";
  std::string Port = "12136";
  const bool Logging;

  // The "pluginVersion" of the pairing reply; 0 until a successful pairing reply.
  std::int64_t Plugin_Version() const { return m_pluginVersion.load(); }

  // The current settings map, replaced whole by each settings list. Callable from any thread.
  std::shared_ptr<const TP_Settings> Settings() const;
  // One setting's value; the empty text when it is missing. Callable from any thread.
  std::string Setting(const std::string& name) const;

  // Store a callback (replacing an earlier one). Callable from any thread, before or after
  // `Connect`; a message handled before its slot is set runs no callback.
  void OnAction(ActionCallback callback);
  void OnBroadcast(BroadcastCallback callback);
  void OnSettings(SettingsCallback callback);
  void OnNotificationClicked(NotificationCallback callback);
  void OnConnectorChange(ConnectorCallback callback);

  // The short id Touch Portal gave the connector `connectorId` (its long id, with the fields'
  // values), "" when it gave none. Callable from any thread.
  std::string ShortConnectorIdOf(std::string_view connectorId) const;

  // Open the TCP connection to `Host`:`Port`, send the pairing request and start the reader
  // thread. Does not wait for the pairing reply. Called once, on the main thread.
  common::Status Connect();

  // Outbound messages go out in the order sent, each call's text in one piece with nothing
  // between. A sender that finds nothing waiting and nothing being written writes its message
  // itself, as far as the socket takes it without blocking; otherwise (and always on Windows) the
  // message waits in one queue, bounded by MaxQueuedBytes, for a writer thread of the client's
  // own. While Touch Portal takes no data and the queue is full, a sender waits up to
  // SendWait for room (the pressure that slows Streamer.bot's reading down); after that, or at
  // once on the thread that reads from Touch Portal, which never waits, the message is dropped
  // and the first drop until the next finished write is logged. Set both before `Connect`.
  std::size_t MaxQueuedBytes = 1024 * 1024;
  std::chrono::milliseconds SendWait{10000};

  // Queue `payload` (one encoded JSON object) and a line feed as one write. Logs "There was an
  // error sending payload <description>" when it is not sent (not connected, dropped, or the
  // write failed); the status is a failure when it is not queued. Callable from any thread.
  common::Status Send(std::string_view payload);

  // Queue `lines` (whole messages, each ending with a line feed) as one write, so that they
  // arrive together and in order. Fails and logs as `Send` does. Callable from any thread.
  common::Status SendLines(std::string_view lines);

  // Set the state `state_id` to `value`. Failures are logged by `Send`. Callable from any thread.
  void UpdateState(std::string_view state_id, std::string_view value);
  // Replace the choices of the choice list `choice_list_id`. Callable from any thread.
  void UpdateChoice(const std::string& choice_list_id, const std::vector<std::string>& value);
  // Show a notification. The name is spelled this way on purpose (see NAMING.md). Callable from
  // any thread.
  void SendNotifcation(const std::string& id, const std::string& title, const std::string& msg,
                       const std::vector<Notification_Option>& options);

  // Names of settings whose values are secrets: shown masked in debug lines, whatever the letter
  // case of their keys. Set before `Connect`.
  void SetSecretSettings(std::vector<std::string> names);

  // How "closePlugin" ends the process; tests replace it. Set before `Connect`.
  void SetExitHandler(std::function<void(int)> handler);

  // Close the connection, after the queued messages are written (within half a second), and join
  // the reader and writer threads.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  std::atomic<std::int64_t> m_pluginVersion{0};

  struct Inbound;

  // `owned`, when given, holds `lines` and may be taken over by the queue.
  common::Status enqueue(std::string_view lines, std::string* owned);
  common::Status sendNow(std::string_view lines, std::unique_lock<std::mutex>& lock);
  void writeLoop();
  void flush(std::chrono::milliseconds bound);
  void listen();
  void handleLine(std::string_view line);
  void infoHandler(TP_Pairing_Response& response, const common::json::DecodeResult& result);
  void settingsHandler(TP_Settings_Message& settings, const common::json::DecodeResult& result);
  void actionHandler(TP_Action& action, const common::json::DecodeResult& result);
  void broadcastHandler(TP_Broadcast& broadcast, const common::json::DecodeResult& result);
  void notificationHandler(NotificationResponse& response, const common::json::DecodeResult& result);
  void connectorHandler(ConnectorChange& change);
  void shortIdHandler(ShortConnectorId& notification);
  void closeHandler();
  void publishSettings(const Raw_TP_Settings& raw);
  std::string masked(std::string_view message) const;
};

// A new client for `pluginId`, talking to 127.0.0.1:12136, not yet connected.
std::unique_ptr<TPClient> NewClient(std::string pluginId, bool logging);

// Every text value sent to Touch Portal (state values, local states, choices, notification texts,
// a created state's display name and default value) is cut to at most this many bytes. Ids are
// not values: they are written whole.
inline constexpr std::size_t kMaxValueBytes = 4096;

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view CutAtCharacter(std::string_view text, std::size_t limit);
// `text` as Touch Portal gets it as a value: cut to kMaxValueBytes at a character boundary.
std::string_view BoundedValue(std::string_view text);

// Append the "stateUpdate" line (with its line feed) that sets `state_id` to `value`.
void AppendStateUpdate(std::string& out, std::string_view state_id, std::string_view value);

// One local state of a "triggerEvent": its id and its value.
struct LocalState {
  std::string_view id;
  std::string_view value;
};
// Append the "triggerEvent" line (with its line feed) that fires `event_id` with `states` as its
// local states, in the order given.
void AppendTriggerEvent(std::string& out, std::string_view event_id, std::span<const LocalState> states);

// Append the "choiceUpdate" line (with its line feed) that replaces the choices of `list_id`; no
// choices are an empty list.
void AppendChoiceUpdate(std::string& out, std::string_view list_id, std::span<const std::string> choices);

// Append the "showNotification" line (with its line feed) of the notification `id`.
void AppendNotification(std::string& out, std::string_view id, std::string_view title, std::string_view msg,
                        std::span<const Notification_Option> options);

// Append the "createState" line (with its line feed) that creates the state `state_id`, shown as
// `desc` under `parent_group`, with `default_value` until it is set.
void AppendCreateState(std::string& out, std::string_view state_id, std::string_view desc,
                       std::string_view default_value, std::string_view parent_group);

// Flatten a settings list into one map; a later object's value of a name wins.
TP_Settings normalizeSettings(const Raw_TP_Settings& input);

}  // namespace tp
