#include "modules/streamerbot/client.hpp"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <exception>
#include <limits>
#include <map>
#include <utility>

#include "modules/streamerbot/tp_ids.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "modules/streamerbot/health.hpp"
#include "modules/streamerbot/session.hpp"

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

SB_Client::SB_Client(tp::TPClient& tp)
    : m_tp(tp), m_ads(tp), m_sliders([this](std::string text, std::function<void()> settled) {
        return queueRequest(std::move(text), "Failed to run the slider's action: ", std::move(settled));
      }) {}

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
  std::shared_ptr<Session> session;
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
    session = m_session;
  }
  // Alert groups turned on or off apply on the open connection, on its own thread.
  if (alertsChanged && session) {
    session->After(std::chrono::milliseconds::zero(),
                   [raw = session.get()] { raw->SettingsChanged({.alerts = true}); });
  }
  // So do watched globals: new names get their states, removed ones stop being updated.
  if (globalsChanged && session) {
    session->After(std::chrono::milliseconds::zero(),
                   [raw = session.get()] { raw->SettingsChanged({.globals = true}); });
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
  m_ads.SetClock(limits.adClock);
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
  auto session = connectLoop();
  if (!session) return;  // stopped
  std::lock_guard lock(m_mutex);
  if (m_stopping || m_supervisor.joinable()) return;
  m_supervisor = std::thread([this, session = std::move(session)]() mutable { supervise(std::move(session)); });
}

// The delay of the settings as they stand, and in `version` which settings those are: any change
// after them ends the wait for the next attempt, even one made before the wait began.
std::int64_t SB_Client::reconnectDelay(std::uint64_t& version) {
  std::lock_guard lock(m_mutex);
  version = m_settingsVersion;
  // A delay of 0, a negative one or a typo must not turn the retries into a busy loop.
  return std::max<std::int64_t>(m_settings.Reconnect_Delay, kShortestWaitSeconds);
}

std::shared_ptr<Session> SB_Client::connectLoop() {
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
    // The lost session goes outside the lock: its connection joins its I/O thread.
    std::shared_ptr<Session> lost;
    {
      std::lock_guard lock(m_mutex);
      m_attempt.reset();
      if (m_stopping) return nullptr;
      lost = std::move(m_session);
      if (status.ok()) {
        m_session = std::make_shared<Session>(*this, connection);
        m_authRefused = false;
        m_authenticated = false;
        m_outage = false;
        return m_session;
      }
    }
    lost.reset();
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

void SB_Client::supervise(std::shared_ptr<Session> session) {
  while (session) {
    try {
      session->Start();
      const std::string reason = session->Link().WaitEnded();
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
      session.reset();  // the client holds it until the next connection opens
      session = connectLoop();
    } catch (const std::exception& e) {
      // Keep reconnecting: giving up would leave the plugin deaf to Streamer.bot for good.
      common::Log(std::string("StreamerBot reconnection failed: ") + e.what());
      session.reset();
      std::uint64_t version = 0;
      reconnectDelay(version);
      if (!waitDelay(kShortestWaitSeconds, version)) return;
      session = connectLoop();
    }
  }
}

void SB_Client::Stop() {
  std::shared_ptr<Connection> attempt;
  std::shared_ptr<Session> session;
  std::thread supervisor;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    attempt = m_attempt;
    session = m_session;
    supervisor = std::move(m_supervisor);
  }
  m_wake.notify_all();
  if (attempt) attempt->Close();
  // Streamer.bot is told that the plugin is going away.
  if (session) session->Link().Close(kCloseGoingAway);
  if (supervisor.joinable()) supervisor.join();
  m_ads.Stop();
}

bool SB_Client::queueRequest(std::string text, const char* failure, std::function<void()> settled) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(m_mutex);
    if (m_authRefused) {
      common::Log(failure + std::string(kAuthRefusedReason));
      return false;
    }
    session = m_session;
  }
  if (!session) {
    common::Log(std::string(failure) + "not connected to StreamerBot");
    return false;
  }
  // The outcome is logged when it is known; nothing here waits for Streamer.bot.
  auto status =
      session->Link().Send(std::move(text), [failure, settled = std::move(settled)](const std::string& error) {
        if (!error.empty()) common::Log(failure + error);
        if (settled) settled();
      });
  if (!status.ok()) common::Log(failure + status.error());
  return status.ok();
}

