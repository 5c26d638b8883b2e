#pragma once
// Shared pieces of the Streamer.bot bridge tests: a log recorder that can hold the thread that
// logs a given line, and a fixture that wires a real Touch Portal client (against the fake Touch
// Portal) to a real SB_Client (against the fake Streamer.bot).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/signal.hpp"
#include "peers/streamerbot.hpp"
#include "peers/touch_portal.hpp"
#include "modules/streamerbot/client.hpp"
#include "modules/streamerbot/tp_ids.hpp"
#include "sdk/tp/client.hpp"

namespace sbtest {

using namespace std::chrono_literals;

// Records log lines (without their time stamp) and standard-output text. When a gate is set, the
// thread that logs a line containing the gate's text waits in the logger until `Release`: the
// test can hold the Streamer.bot reader thread at a known point.
class LogRecorder {
 public:
  LogRecorder() {
    common::SetLogSink([this](std::string_view line) { onLog(line); });
    common::SetStdoutSink([this](std::string_view text) {
      {
        std::lock_guard lock(m_mutex);
        m_stdout += text;
      }
      m_cv.notify_all();
    });
  }
  ~LogRecorder() {
    Release();
    common::SetLogSink({});
    common::SetStdoutSink({});
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  void HoldOn(std::string needle) {
    std::lock_guard lock(m_mutex);
    m_gate = std::move(needle);
    m_held = false;
  }
  // Wait until a thread is held at the gate.
  bool WaitHeld(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [this] { return m_held; });
  }
  void Release() {
    {
      std::lock_guard lock(m_mutex);
      m_gate.reset();
    }
    m_cv.notify_all();
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  std::string Stdout() const {
    std::lock_guard lock(m_mutex);
    return m_stdout;
  }
  // Wait until `count` lines equal to `line` have been logged.
  bool WaitFor(std::string_view line, std::size_t count = 1, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return countLocked(line) >= count; });
  }
  std::size_t Count(std::string_view line) const {
    std::lock_guard lock(m_mutex);
    return countLocked(line);
  }

 private:
  void onLog(std::string_view stamped) {
    std::unique_lock lock(m_mutex);
    std::string line(stamped.substr(std::string_view("YYYY/MM/DD HH:MM:SS ").size()));
    m_lines.push_back(line);
    if (m_gate && line.find(*m_gate) != std::string::npos) {
      m_held = true;
      m_cv.notify_all();
      m_cv.wait(lock, [this] { return !m_gate; });
    }
    lock.unlock();
    m_cv.notify_all();
  }
  std::size_t countLocked(std::string_view line) const {
    std::size_t n = 0;
    for (const auto& l : m_lines) n += l == line ? 1 : 0;
    return n;
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_lines;
  std::string m_stdout;
  std::optional<std::string> m_gate;
  bool m_held = false;
};

// The exact line that UpdateState writes for `id` and a `value` that needs no escaping.
inline std::string StateLine(std::string_view id, std::string_view value) {
  return R"({"type":"stateUpdate","id":")" + std::string(id) + R"(","name":"","value":")" + std::string(value) + "\"}";
}

// The "triggerEvent" line of `event` with its local states, for values that need no escaping.
inline std::string Trigger(std::string_view event, const std::vector<std::pair<std::string, std::string>>& states) {
  std::string line = R"({"type":"triggerEvent","eventId":")" + std::string(event) + R"(","states":{)";
  bool first = true;
  for (const auto& [id, value] : states) {
    line += (first ? "\"" : ",\"") + id + "\":\"" + value + "\"";
    first = false;
  }
  return line + "}}";
}

// Plugin settings for a Streamer.bot at 127.0.0.1:`port`; "Password" only when `password` is given.
inline std::string SettingsFor(unsigned short port, std::string_view delay = "0", std::string_view hide = "false",
                               std::string_view endpoint = "/",
                               std::optional<std::string_view> password = std::nullopt) {
  std::string settings = R"([{"Address":"127.0.0.1"},{"Websocket Port":")" + std::to_string(port) +
                         R"("},{"Websocket Endpoint":")" + std::string(endpoint) +
                         R"x("},{"Reconnect Delay (seconds)":")x" + std::string(delay) +
                         R"("},{"Hide disabled actions":")" + std::string(hide) + R"("})";
  if (password) {
    settings += R"(,{"Password":)";
    common::json::WriteString(settings, *password);
    settings += "}";
  }
  return settings + "]";
}

// The same settings with "Alerts" set to `alerts`.
inline std::string WithAlerts(unsigned short port, std::string_view alerts) {
  std::string settings = SettingsFor(port);
  settings.pop_back();
  return settings + R"(,{"Alerts":")" + std::string(alerts) + R"("}])";
}

