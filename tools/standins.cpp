// brindle-standins: shows the plugin at work without Touch Portal or Streamer.bot installed.
//
// It plays Touch Portal on 127.0.0.1:12136 and Streamer.bot on a free loopback port (the loopback
// peers of peers/, which also show every message that passes), starts the plugin, pairs it with settings that point
// at the stand-in Streamer.bot, and plays a short scripted session. First the plugin as it works
// with "Alerts" and "Globals" empty: a cheer, a poll and its end, a hype train level-up, a
// donation, a button press by name with arguments, a clear-credits press and a Streamer.bot
// restart. Then Touch Portal turns on every alert and the global "deaths": the plugin asks which
// events Streamer.bot offers and subscribes to them, reads the global, the version, the platforms
// and the code triggers; a follow alert, a poll's events, the session counters read again after a
// credits press, chat turned on with a message and a first-time chatter, a change of "deaths", a
// code trigger press with arguments
// and an action Streamer.bot refuses (the last error on the deck) follow. At the end it asks the
// plugin to close. Every message in both directions and every line the plugin writes is printed
// with a time stamp. Each step waits for what the plugin must do in answer; the first thing that
// does not come ends the script, so the demo is a smoke test too (exit status 1, with a one-line
// summary).
//
// It is a stand-in, not a second product: one plugin, one session, one script.

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "main/ids.hpp"
#include "peers/process.hpp"
#include "peers/streamerbot.hpp"
#include "peers/touch_portal.hpp"

namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

constexpr unsigned short kTouchPortalPort = peers::TouchPortal::kPort;
constexpr std::int64_t kPluginVersion = 4;
// The state of the global variable the script watches.
constexpr std::string_view kDeathsState = "streamerbot_global.deaths";

// Failure guards only: each wait ends as soon as what it waits for arrives.
constexpr Millis kStepGuard = 30s;
// A plugin under Wine may take a while to start the first time.
constexpr Millis kStartGuard = 60s;
// The first Streamer.bot connection follows the update check, which may take its full 10 s.
constexpr Millis kFirstConnectionGuard = 60s;
// A developer who starts the plugin by hand gets a while to do it.
constexpr Millis kManualStartGuard = 5min;

std::string Quote(std::string_view text) {
  std::string out;
  common::json::WriteString(out, text);
  return out;
}

// ---- Output ----

// "HH:MM:SS.mmm" in local time.
std::string ClockNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<Millis>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

// Streamer.bot's event time stamp: local time with fraction and UTC offset.
std::string EventTimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32], offset[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(offset, sizeof offset, "%z", &local);  // "+0100"
  char text[64];
  std::snprintf(text, sizeof text, "%s.%06d0%.3s:%.2s", date, static_cast<int>(ticks), offset, offset + 3);
  return text;
}