void SB_Client::MoveSlider(const tp::ConnectorChange& change) {
  const SliderMove move = ReadSliderMove(change);
  if (move.Action.empty() || !move.Value) {
    return common::Log("Slider moved without " + std::string(move.Action.empty() ? "an action" : "a value") +
                       "; nothing was sent to StreamerBot");
  }
  m_sliders.Move(move.Action, move.Arg, *move.Value);
}

void SB_Client::dropConnection() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(m_mutex);
    session = m_session;
  }
  // Reading ends, and the usual loss path reconnects.
  if (session) session->Link().Close();
}

GlobalsWatch SB_Client::watchedGlobals() const {
  std::lock_guard lock(m_mutex);
  return m_settings.Globals;
}

void SB_Client::passwordAccepted() {
  std::lock_guard lock(m_mutex);
  m_authenticated = true;
  m_passwordReported = false;
}

void SB_Client::passwordRefused() {
  std::lock_guard lock(m_mutex);
  m_authRefused = true;
}

void SB_Client::setCodeTriggers(std::vector<CodeTrigger> triggers) {
  std::lock_guard lock(m_mutex);
  m_codeTriggers = std::move(triggers);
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
  // The parts that follow the reply (the session counters) learn its id first: the task is
  // queued on the I/O thread before the request is written, so it runs before any reply.
  if (m_alertGroups.load(std::memory_order_relaxed) != kNoAlertGroups) {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(m_mutex);
      session = m_session;
    }
    if (session) {
      session->After(std::chrono::milliseconds(0),
                     [raw = session.get(), request = std::string(request), id] { raw->Pressed(request, id); });
    }
  }
  queueRequest(common::json::Encode(members) + "\n", failure);
}

void SB_Client::ClearCredits() { queueIdOnlyRequest("ClearCredits", "Failed to clear credits: "); }

void SB_Client::SendChatMessage(const std::string& platform, bool bot, const std::string& message) {
  constexpr const char* failure = "Failed to send a chat message: ";
  bool unauthenticated = false;
  {
    std::lock_guard lock(m_mutex);
    // No connection and a refused password are told by queueRequest.
    unauthenticated = m_session && !m_authRefused && !m_authenticated;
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

void SB_Client::logUnknownAlertGroups(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
  // Every settings message carries every setting: the same mistake is told once.
  if (list == m_unknownAlertGroups) return;
  m_unknownAlertGroups = list;
  if (list.empty()) return;
  common::Log("The \"Alerts\" setting names no alert group " + list +
              " (known: twitch, youtube, kick, donations, stream, all); the others apply");
}

bool SB_Client::deckOn() const {
  return m_alertGroups.load(std::memory_order_relaxed) != kNoAlertGroups || m_globalsOn.load(std::memory_order_relaxed);
}

void SB_Client::reportError(std::string_view text) {
  if (!deckOn()) return;
  std::string lines;
  AppendError(lines, text, LocalTimeText(std::chrono::system_clock::now()));
  static_cast<void>(m_tp.SendLines(lines));
}

void SB_Client::reportOutage(std::string_view text) {
  {
    std::lock_guard lock(m_mutex);
    if (m_outage) return;
    m_outage = true;
  }
  reportError(text);
}

void SB_Client::reportPasswordRefused() {
  if (!deckOn()) return;
  {
    std::lock_guard lock(m_mutex);
    if (m_passwordReported) return;
    m_passwordReported = true;
  }
  reportError("StreamerBot did not accept the \"Password\" setting");
  m_tp.SendNotifcation(std::string(ids::kPasswordNotification), "Streamer.bot refused the password",
                       "Set the \"Password\" setting of this plug-in (Settings, Plug-ins) to the password of "
                       "Streamer.bot's WebSocket Server.",
                       {{std::string(ids::kPasswordNotificationOption), "OK"}});
}

void SB_Client::RunCodeTrigger(const std::string& trigger, std::map<std::string, std::string> args) {
  constexpr const char* failure = "Failed to run a code trigger: ";
  CodeTriggerRequest request;
  if (auto status = NewRequestId(request.ID); !status.ok()) return common::Log(failure + status.error());
  {
    std::lock_guard lock(m_mutex);
    request.TriggerName = CodeTriggerEvent(m_codeTriggers, trigger);
  }
  request.Args = std::move(args);
  queueRequest(common::json::Encode(request) + "\n", failure);
}

}  // namespace sb