// A Streamer.bot that takes requests only after authentication with "hunter2".
inline peers::StreamerBot::Options Enforcing() {
  peers::StreamerBot::Options options;
  options.password = "hunter2";
  options.enforceAuthentication = true;
  return options;
}

using States = std::vector<std::pair<std::string, std::string>>;

inline const std::string kConnected = StateLine("streamerbot_connected", "Connected");
inline const std::string kDisconnected = StateLine("streamerbot_connected", "Disconnected");

// The two requests of every greeting and the choice update for the default catalogue.
inline constexpr std::string_view kSubscribe =
    R"({"request":"Subscribe","id":"Subscribe","events":{"Twitch":["Cheer","PollCreated","PollCompleted",)"
    R"("PollTerminated","PredictionCreated","PredictionCompleted","PredictionCanceled","HypeTrainStart",)"
    R"("HypeTrainLevelUp","HypeTrainEnd"],"YouTube":["Message"],"Application":["ActionAdded","ActionUpdated",)"
    R"("ActionDeleted"],"StreamElements":["Tip"],"Streamlabs":["Donation"],"General":["Custom"]}})";
inline constexpr std::string_view kGetActions = R"({"request":"GetActions","id":"getActions"})";
inline constexpr std::string_view kDefaultChoices =
    R"({"type":"choiceUpdate","id":"actionList","name":"","value":["Shout Out","Old Intro","Q\u0026A"]})";

// The slider's choice update that follows an action list's, `actionListLine`: the same choices.
inline std::string SliderChoicesOf(std::string_view actionListLine) {
  constexpr std::string_view kListId = R"("id":"actionList")";
  std::string line(actionListLine);
  if (const auto at = line.find(kListId); at != std::string::npos) {
    line.replace(at, kListId.size(), R"("id":"streamerbot_slider_action")");
  }
  return line;
}
inline const std::string kDefaultSliderChoices = SliderChoicesOf(kDefaultChoices);

