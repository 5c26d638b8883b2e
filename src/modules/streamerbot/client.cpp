#include "modules/streamerbot/client.hpp"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <exception>
#include <limits>
#include <map>
#include <utility>

#include "modules/streamerbot/transport/crypto.hpp"
#include "modules/streamerbot/tp_ids.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "modules/streamerbot/transport/connection.hpp"

namespace sb {

namespace {

// A whole number with an optional sign and nothing else; anything else is 0, and a number
// beyond the 64-bit range is the nearest limit.
std::int64_t parseDelay(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulate towards the sign's limit so that the minimum itself fits.
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  bool saturated = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (saturated) continue;
    const int digit = c - '0';
    if (negative) {
      if (value < (min + digit) / 10) {
        saturated = true;
        value = min;
      } else {
        value = value * 10 - digit;
      }
    } else if (value > (max - digit) / 10) {
      saturated = true;
      value = max;
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

// Why requests fail on a connection where Streamer.bot refused the password.
constexpr std::string_view kAuthRefusedReason = "StreamerBot did not accept the \"Password\" setting";

// The shortest wait between two connection attempts.
constexpr std::int64_t kShortestWaitSeconds = 1;

// Beyond this a wait, counted in nanoseconds from now, would overflow the clock; a hundred
// years is as good as forever.
constexpr std::int64_t kLongestWaitSeconds = 100LL * 365 * 24 * 60 * 60;

}  // namespace

common::Status NewRequestId(std::string& id) {
  try {
    // getrandom on Linux, BCryptGenRandom on Windows.
    boost::uuids::random_generator generate;
    id = boost::uuids::to_string(generate());
    return {};
  } catch (const std::exception& e) {
    return common::Status::Fail(std::string("no random request id: ") + e.what());
  }
}

SB_Client::SB_Client(tp::TPClient& tp) : m_tp(tp) {}

SB_Client::~SB_Client() { Stop(); }

std::shared_ptr<SB_Client> NewClient(tp::TPClient& tp) {
  auto client = std::make_shared<SB_Client>(tp);
  client->UpdateSettings();
  return client;
}

void SB_Client::UpdateSettings() {
  const auto all = m_tp.Settings();
  const auto get = [&](std::string_view name) -> std::string {
    if (!all) return {};
    const auto it = all->find(std::string(name));
    return it == all->end() ? std::string() : it->second;
  };
  sb::Settings settings;
  settings.Reconnect_Delay = parseDelay(get(ids::kSettingReconnectDelay));
  settings.Host = get(ids::kSettingAddress);
  settings.WS_Port = get(ids::kSettingPort);
  settings.Endpoint = get(ids::kSettingEndpoint);
  // ASCII folding is enough: no other capital letter lower-cases into "true".
  settings.Ignored_Disabled_Actions = common::EqualFold(get(ids::kSettingHideDisabled), "true");
  settings.Password = get(ids::kSettingPassword);
  std::vector<std::string> unknownGroups;
  settings.Alerts = ParseAlertGroups(get(ids::kSettingAlerts), unknownGroups);
  logUnknownAlertGroups(unknownGroups);
  settings.Globals = ParseGlobals(get(ids::kSettingGlobals));
  bool retry = false;
  bool alertsChanged = false;
  bool globalsChanged = false;
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(m_mutex);
    retry = m_authRefused && settings.Password != m_settings.Password;
    // A new password that is refused again is told again.
    if (settings.Password != m_settings.Password) m_passwordReported = false;
    // Dropping the connection for the new password is no outage to tell the deck about.
    if (retry) m_outage = true;
    alertsChanged = settings.Alerts != m_settings.Alerts;
    globalsChanged = settings.Globals != m_settings.Globals;
    m_alertGroups.store(settings.Alerts);
    m_globalsOn.store(!settings.Globals.Empty());
    m_settings = std::move(settings);
    ++m_settingsVersion;
    connection = m_client;
  }
  // Alert groups turned on or off apply on the open connection, on its own thread.
  if (alertsChanged && connection) {
    connection->After(std::chrono::milliseconds::zero(), [this, raw = connection.get()] { applyAlertGroups(*raw); });
  }
  // So do watched globals: new names get their states, removed ones stop being updated.
  if (globalsChanged && connection) {
    connection->After(std::chrono::milliseconds::zero(), [this, raw = connection.get()] { applyGlobals(*raw); });
  }
  // A reconnect wait in progress ends: the next attempt uses the new settings.
  m_wake.notify_all();
  // A connection that refused the old password is of no use: the next one tries the new one.
  if (retry) {
    common::Log("The \"Password\" setting changed, reconnecting to StreamerBot");
    dropConnection();
  }
}

void SB_Client::SetLimits(const SessionLimits& limits) {
  std::lock_guard lock(m_mutex);
  m_limits = limits;
}

SessionLimits SB_Client::limits() const {
  std::lock_guard lock(m_mutex);
  return m_limits;
}

Settings SB_Client::Settings() const {
  std::lock_guard lock(m_mutex);
  return m_settings;
}

void SB_Client::Connect() {
  auto connection = connectLoop();
  if (!connection) return;  // stopped
  std::lock_guard lock(m_mutex);
  if (m_stopping || m_supervisor.joinable()) return;
  m_supervisor =
      std::thread([this, connection = std::move(connection)]() mutable { supervise(std::move(connection)); });
}

// The delay of the settings as they stand, and in `version` which settings those are: any change
// after them ends the wait for the next attempt, even one made before the wait began.
std::int64_t SB_Client::reconnectDelay(std::uint64_t& version) {
  std::lock_guard lock(m_mutex);
  version = m_settingsVersion;
  // A delay of 0, a negative one or a typo must not turn the retries into a busy loop.
  return std::max<std::int64_t>(m_settings.Reconnect_Delay, kShortestWaitSeconds);
}

std::shared_ptr<Connection> SB_Client::connectLoop() {
  while (true) {
    const SessionLimits limits = this->limits();
    auto connection = std::make_shared<Connection>(limits.connection);
    sb::Settings settings;
    std::uint64_t version = 0;
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) return nullptr;
      settings = m_settings;
      version = m_settingsVersion;
      m_attempt = connection;
    }
    const auto status =
        connection->Open("ws://" + settings.Host + ":" + settings.WS_Port + settings.Endpoint, limits.connectTimeout);
    {
      std::lock_guard lock(m_mutex);
      m_attempt.reset();
      if (m_stopping) return nullptr;
      if (status.ok()) {
        m_client = connection;
        m_authRefused = false;
        m_authenticated = false;
        m_outage = false;
        return connection;
      }
      m_client.reset();
    }
    std::uint64_t unused = 0;
    const std::int64_t delay = reconnectDelay(unused);
    // The cause is left out on purpose: it repeats every few seconds while Streamer.bot is away.
    common::Log("Couldn't connect to StreamerBot, trying again in " + std::to_string(delay) + " seconds...\n");
    reportOutage("Couldn't connect to StreamerBot at " + settings.Host + ":" + settings.WS_Port);
    // Settings that changed since this attempt read them are tried at once.
    if (!waitDelay(delay, version)) return nullptr;
  }
}