// Prints one line per call, whole, from any thread: time, a fixed-width marker, the text. Line
// feeds and carriage returns inside the text are shown as \n and \r, so that a request's trailing
// line feed stays visible.
void Show(std::string_view marker, std::string_view text) {
  static std::mutex mutex;
  std::string line = ClockNow() + "  " + std::string(marker);
  line.resize(line.size() < 28 ? 28 : line.size(), ' ');
  for (char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

constexpr std::string_view kTpOut = "TP -> plugin";
constexpr std::string_view kTpIn = "TP <- plugin";
constexpr std::string_view kSbOut = "SB -> plugin";
constexpr std::string_view kSbIn = "SB <- plugin";
constexpr std::string_view kPluginLog = "plugin log";
constexpr std::string_view kPluginOut = "plugin stdout";
constexpr std::string_view kDemo = "demo";

// ---- Where the plugin writes ----

enum class Channel { TouchPortal, StreamerBot, Log };

const char* ChannelName(Channel channel) {
  switch (channel) {
    case Channel::TouchPortal: return "Touch Portal";
    case Channel::StreamerBot: return "Streamer.bot";
    case Channel::Log: return "the plugin's log";
  }
  return "?";
}

// ---- The session ----

struct Options {
  std::string plugin;  // empty: the plugin built with the peers library (or $BRINDLE_PLUGIN_EXE)
  bool startPlugin = true;
  Millis pause = 800ms;
};

class Session {
 public:
  Session(const Options& options, peers::TouchPortal& tp, peers::StreamerBot& sb, peers::Process* plugin)
      : m_options(options), m_tp(tp), m_sb(sb), m_plugin(plugin) {}

  // Play the script up to its end or its first failure; true when every check passed.
  bool Run() {
    using Step = bool (Session::*)();
    static const std::pair<const char*, Step> steps[] = {
        {"Touch Portal pairs with the plugin", &Session::pairing},
        {"Streamer.bot greets the plugin", &Session::firstConnection},
        {"a cheer", &Session::cheer},
        {"a poll and its end", &Session::poll},
        {"a hype train levels up", &Session::hypeTrain},
        {"a donation", &Session::donation},
        {"a button runs an action by name, with arguments", &Session::runByName},
        {"a button clears the credits", &Session::clearCredits},
        {"Streamer.bot restarts", &Session::restart},
        {"Touch Portal turns on every alert and the global \"deaths\"", &Session::deckOn},
        {"a Twitch follow", &Session::follow},
        // The stream as it happens
        {"a poll with its events", &Session::pollEvents},
        {"a button clears the credits: the session counters follow", &Session::sessionCounters},
        {"Touch Portal turns on chat: a message and a first-time chatter", &Session::chat},
        {"a Twitch ad break of 2 seconds counts down", &Session::adBreak},
        {"a slider on the deck runs an action with its value", &Session::slider},
        {"the global \"deaths\" goes up", &Session::deathsUp},
        {"a button fires a code trigger, with arguments", &Session::codeTrigger},
        {"Streamer.bot refuses a button's action", &Session::refusedAction},
        {"Touch Portal closes the plugin", &Session::closePlugin},
    };
    for (const auto& [title, step] : steps) {
      Show(kDemo, std::string("--- ") + title + " ---");
      if (!(this->*step)()) return false;
      if (step != &Session::closePlugin) std::this_thread::sleep_for(m_options.pause);
    }
    return true;
  }

  int Checks() const { return m_checks; }
  const std::string& Failure() const { return m_failure; }

 private:
  const Options& m_options;
  peers::TouchPortal& m_tp;
  peers::StreamerBot& m_sb;
  peers::Process* m_plugin;  // null when the developer starts the plugin by hand
  int m_checks = 0;
  std::string m_failure;

  bool fail(std::string what) {
    m_failure = std::move(what);
    return false;
  }

  // ---- Sending ----

  // The stand-ins show what they send.
  void sendTp(const std::string& json) { m_tp.SendLine(json); }

  bool sendSb(const std::string& text) {
    return m_sb.SendText(text) || fail("Streamer.bot could not send: the plugin is not connected");
  }

  bool sendEvent(std::string_view source, std::string_view type, std::string_view data) {
    return sendSb(R"({"timeStamp":)" + Quote(EventTimeStamp()) + R"(,"event":{"source":)" + Quote(source) +
                  R"(,"type":)" + Quote(type) + R"(},"data":)" + std::string(data) + "}");
  }

  // A button press of `actionId` with its data items (a JSON array text).
  void press(std::string_view actionId, std::string_view data) {
    sendTp(R"({"type":"action","pluginId":")" + std::string(ids::kPluginId) + R"(","actionId":")" +
           std::string(actionId) + R"(","data":)" + std::string(data) + "}");
  }

  // Streamer.bot's answer to request `id`: `members` (each followed by a comma), then "ok".
  bool answer(std::string_view id, std::string_view members = {}) {
    return sendSb("{" + std::string(members) + R"("status":"ok","id":)" + Quote(id) + "}");
  }

  // Every setting as Touch Portal sends it, the pairing's ones first, then `more`.
  std::string settingsList(std::initializer_list<std::pair<std::string_view, std::string>> more = {}) const {
    const std::pair<std::string_view, std::string> settings[] = {
        {ids::kSettingAddress, "127.0.0.1"},  {ids::kSettingPort, std::to_string(m_sb.Port())},
        {ids::kSettingEndpoint, "/"},         {ids::kSettingReconnectDelay, "1"},
        {ids::kSettingHideDisabled, "false"}, {ids::kSettingPassword, ""},
    };
    std::string list = "[";
    const auto add = [&list](std::string_view name, const std::string& value) {
      if (list.size() > 1) list += ',';
      list.append("{").append(Quote(name)).append(":").append(Quote(value)).append("}");
    };
    for (const auto& [name, value] : settings) add(name, value);
    for (const auto& [name, value] : more) add(name, value);
    return list + ']';
  }

  void pause() { std::this_thread::sleep_for(m_options.pause / 2); }

  // ---- Checking ----

  // Wait with `wait` (a fake's wait with a time limit) in short slices, so that a plugin that
  // exits early ends the wait at once; false when `guard` passes first.
  bool waitWhileRunning(const std::function<bool(Millis)>& wait, Millis guard, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!wait(200ms)) {
      if (exited() || std::chrono::steady_clock::now() >= deadline) return fail(what);
    }
    return true;
  }

  bool exited() { return m_plugin && !m_plugin->Running(); }

  // The next line on `channel` for which `match` holds; the lines passed over are not looked at
  // again. nullopt after `timeout`, or as soon as the plugin has exited without writing it.
  std::optional<std::string> find(Channel channel, const std::function<bool(const std::string&)>& match,
                                  Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const bool gone = exited();  // once it has, all it wrote is in
      const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      const Millis slice = gone ? Millis(0) : std::clamp(left, Millis(0), Millis(200));
      std::optional<std::string> got;
      switch (channel) {
        case Channel::TouchPortal: got = m_tp.WaitForLine(match, slice); break;
        case Channel::StreamerBot: got = m_sb.WaitForMessage(match, slice); break;
        case Channel::Log:
          if (m_plugin) got = m_plugin->WaitForLine(peers::Output::Stderr, match, slice);
          break;
      }
      if (got || gone || left <= Millis(0)) return got;
    }
  }

  bool expect(Channel channel, std::string_view wanted, const std::function<bool(const std::string&)>& match,
              Millis timeout = kStepGuard) {
    if (!find(channel, match, timeout)) {
      return fail(std::string("expected on ") + ChannelName(channel) + ": " + std::string(wanted));
    }
    ++m_checks;
    return true;
  }

  // The next line on `channel` that begins with `key` must be exactly `line`: a wrong value fails
  // at once, naming both.
  bool expectLine(Channel channel, std::string_view key, const std::string& line, Millis timeout = kStepGuard) {
    auto got = find(
        channel, [&](const std::string& candidate) { return candidate.starts_with(key); }, timeout);
    if (!got) return fail(std::string("expected on ") + ChannelName(channel) + ": " + line);
    if (*got != line)
      return fail(std::string("expected on ") + ChannelName(channel) + ": " + line + " but got " + *got);
    ++m_checks;
    return true;
  }

  // A log line is "YYYY/MM/DD HH:MM:SS " and the message. Unseen when the plugin runs elsewhere.
  bool expectLog(std::string_view message) {
    if (!m_plugin) return true;
    constexpr std::size_t kStampLength = 20;
    return expect(Channel::Log, message, [&](const std::string& got) {
      return got.size() >= kStampLength && std::string_view(got).substr(kStampLength) == message;
    });
  }

  bool expectState(std::string_view id, std::string_view value) {
    const std::string key = R"({"type":"stateUpdate","id":)" + Quote(id) + ",";
    return expectLine(Channel::TouchPortal, key, key + R"("name":"","value":)" + Quote(value) + "}");
  }

  // As expectState for a value that varies (a time): it must match `pattern`, shown as `shown`.
  bool expectStateLike(std::string_view id, const std::regex& pattern, std::string_view shown) {
    const std::string key = R"({"type":"stateUpdate","id":)" + Quote(id) + R"(,"name":"","value":)";
    const std::string wanted = key + std::string(shown) + "}";
    auto got = find(
        Channel::TouchPortal, [&](const std::string& line) { return line.starts_with(key); }, kStepGuard);
    if (!got) return fail("expected on Touch Portal: " + wanted);
    if (!got->ends_with("}") || !std::regex_match(got->substr(key.size(), got->size() - key.size() - 1), pattern)) {
      return fail("expected on Touch Portal: " + wanted + " but got " + *got);
    }
    ++m_checks;
    return true;
  }

  // The next request of kind `request`, checked byte for byte against `format` with its fresh
  // id in place of "{id}"; its id goes to `id`.
  bool expectRequest(std::string_view request, std::string_view format, std::string& id) {
    const std::string needle = R"("request":)" + Quote(request);
    auto got = find(
        Channel::StreamerBot, [&](const std::string& line) { return line.find(needle) != std::string::npos; },
        kStepGuard);
    if (!got) return fail("expected on Streamer.bot: a " + std::string(request) + " request");
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(*got, ec);
    const auto* member = !ec && parsed.is_object() ? parsed.get_object().if_contains("id") : nullptr;
    if (!member || !member->is_string()) {
      return fail("a " + std::string(request) + " request without an id: " + *got);
    }
    id.assign(member->get_string().data(), member->get_string().size());
    std::string wanted(format);
    wanted.replace(wanted.find("{id}"), 4, id);
    if (*got != wanted) return fail("expected on Streamer.bot: " + wanted + " but got " + *got);
    ++m_checks;
    return true;
  }

  // ---- Steps ----

  bool pairing() {
    const Millis waitForClient = m_plugin ? kStartGuard : kManualStartGuard;
    if (!m_plugin) {
      Show(kDemo, "start the plugin now (it connects to 127.0.0.1:" + std::to_string(kTouchPortalPort) + ")");
    }
    if (!waitWhileRunning([&](Millis slice) { return m_tp.WaitForClient(slice); }, waitForClient,
                          "the plugin did not connect to Touch Portal")) {
      return false;
    }
    if (!expectLine(Channel::TouchPortal, R"({"type":"pair",)",
                    R"({"type":"pair","id":")" + std::string(ids::kPluginId) + R"("})", waitForClient)) {
      return false;
    }
    // "Alerts" and "Globals" are left out: the plugin starts as versions without them worked.
    sendTp(peers::TouchPortal::InfoMessage(settingsList(), kPluginVersion));
    return expectLog("Paired with Touch Portal ✅");
  }

  // Greet connection number `count` and serve what a new connection asks for.
  bool greet(std::size_t count, Millis timeout) {
    if (!waitWhileRunning([&](Millis slice) { return m_sb.WaitForConnections(count, slice); }, timeout,
                          "the plugin did not connect to Streamer.bot")) {
      return false;
    }
    Show(kDemo, "the plugin connected to Streamer.bot");
    // Hello: the plugin reports the connection, subscribes and asks for the catalogue.
    if (!sendSb(peers::StreamerBot::HelloMessage()) || !expectLog("Connected with StreamerBot ✅") ||
        !expectState(ids::kStateConnected, "Connected")) {
      return false;
    }
    const auto isSubscribe = [](const std::string& got) {
      return got.starts_with(R"({"request":"Subscribe","id":"Subscribe","events":{)");
    };
    if (!expect(Channel::StreamerBot, "a Subscribe request", isSubscribe) ||
        !sendSb(R"({"events":{},"status":"ok","id":"Subscribe"})") || !expectLog("Subscribed to SB events ✅")) {
      return false;
    }
    // The catalogue: the disabled action stays in the list, since hiding is off.
    return expectLine(Channel::StreamerBot, R"({"request":"GetActions",)",
                      R"({"request":"GetActions","id":"getActions"})") &&
           sendSb(R"({"count":3,"actions":)" + peers::StreamerBot::DefaultActions() +
                  R"(,"status":"ok","id":"getActions"})") &&
           expectLine(
               Channel::TouchPortal, R"({"type":"choiceUpdate","id":"actionList",)",
               R"({"type":"choiceUpdate","id":"actionList","name":"","value":["Shout Out","Old Intro","Q\u0026A"]})") &&
           // The slider picks from the same list.
           expectLine(Channel::TouchPortal, R"({"type":"choiceUpdate","id":"streamerbot_slider_action",)",
                      R"({"type":"choiceUpdate","id":"streamerbot_slider_action","name":"",)"
                      R"("value":["Shout Out","Old Intro","Q\u0026A"]})") &&
           expectLog("Got 3 SB Actions ✅ (1 Disabled)");
  }

  bool firstConnection() { return greet(1, kFirstConnectionGuard); }

  bool cheer() {
    return sendEvent("Twitch", "Cheer",
                     R"({"message":{"displayName":"Ada","bits":500,"message":"Cheer500 great stream!"},)"
                     R"("user":{"name":"ada","login":"ada"},"bits":500})") &&
           expectState(ids::kStateLastCheer, "Ada") && expectState(ids::kStateCheerAmount, "500");
  }

  bool poll() {
    if (!sendEvent("Twitch", "PollCreated",
                   R"({"id":"poll-7","title":"Next game?","duration":60,"choices":[)"
                   R"({"id":"c-1","title":"Tetris","votes":0},{"id":"c-2","title":"Celeste","votes":0}]})") ||
        !expectLog("Poll Created") || !expectState(ids::kStatePollId, "poll-7") ||
        !expectState(ids::kStatePollTitle, "Next game?") || !expectState(ids::kStatePollActive, "true")) {
      return false;
    }
    const std::pair<const char*, const char*> slots[ids::kPollSlots] = {
        {"Tetris", "c-1"}, {"Celeste", "c-2"}, {"", ""}, {"", ""}, {"", ""}};
    for (int n = 1; n <= ids::kPollSlots; ++n) {
      if (!expectState(ids::PollOption(n), slots[n - 1].first) ||
          !expectState(ids::PollOptionId(n), slots[n - 1].second)) {
        return false;
      }
    }
    pause();
    return sendEvent(
               "Twitch", "PollCompleted",
               R"({"id":"poll-7","title":"Next game?","winningChoice":{"id":"c-2","title":"Celeste","votes":7}})") &&
           expectLog("Poll Completed") && expectState(ids::kStatePollActive, "false") &&
           expectState(ids::kStatePollWinner, "Celeste");
  }

  bool hypeTrain() {
    if (!sendEvent("Twitch", "HypeTrainStart", R"({"level":1,"progress":120,"goal":500})") ||
        !expectLog("Hype Train Started!") || !expectState(ids::kStateHypeTrainActive, "true") ||
        !expectState(ids::kStateHypeTrainLevel, "1")) {
      return false;
    }
    pause();
    return sendEvent("Twitch", "HypeTrainLevelUp", R"({"level":2,"progress":40,"goal":700})") &&
           expectLog("Hype Train Leveld Up!") && expectState(ids::kStateHypeTrainLevel, "2");
  }

  bool donation() {
    return sendEvent("Streamlabs", "Donation",
                     R"({"from":"Grace","amount":12.5,"currency":"USD","message":"Keep it up!"})") &&
           expectLog("Grace donated 12.5 USD [Streamlabs]") && expectState(ids::kStateDonationUser, "Grace") &&
           expectState(ids::kStateDonationAmount, "12.5 USD");
  }

  bool runByName() {
    press(ids::kActionNameArgs, R"([{"id":"streamerbot_name_ad_action","value":"Shout Out"},)"
                                R"({"id":"streamerbot_name_ad_args","value":"user=Ada, times=2"}])");
    std::string id;
    return expectLog("Triggered \"Shout Out\"") &&
           expectRequest("DoAction",
                         R"({"request":"DoAction","action":{"name":"Shout Out","id":""},)"
                         R"("args":{"times":"2","user":"Ada"},"id":"{id}"})"
                         "\n",
                         id) &&
           answer(id) && expectLog("Success ✅");
  }

  bool clearCredits() {
    press(ids::kActionClearCredits, "[]");
    std::string id;
    return expectLog("Clear Credits Triggered") &&
           expectRequest("ClearCredits",
                         R"({"id":"{id}","request":"ClearCredits"})"
                         "\n",
                         id) &&
           answer(id) && expectLog("Success ✅");
  }

  bool restart() {
    Show(kDemo, "Streamer.bot goes away");
    m_sb.Stop();
    if (!expectLog("Lost connection to StreamerBot, trying again in 1 seconds...") ||
        !expectState(ids::kStateConnected, "Disconnected")) {
      return false;
    }
    pause();
    Show(kDemo, "Streamer.bot comes back on port " + std::to_string(m_sb.Port()));
    m_sb.Start();
    return greet(2, kStepGuard);
  }

  // ---- The deck's additions: alerts, globals, health and code triggers ----

  bool deckOn() {
    sendTp(R"({"type":"settings","values":)" +
           settingsList({{ids::kSettingAlerts, "all"}, {ids::kSettingGlobals, "deaths"}}) + "}");
    if (!expectLog("Plugin Settings Updated")) return false;
    // On the open connection: which alert events does this Streamer.bot offer?
    if (!expectLine(Channel::StreamerBot, R"({"request":"GetEvents",)",
                    R"({"request":"GetEvents","id":"getEvents"})") ||
        !answer("getEvents", R"("events":{"Twitch":["Cheer","Follow","AdRun"],)"
                             R"("Misc":["GlobalVariableCreated","GlobalVariableUpdated","GlobalVariableDeleted"]},)")) {
      return false;
    }
    // The session's events again, with the follow and the global-variable events added.
    return expectLine(Channel::StreamerBot, R"({"request":"Subscribe",)",
                      R"({"request":"Subscribe","id":"Subscribe","events":{"Twitch":["Cheer","PollCreated",)"
                      R"("PollCompleted","PollTerminated","PredictionCreated","PredictionCompleted",)"
                      R"("PredictionCanceled","HypeTrainStart","HypeTrainLevelUp","HypeTrainEnd","Follow","AdRun"],)"
                      R"("YouTube":["Message"],"Application":["ActionAdded","ActionUpdated","ActionDeleted"],)"
                      R"("StreamElements":["Tip"],"Streamlabs":["Donation"],"General":["Custom"],)"
                      R"("Misc":["GlobalVariableUpdated","GlobalVariableCreated","GlobalVariableDeleted"]}})") &&
           // The version came with the Hello: the deck shows it at once.
           expectState(ids::kStateVersion, "0.2.5") && answer("Subscribe", R"("events":{},)") &&
           expectLog("Subscribed to SB events ✅") && readDeck();
  }

  // Part of deckOn, with no pause in between: the plugin looks for the broadcaster and the code
  // triggers only for a few seconds after asking.
  bool readDeck() {
    Show(kDemo, "the plugin reads the global, the platforms and the code triggers");
    // The persisted globals: "deaths" gets a state of its own, "wins" is not watched.
    const std::string lastWrite = Quote(EventTimeStamp());
    if (!expectLine(Channel::StreamerBot, R"({"request":"GetGlobals",)",
                    R"({"request":"GetGlobals","id":"getGlobals","persisted":true})") ||
        !answer("getGlobals", R"("variables":{"deaths":{"name":"deaths","value":3,"lastWrite":)" + lastWrite +
                                  R"(},"wins":{"name":"wins","value":1,"lastWrite":)" + lastWrite +
                                  R"(}},"count":2,)") ||
        !expectLine(Channel::TouchPortal, R"({"type":"createState",)",
                    R"({"type":"createState","id":)" + Quote(kDeathsState) +
                        R"(,"desc":"deaths","defaultValue":"","parentGroup":"Streamer.bot globals"})") ||
        !expectState(kDeathsState, "3") || !expectLog("Got 1 SB globals ✅")) {
      return false;
    }
    // Which platforms Streamer.bot is connected to, and as whom.
    if (!expectLine(Channel::StreamerBot, R"({"request":"GetBroadcaster",)",
                    R"({"request":"GetBroadcaster","id":"getBroadcaster"})") ||
        !answer("getBroadcaster", R"("platforms":{"twitch":{"broadcastUser":"Brindle","broadcastUserName":"brindle",)"
                                  R"("broadcastUserId":"41"},"youtube":{"broadcastUserName":"Brindle Live"}},)"
                                  R"("connected":["twitch"],"disconnected":["youtube","kick"],)")) {
      return false;
    }
    const std::pair<std::string_view, std::string_view> platforms[] = {
        {ids::kStateTwitchConnected, "true"},   {ids::kStateTwitchBroadcaster, "Brindle"},
        {ids::kStateYouTubeConnected, "false"}, {ids::kStateYouTubeBroadcaster, "Brindle Live"},
        {ids::kStateKickConnected, "false"},    {ids::kStateKickBroadcaster, ""},
    };
    for (const auto& [id, value] : platforms) {
      if (!expectState(id, value)) return false;
    }
    // The custom triggers of Streamer.bot's C# code, by name, for the code trigger button.
    return expectLine(Channel::StreamerBot, R"({"request":"GetCodeTriggers",)",
                      R"({"request":"GetCodeTriggers","id":"getCodeTriggers"})") &&
           answer("getCodeTriggers",
                  R"("count":1,"triggers":[{"name":"Raffle Draw","eventName":"raffle_draw","category":"Custom"}],)") &&
           expectLine(
               Channel::TouchPortal, R"({"type":"choiceUpdate","id":"streamerbot_codeTrigger_name",)",
               R"({"type":"choiceUpdate","id":"streamerbot_codeTrigger_name","name":"","value":["Raffle Draw"]})") &&
           expectLog("Got 1 SB code triggers ✅");
  }

  bool follow() {
    // The "last follower" state first, then the event with the follower as its local state.
    return sendEvent("Twitch", "Follow",
                     R"({"user_id":"1207","user_login":"linus","user_name":"Linus","followed_at":)" +
                         Quote(EventTimeStamp()) + "}") &&
           expectState("streamerbot_twitch_last_follower", "Linus") &&
           expectLine(
               Channel::TouchPortal, R"({"type":"triggerEvent","eventId":"streamerbot_twitch_follow",)",
               R"({"type":"triggerEvent","eventId":"streamerbot_twitch_follow","states":{"streamerbot_twitch_follow_user":"Linus"}})");
  }

  // ---- The stream as it happens: per-occurrence events, session counters, chat ----

  bool pollEvents() {
    // Today's poll states as ever, then an event for this poll with its title and its winner.
    return sendEvent("Twitch", "PollCreated",
                     R"({"id":"poll-8","title":"Boss or bonus?","choices":[{"id":"c-1","title":"Boss"},)"
                     R"({"id":"c-2","title":"Bonus"}]})") &&
           expectLine(Channel::TouchPortal, R"({"type":"triggerEvent","eventId":"streamerbot_twitch_poll_started",)",
                      R"({"type":"triggerEvent","eventId":"streamerbot_twitch_poll_started","states":{)"
                      R"("streamerbot_twitch_poll_started_title":"Boss or bonus?"}})") &&
           sendEvent("Twitch", "PollCompleted",
                     R"({"id":"poll-8","title":"Boss or bonus?","winningChoice":{"title":"Boss"}})") &&
           expectLine(
               Channel::TouchPortal, R"({"type":"triggerEvent","eventId":"streamerbot_twitch_poll_ended",)",
               R"({"type":"triggerEvent","eventId":"streamerbot_twitch_poll_ended","states":{)"
               R"("streamerbot_twitch_poll_ended_title":"Boss or bonus?","streamerbot_twitch_poll_ended_winner":"Boss"}})");
  }

  bool sessionCounters() {
    press(ids::kActionClearCredits, "[]");
    std::string id;
    if (!expectRequest("ClearCredits",
                       R"({"id":"{id}","request":"ClearCredits"})"
                       "\n",
                       id) ||
        !answer(id) || !expectLog("Success ✅")) {
      return false;
    }
    // Accepted: the counters are read again from what the credits hold.
    if (!expectLine(Channel::StreamerBot, R"({"request":"GetCredits",)",
                    R"({"request":"GetCredits","id":"getCredits"})") ||
        !answer("getCredits",
                R"("events":{"follows":[{"user":"Linus"}],"cheers":[{"user":"Ann","bits":100}],"raided":[]},)")) {
      return false;
    }
    const std::pair<std::string_view, std::string_view> counters[] = {
        {"streamerbot_session_follows", "1"},    {"streamerbot_session_subs", "0"},
        {"streamerbot_session_resubs", "0"},     {"streamerbot_session_gift_subs", "0"},
        {"streamerbot_session_gift_bombs", "0"}, {"streamerbot_session_cheers", "1"},
        {"streamerbot_session_raids", "0"},      {"streamerbot_session_redemptions", "0"},
    };
    for (const auto& [counter, value] : counters) {
      if (!expectState(counter, value)) return false;
    }
    return true;
  }

  bool chat() {
    sendTp(R"({"type":"settings","values":)" +
           settingsList({{ids::kSettingAlerts, "all, chat"}, {ids::kSettingGlobals, "deaths"}}) + "}");
    // At most ten chat events a second reach Touch Portal; this one is well within.
    return expectLog("Plugin Settings Updated") &&
           sendEvent("Twitch", "ChatMessage",
                     R"({"message":{"displayName":"Ada","username":"ada","message":"hello chat"}})") &&
           expectState("streamerbot_twitch_last_chatter", "Ada") &&
           expectState("streamerbot_twitch_last_chat_message", "hello chat") &&
           expectLine(Channel::TouchPortal, R"({"type":"triggerEvent","eventId":"streamerbot_twitch_chat",)",
                      R"({"type":"triggerEvent","eventId":"streamerbot_twitch_chat","states":{)"
                      R"("streamerbot_twitch_chat_user":"Ada","streamerbot_twitch_chat_message":"hello chat"}})") &&
           sendEvent("Twitch", "FirstWord", R"({"message":{"displayName":"Neo","message":"first time here"}})") &&
           expectLine(Channel::TouchPortal, R"({"type":"triggerEvent","eventId":"streamerbot_first_words",)",
                      R"({"type":"triggerEvent","eventId":"streamerbot_first_words","states":{)"
                      R"("streamerbot_first_words_platform":"twitch","streamerbot_first_words_user":"Neo",)"
                      R"("streamerbot_first_words_message":"first time here"}})");
  }

  // ---- Ad breaks and the slider ----

  bool adBreak() {
    // The states first, then the event; the seconds left count down once a second to the end.
    if (!sendEvent("Twitch", "AdRun",
                   R"({"length_seconds":2,"timestamp":)" + Quote(EventTimeStamp()) +
                       R"(,"is_automatic":false,"requester_user_name":"Brindle"})") ||
        !expectState(ids::kStateTwitchAdRunning, "true") || !expectState(ids::kStateTwitchAdSecondsLeft, "2") ||
        !expectLine(Channel::TouchPortal, R"({"type":"triggerEvent","eventId":"streamerbot_twitch_ad_started",)",
                    R"({"type":"triggerEvent","eventId":"streamerbot_twitch_ad_started",)"
                    R"("states":{"streamerbot_twitch_ad_started_seconds":"2"}})")) {
      return false;
    }
    Show(kDemo, "the ad break counts down");
    return expectState(ids::kStateTwitchAdSecondsLeft, "1") && expectState(ids::kStateTwitchAdSecondsLeft, "0") &&
           expectState(ids::kStateTwitchAdRunning, "false") &&
           expectLine(Channel::TouchPortal, R"({"type":"triggerEvent","eventId":"streamerbot_twitch_ad_ended",)",
                      R"({"type":"triggerEvent","eventId":"streamerbot_twitch_ad_ended","states":{}})");
  }

  bool slider() {
    // A volume slider bound to "Shout Out", its argument named "volume", moved to 42.
    sendTp(
        R"({"type":"connectorChange","pluginId":")" + std::string(ids::kPluginId) +
        R"(","connectorId":"streamerbot_slider","value":42,"data":[)"
        R"({"id":"streamerbot_slider_action","value":"Shout Out"},{"id":"streamerbot_slider_arg","value":"volume"}]})");
    std::string id;
    return expectRequest("DoAction",
                         R"({"request":"DoAction","action":{"name":"Shout Out","id":""},"args":{"volume":"42"},)"
                         R"("id":"{id}"})"
                         "\n",
                         id) &&
           answer(id) && expectLog("Success ✅");
  }

  bool deathsUp() {
    return sendEvent("Misc", "GlobalVariableUpdated",
                     R"({"name":"deaths","oldValue":3,"newValue":4,"persisted":true,"lastWrite":)" +
                         Quote(EventTimeStamp()) + "}") &&
           expectState(kDeathsState, "4");
  }

  bool codeTrigger() {
    // The button shows the trigger's name; Streamer.bot is sent its event name.
    press(ids::kActionCodeTrigger, R"([{"id":"streamerbot_codeTrigger_name","value":"Raffle Draw"},)"
                                   R"({"id":"streamerbot_codeTrigger_args","value":"prize=Mug, winners=1"}])");
    std::string id;
    return expectLog("Triggered code trigger \"Raffle Draw\"") &&
           expectRequest("ExecuteCodeTrigger",
                         R"({"request":"ExecuteCodeTrigger","id":"{id}","triggerName":"raffle_draw",)"
                         R"("args":{"prize":"Mug","winners":"1"}})"
                         "\n",
                         id) &&
           answer(id) && expectLog("Success ✅");
  }

  bool refusedAction() {
    press(ids::kActionName, R"([{"id":"streamerbot_name_action","value":"Outro"}])");
    std::string id;
    if (!expectLog("Triggered \"Outro\"") ||
        !expectRequest("DoAction",
                       R"({"request":"DoAction","action":{"name":"Outro","id":""},"args":null,"id":"{id}"})"
                       "\n",
                       id) ||
        !sendSb(R"({"status":"error","error":"Action not found","id":)" + Quote(id) + "}") ||
        !expectLog("StreamerBot refused request " + id + ": Action not found")) {
      return false;
    }
    // The deck shows the last error and when it came, and fires the error event with its text.
    const std::string error = "StreamerBot refused a request: Action not found";
    static const std::regex kLocalTime(R"("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]")");
    return expectState(ids::kStateLastError, error) &&
           expectStateLike(ids::kStateLastErrorTime, kLocalTime, R"("HH:MM:SS")") &&
           expectLine(Channel::TouchPortal, R"({"type":"triggerEvent","eventId":"streamerbot_error",)",
                      R"({"type":"triggerEvent","eventId":"streamerbot_error","states":{"streamerbot_error_text":)" +
                          Quote(error) + "}}");
  }

  bool closePlugin() {
    sendTp(R"({"type":"closePlugin","pluginId":")" + std::string(ids::kPluginId) + R"("})");
    if (!m_plugin) {
      if (!m_tp.WaitForDisconnect(kStepGuard)) return fail("the plugin did not close its Touch Portal connection");
      ++m_checks;
      return true;
    }
    if (!expectLog("Touch Portal requested to close the plugin")) return false;
    const auto status = m_plugin->Wait(kStepGuard);
    if (!status) return fail("the plugin did not exit after closePlugin");
    Show(kDemo, "the plugin exited with status " + std::to_string(*status));
    if (*status != 0) return fail("the plugin exited with status " + std::to_string(*status) + ", expected 0");
    ++m_checks;
    return true;
  }
};