// A paired Touch Portal client and, once `Connect` is called, an SB_Client reading its settings.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::Connected().Reset();
    common::Done().Reset();
  }

  void TearDown() override {
    if (m_client) m_client->Stop();
    m_log.Release();
    if (m_tp) m_tp->Close();
  }

  // Pair the Touch Portal client with `settingsJson` (default: the fake Streamer.bot, delay 0).
  void PairTouchPortal(std::optional<std::string> settingsJson = std::nullopt) {
    m_tp = tp::NewClient("Brindle_StreamerBot", m_tpLogging);
    m_tp->Port = std::to_string(m_tpFake.Port());
    m_tp->SetExitHandler([](int) {});
    m_tp->OnSettings([this] {
      std::shared_ptr<sb::SB_Client> client;
      {
        std::lock_guard lock(m_clientMutex);
        client = m_client;
      }
      if (client) client->UpdateSettings();
      {
        std::lock_guard lock(m_clientMutex);
        ++m_settingsCalls;
      }
      m_settingsCv.notify_all();
    });
    ASSERT_TRUE(m_tp->Connect().ok());
    ASSERT_TRUE(m_tpFake.Pair(settingsJson.value_or(SettingsFor(m_sbFake.Port()))));
    ASSERT_TRUE(common::Connected().WaitFor(10s));
    m_logsBeforeClient = m_log.Lines().size();
  }

  // The log lines written since the Touch Portal client was paired.
  std::vector<std::string> ClientLogs() const {
    auto lines = m_log.Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(m_logsBeforeClient));
    return lines;
  }

  // Send a "settings" message with `valuesJson` and wait until the callback has applied it.
  void ChangeSettings(const std::string& valuesJson) {
    int before = 0;
    {
      std::lock_guard lock(m_clientMutex);
      before = m_settingsCalls;
    }
    m_tpFake.SendLine(R"({"type":"settings","values":)" + valuesJson + "}");
    std::unique_lock lock(m_clientMutex);
    ASSERT_TRUE(m_settingsCv.wait_for(lock, 10s, [&] { return m_settingsCalls > before; }));
  }

  void BuildClient() {
    auto client = sb::NewClient(*m_tp);
    if (m_limits) client->SetLimits(*m_limits);
    std::lock_guard lock(m_clientMutex);
    m_client = std::move(client);
  }

  // The next Touch Portal line; when it is the action list's choice update, the slider's update
  // with the same choices must follow it, and is taken too.
  std::optional<std::string> NextChoices() {
    auto line = m_tpFake.NextLine();
    if (line && line->find(R"("type":"choiceUpdate","id":"actionList")") != std::string::npos) {
      EXPECT_EQ(m_tpFake.NextLine(), SliderChoicesOf(*line));
    }
    return line;
  }

  // Pair, build the client, connect it, and take the start of the session: Hello, "Connected",
  // Subscribe, GetActions and the catalogue with its choice updates (the action list's and the
  // slider's).
  void ConnectAndGreet(std::optional<std::string> settingsJson = std::nullopt) {
    PairTouchPortal(std::move(settingsJson));
    BuildClient();
    m_client->Connect();
    ASSERT_EQ(m_tpFake.NextLine(), StateLine("streamerbot_connected", "Connected"));
    ASSERT_EQ(m_sbFake.NextMessage(), kSubscribe);
    ASSERT_EQ(m_sbFake.NextMessage(), kGetActions);
    ASSERT_EQ(NextChoices(), kDefaultChoices);
    ASSERT_TRUE(m_log.WaitFor("Got 3 SB Actions ✅ (1 Disabled)\n"));
  }

  // Send an event that sets one known state, and return the Touch Portal lines written before
  // its state arrives: by then every earlier message has been handled.
  std::vector<std::string> LinesUntilSync() { return LinesUntilSyncOn(m_sbFake); }
  std::vector<std::string> LinesUntilSyncOn(peers::StreamerBot& streamerBot) {
    EXPECT_TRUE(streamerBot.SendEvent("Twitch", "HypeTrainLevelUp", R"({"level":424242})"));
    std::vector<std::string> lines;
    const std::string sync = StateLine("twitch_hypetrain_level", "424242");
    // With the twitch alerts on, each sync also fires its hype train event after the state: the
    // next call passes over it.
    const std::string syncEvent = R"({"type":"triggerEvent","eventId":"streamerbot_twitch_hype_train_level","states":{)"
                                  R"("streamerbot_twitch_hype_train_level_level":"424242"}})";
    while (auto line = m_tpFake.NextLine()) {
      if (*line == sync) return lines;
      if (*line == syncEvent) continue;
      if (!m_passOverHealth || !IsHealthLine(*line)) lines.push_back(*line);
    }
    ADD_FAILURE() << "the sync state never arrived";
    return lines;
  }

  // The next request the plugin sent to the Streamer.bot stand-in; with `m_passOverHealth`, not
  // counting those that read the deck's health.
  std::optional<std::string> NextRequest(std::chrono::milliseconds timeout = 10s) {
    while (auto message = m_sbFake.NextMessage(timeout)) {
      if (!m_passOverHealth || !IsHealthRequest(*message)) return message;
    }
    return std::nullopt;
  }

  // A line that shows the plugin's health on the deck: Streamer.bot's version, the platforms, the
  // last error and its event; and the session counters.
  static bool IsHealthLine(std::string_view line) {
    for (std::string_view id :
         {ids::kStateVersion, ids::kStateLastError, ids::kStateLastErrorTime, ids::kStateTwitchConnected,
          ids::kStateYouTubeConnected, ids::kStateKickConnected, ids::kStateTwitchBroadcaster,
          ids::kStateYouTubeBroadcaster, ids::kStateKickBroadcaster}) {
      if (line.rfind(R"({"type":"stateUpdate","id":")" + std::string(id) + "\"", 0) == 0) return true;
    }
    // The session counters, which every alert group turns on.
    if (line.rfind(R"({"type":"stateUpdate","id":"streamerbot_session_)", 0) == 0) return true;
    return line.rfind(R"({"type":"triggerEvent","eventId":")" + std::string(ids::kEventError) + "\"", 0) == 0;
  }
  static bool IsHealthRequest(std::string_view message) {
    for (std::string_view request : {"GetInfo", "GetBroadcaster", "GetCodeTriggers", "GetCredits"}) {
      if (message.rfind(R"({"request":")" + std::string(request) + "\"", 0) == 0) return true;
    }
    return false;
  }

  LogRecorder m_log;
  peers::TouchPortal m_tpFake;
  peers::StreamerBot m_sbFake;
  std::unique_ptr<tp::TPClient> m_tp;
  bool m_tpLogging = false;  // the "-l" flag of the Touch Portal client, set before pairing
  // Tests of other matters pass over the deck's health lines and requests.
  bool m_passOverHealth = false;
  // The client's time limits, when a test shortens them (set before `BuildClient`).
  std::optional<sb::SessionLimits> m_limits;
  std::mutex m_clientMutex;
  std::shared_ptr<sb::SB_Client> m_client;
  std::condition_variable m_settingsCv;
  int m_settingsCalls = 0;
  std::size_t m_logsBeforeClient = 0;
};

}  // namespace sbtest