bool SB_Client::waitDelay(std::int64_t seconds, std::uint64_t version) {
  std::unique_lock lock(m_mutex);
  const auto wait = std::min(seconds, kLongestWaitSeconds) * m_limits.reconnectSecond;
  m_wake.wait_for(lock, wait, [&] { return m_stopping || m_settingsVersion != version; });
  return !m_stopping;
}

void SB_Client::read(const std::shared_ptr<Connection>& connection) {
  // Messages are handled on the connection's own I/O thread, as they are read.
  connection->Start([this, raw = connection.get()](std::string_view message) { message_handler(*raw, message); },
                    [this] { flushStates(); });
}

void SB_Client::supervise(std::shared_ptr<Connection> connection) {
  while (connection) {
    try {
      read(connection);
      const std::string reason = connection->WaitEnded();
      m_sessionConnection = nullptr;  // no handler of it runs any more
      {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
      }
      std::uint64_t version = 0;
      const std::int64_t delay = reconnectDelay(version);
      common::Log("Lost connection to StreamerBot, trying again in " + std::to_string(delay) + " seconds...\n");
      if (m_tp.Logging) common::Log("Why the StreamerBot connection ended: " + reason);
      m_tp.UpdateState(ids::kStateConnected, "Disconnected");
      reportOutage("Lost the connection to StreamerBot");
      if (!waitDelay(delay, version)) return;
      connection = connectLoop();
    } catch (const std::exception& e) {
      // Keep reconnecting: giving up would leave the plugin deaf to Streamer.bot for good.
      common::Log(std::string("StreamerBot reconnection failed: ") + e.what());
      connection.reset();
      std::uint64_t version = 0;
      reconnectDelay(version);
      if (!waitDelay(kShortestWaitSeconds, version)) return;
      connection = connectLoop();
    }
  }
}

void SB_Client::Stop() {
  std::shared_ptr<Connection> attempt;
  std::shared_ptr<Connection> client;
  std::thread supervisor;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    attempt = m_attempt;
    client = m_client;
    supervisor = std::move(m_supervisor);
  }
  m_wake.notify_all();
  if (attempt) attempt->Close();
  // Streamer.bot is told that the plugin is going away.
  if (client) client->Close(kCloseGoingAway);
  if (supervisor.joinable()) supervisor.join();
}