// ---- Command line ----

constexpr const char* kUsage =
    "usage: brindle-standins [--plugin <path>] [--no-plugin] [--pause-ms <n>]\n"
    "  --plugin <path>  the plugin executable to start (default: the one built with this program,\n"
    "                   or $BRINDLE_PLUGIN_EXE; $BRINDLE_PLUGIN_WRAPPER, e.g. wine, is put in front)\n"
    "  --no-plugin      start no plugin: play only Touch Portal and Streamer.bot, and wait for a\n"
    "                   plugin started by hand\n"
    "  --pause-ms <n>   pause between the steps of the script (default 800)\n"
    "Exit status: 0 when the session went as scripted and the plugin exited with 0; 1 otherwise;\n"
    "2 for a malformed command line.\n";

// Fills `options` from `args`; false on a malformed command line.
bool ParseOptions(const std::vector<std::string>& args, Options& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--plugin" && hasValue) {
      options.plugin = args[++i];
    } else if (arg == "--no-plugin") {
      options.startPlugin = false;
    } else if (arg == "--pause-ms" && hasValue) {
      const std::string& value = args[++i];
      if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos) return false;
      options.pause = Millis(std::stoi(value));
    } else {
      return false;
    }
  }
  return true;
}

int Run(const Options& options) {
  // The peers first, so that the plugin finds them.
  std::optional<peers::TouchPortal> tp;
  std::optional<peers::StreamerBot> sb;
  try {
    tp.emplace(kTouchPortalPort);
  } catch (const boost::system::system_error& e) {
    Show(kDemo, "cannot listen on 127.0.0.1:" + std::to_string(kTouchPortalPort) +
                    " (is Touch Portal, or another plugin test, running?): " + e.code().message());
    return 1;
  }
  try {
    peers::StreamerBot::Options sbOptions;
    // The script answers everything itself, so that every message is shown.
    sbOptions.helloOnConnect = false;
    sbOptions.answerSubscribe = false;
    sbOptions.serveActions = false;
    sbOptions.answerRequests = false;
    sb.emplace(sbOptions);
  } catch (const boost::system::system_error& e) {
    Show(kDemo, "cannot listen for Streamer.bot on loopback: " + e.code().message());
    return 1;
  }
  Show(kDemo, "Touch Portal stand-in on 127.0.0.1:" + std::to_string(tp->Port()) +
                  ", Streamer.bot stand-in on ws://127.0.0.1:" + std::to_string(sb->Port()) + "/");

  // Show every message both ways, and every line the plugin writes, as it comes.
  tp->SetObserver([](peers::Direction direction, std::string_view line) {
    Show(direction == peers::Direction::FromPlugin ? kTpIn : kTpOut, line);
  });
  sb->SetObserver([](peers::Direction direction, std::string_view message) {
    Show(direction == peers::Direction::FromPlugin ? kSbIn : kSbOut, message);
  });

  std::optional<peers::Process> plugin;
  if (options.startPlugin) {
    const auto argv = peers::PluginCommand({}, options.plugin);
    std::string command;
    for (const auto& arg : argv) command += (command.empty() ? "" : " ") + arg;
    Show(kDemo, "starting " + command);
    peers::Process::Options run;
    run.onLine = [](peers::Output output, std::string_view line) {
      Show(output == peers::Output::Stderr ? kPluginLog : kPluginOut, line);
    };
    plugin.emplace(argv, std::move(run));
    if (!plugin->Error().empty()) {
      Show(kDemo, plugin->Error());
      return 1;
    }
  }

  Session session(options, *tp, *sb, plugin ? &*plugin : nullptr);
  const bool passed = session.Run();

  if (passed) {
    Show(kDemo, "passed: " + std::to_string(session.Checks()) + " checks" +
                    (plugin ? ", the plugin exited with status 0" : ""));
    return 0;
  }
  std::string ending;
  if (plugin) {
    const auto status = plugin->Wait(Millis(0));
    ending = status ? " (the plugin had exited with status " + std::to_string(*status) + ")"
                    : " (the plugin was still running and has been killed)";
    plugin->Kill();
  }
  Show(kDemo, "FAILED after " + std::to_string(session.Checks()) + " checks: " + session.Failure() + ending);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options options;
  if (!ParseOptions(args, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    return Run(options);
  } catch (const std::exception& e) {
    Show(kDemo, std::string("stopped: ") + e.what());
    return 1;
  }
}