void SB_Client::queueRequest(std::string text, const char* failure) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(m_mutex);
    if (m_authRefused) return common::Log(failure + std::string(kAuthRefusedReason));
    connection = m_client;
  }
  if (!connection) return common::Log(std::string(failure) + "not connected to StreamerBot");
  // The outcome is logged when it is known; nothing here waits for Streamer.bot.
  auto status = connection->Send(std::move(text), [failure](const std::string& error) {
    if (!error.empty()) common::Log(failure + error);
  });
  if (!status.ok()) common::Log(failure + status.error());
}

void SB_Client::sendRequest(Connection& connection, std::string text, std::function<void()> then) {
  const auto failed = [&connection](const std::string& error) {
    // Two lines for one failure, the second without a blank: the log format (see NAMING.md).
    common::Log("write: " + error);
    common::Log("sendWsMessage:" + error);
    // The loss path reconnects and greets again.
    connection.Close();
  };
  auto status = connection.Send(std::move(text), [failed, then = std::move(then)](const std::string& error) {
    if (!error.empty()) return failed(error);
    if (then) then();
  });
  if (!status.ok()) failed(status.error());
}

void SB_Client::dropConnection() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(m_mutex);
    connection = m_client;
  }
  // Reading ends, and the usual loss path reconnects.
  if (connection) connection->Close();
}

void SB_Client::startSession(Connection& connection) {
  resetAlerts(connection);
  // Asking for the catalogue is pointless once the Subscribe could not be written.
  sendRequest(connection, common::json::Encode(SubscribeRequest{}), [this, &connection] {
    requestActions(connection);
    startAlerts(connection);
  });
}

void SB_Client::requestActions(Connection& connection) {
  sendRequest(connection, common::json::Encode(PlainRequest{"GetActions", "getActions"}));
}

void SB_Client::authenticate(Connection& connection, const std::string& password, const AuthChallenge& challenge) {
  std::string id;
  auto status = NewRequestId(id);
  auto response = sb::crypto::AuthenticationResponse(password, challenge.Salt, challenge.Challenge);
  if (status.ok() && !response.ok()) status = common::Status::Fail(response.error());
  const auto failed = [this, &connection](const std::string& error) {
    // Without an answer to the challenge the connection is of no use: the loss path tries again.
    common::Log("Could not authenticate with StreamerBot: " + error);
    m_authRequestId.clear();
    connection.Close();
  };
  if (!status.ok()) return failed(status.error());
  m_authRequestId = id;
  // A failed write may be reported on another thread (see Connection::Send): it logs and closes,
  // and the next connection's greeting starts afresh.
  status = connection.Send(common::json::Encode(AuthenticateRequest{.ID = id, .Authentication = response.value()}),
                           [&connection](const std::string& error) {
                             if (error.empty()) return;
                             common::Log("write: " + error);
                             common::Log("Could not authenticate with StreamerBot: " + error);
                             connection.Close();
                           });
  if (!status.ok()) {
    common::Log("write: " + status.error());
    failed(status.error());
  }
}

void SB_Client::TriggerAction(ActionRequest payload) {
  payload.Request = "DoAction";
  if (auto status = NewRequestId(payload.ID); !status.ok()) {
    return common::Log("Failed to trigger action: " + status.error());
  }
  queueRequest(common::json::Encode(payload) + "\n", "Failed to trigger action: ");
}

void SB_Client::queueIdOnlyRequest(const char* request, const char* failure) {
  std::string id;
  if (auto status = NewRequestId(id); !status.ok()) return common::Log(failure + status.error());
  const std::map<std::string, std::string> members = {{"id", id}, {"request", request}};
  queueRequest(common::json::Encode(members) + "\n", failure);
}

void SB_Client::ClearCredits() { queueIdOnlyRequest("ClearCredits", "Failed to clear credits: "); }

void SB_Client::SendChatMessage(const std::string& platform, bool bot, const std::string& message) {
  constexpr const char* failure = "Failed to send a chat message: ";
  bool unauthenticated = false;
  {
    std::lock_guard lock(m_mutex);
    // No connection and a refused password are told by queueRequest.
    unauthenticated = m_client && !m_authRefused && !m_authenticated;
  }
  if (unauthenticated) {
    common::Log(std::string(failure) +
                "StreamerBot takes chat messages only on an authenticated connection: turn on "
                "authentication in its WebSocket Server and set the same \"Password\" setting");
    return reportError("Chat messages need a password: set the \"Password\" setting");
  }
  ChatMessageRequest request;
  request.Platform = platform;
  request.Bot = bot;
  request.Message = message;
  if (auto status = NewRequestId(request.ID); !status.ok()) return common::Log(failure + status.error());
  queueRequest(common::json::Encode(request) + "\n", failure);
}

void SB_Client::TestCredits() { queueIdOnlyRequest("TestCredits", "Failed to fill the credits with test data: "); }

}  // namespace sb
