// The deck's view of the plugin's health and the code triggers: what each piece writes, and,
// through the real client against the Streamer.bot and Touch Portal stand-ins, the version,
// platforms and code triggers read on every connection, each source of an error reaching the
// last-error states and the error event, the password notification, and the code trigger action
// on servers with and without authentication. With "Alerts" and "Globals" empty none of it shows.
#include "modules/streamerbot/health.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using sbtest::BridgeTest;
using sbtest::Enforcing;
using sbtest::kConnected;
using sbtest::kDisconnected;
using sbtest::StateLine;
using Lines = std::vector<std::string>;
// Held as a std::string so that it can be an element of the `Lines` lists the tests compare
// against.
const std::string kDefaultChoices(sbtest::kDefaultChoices);
using sbtest::kDefaultSliderChoices;

// ---- Pieces that need no connection ----

TEST(HealthPiecesTest, ErrorLinesAreTheStatesThenTheEventWithTheText) {
  // The text goes in with bare quotes and must come out escaped in both places it appears, the
  // state and the event. The whole string is compared, so the order of the three lines and the
  // newline after each are fixed too.
  std::string lines;
  sb::AppendError(lines, "Refused: \"x\"", "21:05:09");
  EXPECT_EQ(
      lines,
      R"({"type":"stateUpdate","id":"streamerbot_last_error","name":"","value":"Refused: \"x\""})"
      "\n"
      R"({"type":"stateUpdate","id":"streamerbot_last_error_time","name":"","value":"21:05:09"})"
      "\n"
      R"({"type":"triggerEvent","eventId":"streamerbot_error","states":{"streamerbot_error_text":"Refused: \"x\""}})"
      "\n");
  // regex_match has to cover the whole text, so a date, a fraction of a second or a one-digit hour
  // would fail. Hours run from 00 to 23.
  EXPECT_TRUE(std::regex_match(sb::LocalTimeText(std::chrono::system_clock::now()),
                               std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]")));
}

// Each case decodes a reply and compares the six lines built from it. A platform is connected when
// the "connected" list names it, in any letter case. With no list, a platform described by an
// object counts and a null one does not, while an empty list means none. For the name,
// "broadcastUser" wins over "broadcastUserName" and "broadcasterUserName" over "broadcasterLogin";
// the second of each pair is the fallback.
TEST(HealthPiecesTest, BroadcasterStatesFollowTheConnectedListAndTheNamesEachPlatformGives) {
  struct Case {
    const char* name;
    const char* reply;
    // Needs exactly three entries in the order twitch, youtube, kick, because the loop below
    // indexes it together with `platforms`.
    std::vector<std::pair<std::string, std::string>> states;  // connected, broadcaster per platform
  } cases[] = {
      {"Documented",
       R"({"platforms":{"twitch":{"broadcastUser":"Tee","broadcastUserName":"tee","broadcastUserId":12},)"
       R"("youtube":{"broadcastUserName":"You"},"kick":{"broadcasterLogin":"kay","broadcasterUserName":"Kay"}},)"
       R"("connected":["twitch","kick"],"disconnected":["youtube"]})",
       {{"true", "Tee"}, {"false", "You"}, {"true", "Kay"}}},
      {"AnyLetterCaseAndLoginsOnly",
       R"({"platforms":{"twitch":{"broadcastUserName":"tee"},"kick":{"broadcasterLogin":"kay"}},)"
       R"("connected":["YouTube","TWITCH"]})",
       {{"true", "tee"}, {"true", ""}, {"false", "kay"}}},
      {"NoConnectedListCountsNamedPlatforms",
       R"({"platforms":{"twitch":{"broadcastUser":"Tee"},"youtube":null}})",
       {{"true", "Tee"}, {"false", ""}, {"false", ""}}},
      {"NothingConnected", R"({"platforms":{},"connected":[]})", {{"false", ""}, {"false", ""}, {"false", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb::BroadcasterReply reply;
    // The result of the decode is not checked; what counts is the lines built from whatever
    // `reply` holds afterwards.
    static_cast<void>(common::json::Decode(c.reply, reply));
    std::string lines;
    sb::AppendBroadcasterStates(lines, reply);
    std::string expected;
    const char* platforms[] = {"twitch", "youtube", "kick"};
    for (std::size_t i = 0; i < 3; ++i) {
      // Both lines are expected for every platform, even one the reply leaves out: "false" and an
      // empty name then replace whatever the deck showed before.
      expected += StateLine("streamerbot_" + std::string(platforms[i]) + "_connected", c.states[i].first) + "\n";
      expected += StateLine("streamerbot_" + std::string(platforms[i]) + "_broadcaster", c.states[i].second) + "\n";
    }
    EXPECT_EQ(lines, expected);
  }
}

// A trigger is shown by its name, or by its event name when the name is empty. An entry with
// neither is left out and a repeated name is shown once, in list order, so the six entries here
// give four choices.
TEST(HealthPiecesTest, CodeTriggersShowEachNameOnceAndFireByTheirEventName) {
  const std::vector<sb::CodeTrigger> triggers = {
      {"Channel Created", "channel_created"},
      {"Vote", "poll_vote"},
      {"Channel Created", "channel_created_2"},
      {"", "nameless_event"},
      {"No event name", ""},
      {"", ""},
  };
  EXPECT_EQ(sb::CodeTriggerChoices(triggers),
            (std::vector<std::string>{"Channel Created", "Vote", "nameless_event", "No event name"}));
  // Two triggers share this name; the first in the list decides, so "channel_created_2" cannot be
  // reached by a press.
  EXPECT_EQ(sb::CodeTriggerEvent(triggers, "Channel Created"), "channel_created");
  EXPECT_EQ(sb::CodeTriggerEvent(triggers, "nameless_event"), "nameless_event");
  // Without an event name the shown name is sent instead, so the press still carries something.
  EXPECT_EQ(sb::CodeTriggerEvent(triggers, "No event name"), "No event name");
  // A choice that matches no trigger comes back unchanged, which lets a button keep working with a
  // trigger that is no longer listed. The empty list below follows the same rule.
  EXPECT_EQ(sb::CodeTriggerEvent(triggers, "poll_vote_removed"), "poll_vote_removed");
  EXPECT_EQ(sb::CodeTriggerEvent({}, "Vote"), "Vote");
}

// ---- Through the client ----

constexpr std::string_view kGetEvents = R"({"request":"GetEvents","id":"getEvents"})";
// The ids of these requests are fixed words, so a whole message can be compared. Actions and code
// triggers carry a generated id instead and are read with `NextId`.
constexpr std::string_view kGetInfo = R"({"request":"GetInfo","id":"getInfo"})";
constexpr std::string_view kGetBroadcaster = R"({"request":"GetBroadcaster","id":"getBroadcaster"})";
constexpr std::string_view kGetCodeTriggers = R"({"request":"GetCodeTriggers","id":"getCodeTriggers"})";
// Only the members of the reply, without the outer braces, which is the form given to `SetReply`.
// A reply sent by hand with `SendText` needs the braces and the "id" as well.
constexpr std::string_view kBroadcaster =
    R"("platforms":{"twitch":{"broadcastUser":"Tee","broadcastUserName":"tee","broadcastUserId":"1"},)"
    R"("youtube":{"broadcastUserName":"You","broadcastUserId":"UC1"},)"
    R"("kick":{"broadcasterLogin":"kay","broadcasterUserName":"Kay"}},)"
    R"("connected":["twitch","kick"],"disconnected":["youtube"],"status":"ok")";
// The event names differ from the shown names, so a test can tell which of the two was sent.
constexpr std::string_view kTriggers =
    R"("count":2,"triggers":[{"name":"Channel Created","eventName":"channel_created","category":"Custom/Discord"},)"
    R"({"name":"Vote","eventName":"poll_vote","category":"Custom"}],"status":"ok")";
const std::string kTriggerChoices =
    R"({"type":"choiceUpdate","id":"streamerbot_codeTrigger_name","name":"","value":["Channel Created","Vote"]})";
// The eight lines a session with the `Serve` replies writes, in this order: version, two states
// per platform, then the trigger names. Tests compare whole lists, so a new or moved line must be
// changed here as well.
const Lines kSessionHealth = {
    StateLine("streamerbot_version", "0.2.5"),           StateLine("streamerbot_twitch_connected", "true"),
    StateLine("streamerbot_twitch_broadcaster", "Tee"),  StateLine("streamerbot_youtube_connected", "false"),
    StateLine("streamerbot_youtube_broadcaster", "You"), StateLine("streamerbot_kick_connected", "true"),
    StateLine("streamerbot_kick_broadcaster", "Kay"),    kTriggerChoices,
};
// In the second line of the message the first parenthesis after R" opens the raw string and the
// next one belongs to the text. The one after "Plug-ins" does not end the string, because no quote
// follows it.
const std::string kPasswordNotification =
    R"({"type":"showNotification","notificationId":"streamerbot_password_refused",)"
    R"("title":"Streamer.bot refused the password","msg":"Set the \"Password\" setting of this plug-in )"
    R"((Settings, Plug-ins) to the password of Streamer.bot's WebSocket Server.",)"
    R"("options":[{"id":"ok","title":"OK"}]})";

// The three lines of an error; the time is "<time>" (see `Timeless`).
Lines ErrorLines(std::string_view escapedText) {
  // The text is pasted into the JSON as it is, so callers must pass it already escaped, for
  // example \"Password\" with its backslashes.
  const std::string text(escapedText);
  return {
      R"({"type":"stateUpdate","id":"streamerbot_last_error","name":"","value":")" + text + "\"}",
      StateLine("streamerbot_last_error_time", "<time>"),
      R"({"type":"triggerEvent","eventId":"streamerbot_error","states":{"streamerbot_error_text":")" + text + "\"}}"};
}

// Keeps the order of the parts. Joining one line, the three of an error and three more gives a
// flat list of seven, which can be compared directly with what Touch Portal received.
Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// `lines` with each error time checked to be a local time and replaced by "<time>".
Lines Timeless(Lines lines) {
  // Ends just after the opening quote of the value, so what is left of a matching line is the time
  // and the closing quote and brace, such as 21:05:09"}.
  const std::string prefix = R"({"type":"stateUpdate","id":"streamerbot_last_error_time","name":"","value":")";
  for (auto& line : lines) {
    // rfind with position 0 looks only at the start of the line, so this passes over lines that do
    // not begin with the prefix.
    if (line.rfind(prefix, 0) != 0) continue;
    EXPECT_TRUE(std::regex_match(line.substr(prefix.size()), std::regex(R"([0-2][0-9]:[0-5][0-9]:[0-5][0-9]"\})")))
        << line;
    line = StateLine("streamerbot_last_error_time", "<time>");
  }
  return lines;
}

// Tests on the fixture's own server start with `ConnectDeck`. Those that need a password build a
// local server and go through `Serve`, `PairTouchPortal`, `BuildClient` and `Connect` themselves.
// Most then compare the full list of lines up to a sync, so an unexpected extra line fails as
// surely as a missing one.
class HealthTest : public BridgeTest {
 protected:
  // Settings with the deck's additions on: an alert group the stand-in does not offer.
  static std::string DeckSettings(unsigned short port, std::optional<std::string_view> password = std::nullopt) {
    // The settings are a JSON array in text form. Dropping its last character, which must be the
    // closing bracket, leaves room to append one more object and close the array again.
    std::string settings = sbtest::SettingsFor(port, "0", "false", "/", password);
    settings.pop_back();
    return settings + R"(,{"Alerts":"stream"}])";
  }

  // Call this before the client connects: the requests go out as soon as a session starts, and a
  // reply set later would miss them.
  static void Serve(peers::StreamerBot& streamerBot) {
    streamerBot.SetEventsReply(peers::StreamerBot::EventsReply::List, R"({"General":["Custom"]})");
    streamerBot.SetReply("GetBroadcaster", std::string(kBroadcaster));
    streamerBot.SetReply("GetCodeTriggers", std::string(kTriggers));
  }

  // Wait until `streamerBot` has been asked for `request`, passing over the others.
  static void WaitAsked(peers::StreamerBot& streamerBot, std::string_view request) {
    // A failed ASSERT leaves only this helper, not the test that called it. On success the next
    // `NextMessage` gives the message that came after `request`, which callers use to check the
    // order.
    ASSERT_TRUE(streamerBot.WaitForMessage([&](const std::string& m) { return m == request; }, 10s)) << request;
  }

  // Connect with the deck on, through the requests of the session's health.
  void ConnectDeck() {
    // Reads the server's messages up to the credits request, so that a test's next `NextMessage`
    // meets what the test itself causes and not the start of the session.
    Serve(m_sbFake);
    ConnectAndGreet(DeckSettings(m_sbFake.Port()));
    ASSERT_EQ(m_sbFake.NextMessage(), kGetEvents);
    WaitAsked(m_sbFake, kGetBroadcaster);
    ASSERT_EQ(m_sbFake.NextMessage(), kGetCodeTriggers);
    // The session counters ask for the credits with any alert group on.
    ASSERT_EQ(m_sbFake.NextMessage(), R"({"request":"GetCredits","id":"getCredits"})");
  }

  // The id of the next request, which must be `request`.
  std::string NextId(peers::StreamerBot& streamerBot, std::string_view request) {
    // The request is recognised by its parsed "request" member, since the generated id makes the
    // full text unpredictable.
    auto message = streamerBot.NextMessage();
    // The session counters' request is another matter.
    while (message && message->rfind(R"({"request":"GetCredits")", 0) == 0) message = streamerBot.NextMessage();
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. With no message
    // the text "{}" is parsed instead, so the lines below still have an object to look into and
    // the returned id is empty.
    EXPECT_TRUE(message.has_value());
    const boost::json::value parsed = boost::json::parse(message.value_or("{}"));
    const auto* name = parsed.as_object().if_contains("request");
    EXPECT_TRUE(name && name->is_string() && name->get_string() == request) << message.value_or("");
    const auto* id = parsed.as_object().if_contains("id");
    return id && id->is_string() ? std::string(id->get_string()) : "";
  }
};

TEST_F(HealthTest, EveryConnectionShowsTheVersionThePlatformsAndTheCodeTriggers) {
  ConnectDeck();
  EXPECT_EQ(LinesUntilSync(), kSessionHealth);
  EXPECT_TRUE(m_log.WaitFor("Got 2 SB code triggers ✅\n"));

  // The next server tells no version in its Hello: it is asked. What changed is read again.
  m_sbFake.SetHelloOnConnect(false);
  // All replies are changed before the drop, because the client reconnects by itself and asks
  // again at once.
  m_sbFake.SetReply("GetInfo", R"("info":{"instanceId":"i","name":"Streamer.bot","version":"0.2.6"},"status":"ok")");
  m_sbFake.SetReply("GetBroadcaster", R"("platforms":{"twitch":{"broadcastUser":"Tee"}},"connected":[],"status":"ok")");
  m_sbFake.SetReply("GetCodeTriggers", R"("count":1,"triggers":[{"name":"Raid","eventName":"raid"}],"status":"ok")");
  m_sbFake.Drop();
  ASSERT_TRUE(m_sbFake.WaitForConnections(2));
  // This Hello has an "info" without a version, which is what makes the client send GetInfo. That
  // request must come before the other two.
  ASSERT_TRUE(m_sbFake.SendText(R"({"timestamp":"t","session":"s","request":"Hello","info":{"name":"Streamer.bot"}})"));
  WaitAsked(m_sbFake, kGetInfo);
  EXPECT_EQ(m_sbFake.NextMessage(), kGetBroadcaster);
  EXPECT_EQ(m_sbFake.NextMessage(), kGetCodeTriggers);
  // States are written again on a new connection even when unchanged, as with "Tee". "You" and
  // "Kay" are replaced by empty names because the new reply lacks those platforms, and the empty
  // "connected" list makes all three false.
  EXPECT_EQ(
      Timeless(LinesUntilSync()),
      Join({Lines{kDisconnected}, ErrorLines("Lost the connection to StreamerBot"),
            Lines{kConnected, kDefaultChoices, kDefaultSliderChoices},
            Lines{StateLine("streamerbot_version", "0.2.6"), StateLine("streamerbot_twitch_connected", "false"),
                  StateLine("streamerbot_twitch_broadcaster", "Tee"),
                  StateLine("streamerbot_youtube_connected", "false"), StateLine("streamerbot_youtube_broadcaster", ""),
                  StateLine("streamerbot_kick_connected", "false"), StateLine("streamerbot_kick_broadcaster", ""),
                  R"({"type":"choiceUpdate","id":"streamerbot_codeTrigger_name","name":"","value":["Raid"]})"}}));
}

TEST_F(HealthTest, AReplyThatComesLateIsStillRead) {
  ConnectDeck();
  EXPECT_EQ(LinesUntilSync(), kSessionHealth);
  // Both replies are in, so they are no longer looked for in every message: these come late.
  ASSERT_TRUE(m_sbFake.SendText(R"({"platforms":{"kick":{"broadcasterUserName":"Kay"}},"connected":["kick"],)"
                                R"("status":"ok","id":"getBroadcaster"})"));
  ASSERT_TRUE(
      m_sbFake.SendText(R"({"triggers":[{"name":"Raid","eventName":"raid"}],"status":"ok","id":"getCodeTriggers"})"));
  // The late reply is taken whole, not merged: twitch and youtube, which it does not mention, go
  // back to "false" and an empty name. No version line comes, as there was no new session.
  EXPECT_EQ(
      LinesUntilSync(),
      (Lines{StateLine("streamerbot_twitch_connected", "false"), StateLine("streamerbot_twitch_broadcaster", ""),
             StateLine("streamerbot_youtube_connected", "false"), StateLine("streamerbot_youtube_broadcaster", ""),
             StateLine("streamerbot_kick_connected", "true"), StateLine("streamerbot_kick_broadcaster", "Kay"),
             R"({"type":"choiceUpdate","id":"streamerbot_codeTrigger_name","name":"","value":["Raid"]})"}));
}

TEST_F(HealthTest, ServersThatDoNotKnowTheRequestsShowNoErrorAndKeepWhatIsShown) {
  ConnectDeck();
  EXPECT_EQ(LinesUntilSync(), kSessionHealth);
  // Two kinds of failure: the first request is refused outright, the second is answered "ok" but
  // with a string where the list of triggers belongs, so it fails to decode.
  m_sbFake.SetReply("GetBroadcaster", R"("status":"error","error":"Unknown request")");
  m_sbFake.SetReply("GetCodeTriggers", R"("triggers":"none","status":"ok")");
  m_sbFake.Drop();
  ASSERT_TRUE(m_sbFake.WaitForConnections(2));
  WaitAsked(m_sbFake, kGetCodeTriggers);
  // After the reconnect only the version is written. No platform or trigger line follows, so the
  // deck keeps the earlier values, and the refusal adds no second error.
  EXPECT_EQ(
      Timeless(LinesUntilSync()),
      Join({Lines{kDisconnected}, ErrorLines("Lost the connection to StreamerBot"),
            Lines{kConnected, kDefaultChoices, kDefaultSliderChoices, StateLine("streamerbot_version", "0.2.5")}}));
  EXPECT_EQ(m_log.Count("StreamerBot refused request getBroadcaster: Unknown request\n"), 1u);
  const auto logs = m_log.Lines();
  // Only the start of the line is matched, since the rest is the detail of the decode failure.
  EXPECT_EQ(
      std::count_if(logs.begin(), logs.end(),
                    [](const std::string& line) { return line.rfind("Failed to decode code triggers:", 0) == 0; }),
      1);
  // The list of the earlier connection stays for presses.
  m_client->RunCodeTrigger("Vote", {});
  // Had the failed decode emptied the list, "Vote" would match nothing and be sent as it is, so
  // "poll_vote" shows that the old list is still in use.
  EXPECT_TRUE(m_sbFake.WaitForMessage(
      [](const std::string& m) { return m.find(R"("triggerName":"poll_vote")") != std::string::npos; }, 10s));
}

TEST_F(HealthTest, RefusalsAndChatMessagesWithoutAPasswordAreErrorsOnTheDeck) {
  ConnectDeck();
  EXPECT_EQ(LinesUntilSync(), kSessionHealth);
  // Unlike a refused GetBroadcaster, a refused action was asked for by the user, and it reaches
  // both the log and the deck.
  m_sbFake.SetReply("DoAction", R"("status":"error","error":"Action not found")");
  m_client->TriggerAction(sb::ActionRequest{.Request = "", .Action = {.Name = "Nope", .ID = ""}, .Args = {}, .ID = ""});
  const std::string id = NextId(m_sbFake, "DoAction");
  EXPECT_TRUE(m_log.WaitFor("StreamerBot refused request " + id + ": Action not found\n"));
  EXPECT_EQ(Timeless(LinesUntilSync()), ErrorLines("StreamerBot refused a request: Action not found"));
  // `ConnectDeck` sets no password, and that alone makes this an error.
  m_client->SendChatMessage("twitch", true, "hi");
  EXPECT_EQ(Timeless(LinesUntilSync()), ErrorLines(R"(Chat messages need a password: set the \"Password\" setting)"));
}

TEST_F(HealthTest, AnOutageIsOneErrorHoweverManyAttemptsFail) {
  // Shortens the wait between attempts, and has to be set before `ConnectDeck` starts the client.
  // The log text still says "1 seconds".
  m_limits.emplace().reconnectSecond = 100ms;
  ConnectDeck();
  EXPECT_EQ(LinesUntilSync(), kSessionHealth);
  const std::string retry = "Couldn't connect to StreamerBot, trying again in 1 seconds...\n";
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE(outage);
    m_sbFake.Stop();
    // The count covers the whole log, so it grows by two per outage: 2 lines after the first, 4
    // after the second. Each outage thus has at least two failed attempts before the server
    // returns.
    ASSERT_TRUE(m_log.WaitFor(retry, static_cast<std::size_t>(2 * outage), 20s));
    m_sbFake.Start();
    // Connections are counted from the start of the test, and the one made by `ConnectDeck` is the
    // first, so 2 and then 3 are awaited.
    ASSERT_TRUE(m_sbFake.WaitForConnections(static_cast<std::size_t>(1 + outage), 20s));
    WaitAsked(m_sbFake, kGetCodeTriggers);
    // The loss is told; the attempts that failed after it are not.
    EXPECT_EQ(Timeless(LinesUntilSync()),
              Join({Lines{kDisconnected}, ErrorLines("Lost the connection to StreamerBot"),
                    Lines{kConnected, kDefaultChoices, kDefaultSliderChoices}, kSessionHealth}));
  }
}

TEST_F(HealthTest, AStreamerBotThatIsNotThereIsOneErrorNamingTheAddress) {
  Serve(m_sbFake);
  m_sbFake.Stop();
  PairTouchPortal(DeckSettings(m_sbFake.Port()));
  BuildClient();
  // `Connect` keeps trying until it succeeds, so it needs its own thread while this one watches
  // the log and starts the server.
  std::thread connecting([this] { m_client->Connect(); });
  // The result is kept and asserted only after the join. An ASSERT here would return while the
  // thread is still joinable, and destroying such a thread ends the whole program.
  const bool retried = m_log.WaitFor("Couldn't connect to StreamerBot, trying again in 1 seconds...\n", 3, 20s);
  m_sbFake.Start();
  connecting.join();
  ASSERT_TRUE(retried);
  WaitAsked(m_sbFake, kGetCodeTriggers);
  const std::string port = std::to_string(m_sbFake.Port());
  // There was no connection to lose, so no disconnect line comes first. Three failed attempts
  // still give a single error.
  EXPECT_EQ(Timeless(LinesUntilSync()),
            Join({ErrorLines("Couldn't connect to StreamerBot at 127.0.0.1:" + port),
                  Lines{kConnected, kDefaultChoices, kDefaultSliderChoices}, kSessionHealth}));
}

TEST_F(HealthTest, ARefusedPasswordIsOneErrorAndOneNotificationUntilTheSettingChanges) {
  peers::StreamerBot enforcing(Enforcing());
  Serve(enforcing);
  PairTouchPortal(DeckSettings(enforcing.Port(), "nope"));
  BuildClient();
  m_client->Connect();
  const std::string refused = R"(StreamerBot did not accept the \"Password\" setting)";
  const std::string failedLine =
      "Authentication with StreamerBot failed ❌ The \"Password\" setting must match the password of StreamerBot's "
      "WebSocket server\n";
  // The log line shows that the refusal has been handled, so the lines read next belong to it and
  // not to an earlier moment.
  ASSERT_TRUE(m_log.WaitFor(failedLine));
  EXPECT_EQ(Timeless(LinesUntilSyncOn(enforcing)),
            Join({Lines{kDisconnected}, ErrorLines(refused), Lines{kPasswordNotification}}));

  // Refused again on the next connection: only the loss is told.
  enforcing.Drop();
  ASSERT_TRUE(m_log.WaitFor(failedLine, 2));
  // One disconnect line is for the dropped connection and one for the new refusal. The refusal
  // adds no error or notification, because the setting is the same as when it was last told.
  EXPECT_EQ(Timeless(LinesUntilSyncOn(enforcing)),
            Join({Lines{kDisconnected}, ErrorLines("Lost the connection to StreamerBot"), Lines{kDisconnected}}));

  // Another password, refused too: told again, and the drop it takes is no outage.
  ChangeSettings(DeckSettings(enforcing.Port(), "nope2"));
  ASSERT_TRUE(m_log.WaitFor(failedLine, 3));
  // Two disconnect lines again, but with no "Lost the connection" between them, since the client
  // gave up the old connection itself. The changed setting makes the error and the notification
  // due once more.
  EXPECT_EQ(Timeless(LinesUntilSyncOn(enforcing)),
            Join({Lines{kDisconnected, kDisconnected}, ErrorLines(refused), Lines{kPasswordNotification}}));

  // The right one: the session starts.
  ChangeSettings(DeckSettings(enforcing.Port(), "hunter2"));
  ASSERT_TRUE(m_log.WaitFor("Authenticated with StreamerBot ✅\n"));
  WaitAsked(enforcing, kGetCodeTriggers);
  // Compared without `Timeless`: no error, and so no time, may appear once the password is
  // accepted.
  EXPECT_EQ(LinesUntilSyncOn(enforcing),
            Join({Lines{kDisconnected, kConnected, kDefaultChoices, kDefaultSliderChoices}, kSessionHealth}));
  // `enforcing` is local to the test while the client belongs to the fixture and outlives it, so
  // the client is stopped before its server goes away.
  m_client->Stop();
}

TEST_F(HealthTest, CodeTriggersFireByEventNameWithArgumentsAndRefusalsAreLoggedAsDoActions) {
  ConnectDeck();
  EXPECT_EQ(LinesUntilSync(), kSessionHealth);
  m_client->RunCodeTrigger("Channel Created", {{"name", "general"}, {"id", "5"}});
  auto message = m_sbFake.NextMessage();
  ASSERT_TRUE(message);
  const std::string id(boost::json::parse(*message).at("id").as_string());
  EXPECT_EQ(id.size(), 36u);
  // The generated id is read back from the message to build the expected text. The arguments come
  // out ordered by key, "id" before "name", although they were given the other way round.
  EXPECT_EQ(*message, R"({"request":"ExecuteCodeTrigger","id":")" + id +
                          R"(","triggerName":"channel_created","args":{"id":"5","name":"general"}})"
                          "\n");
  // A choice no trigger shows is sent as it is.
  m_client->RunCodeTrigger("poll_vote_removed", {});
  message = m_sbFake.NextMessage();
  ASSERT_TRUE(message);
  EXPECT_NE(message->find(R"("triggerName":"poll_vote_removed","args":{}})"), std::string::npos) << *message;
  // Set only after the first two presses, so the one error compared below belongs to "Vote".
  m_sbFake.SetReply("ExecuteCodeTrigger", R"("status":"error","error":"Trigger not found")");
  m_client->RunCodeTrigger("Vote", {});
  const std::string refusedId = NextId(m_sbFake, "ExecuteCodeTrigger");
  EXPECT_TRUE(m_log.WaitFor("StreamerBot refused request " + refusedId + ": Trigger not found\n"));
  EXPECT_EQ(Timeless(LinesUntilSync()), ErrorLines("StreamerBot refused a request: Trigger not found"));
}

TEST_F(HealthTest, CodeTriggersGoOutOnAnAuthenticatedConnection) {
  peers::StreamerBot enforcing(Enforcing());
  Serve(enforcing);
  enforcing.SetReply("ExecuteCodeTrigger", R"("status":"ok")");
  PairTouchPortal(DeckSettings(enforcing.Port(), "hunter2"));
  BuildClient();
  m_client->Connect();
  // Passes over the login and the first requests, so `NextId` below meets the press. It shows that
  // the list was asked for, not that the reply has been read, which is why the trigger name is not
  // checked here.
  WaitAsked(enforcing, kGetCodeTriggers);
  m_client->RunCodeTrigger("Channel Created", {});
  NextId(enforcing, "ExecuteCodeTrigger");
  EXPECT_TRUE(m_log.WaitFor("Success ✅\n"));
  m_client->Stop();
}

TEST_F(HealthTest, CodeTriggersRefusedByAServerThatWantsAPasswordAreLogged) {
  peers::StreamerBot enforcing(Enforcing());
  Serve(enforcing);
  // No password is passed, yet the client carries on with the session after its warning, and the
  // refusal comes from the server for each request it will not serve.
  PairTouchPortal(DeckSettings(enforcing.Port()));
  BuildClient();
  m_client->Connect();
  ASSERT_TRUE(
      m_log.WaitFor("StreamerBot asks for authentication but the \"Password\" setting is empty: requests may fail "
                    "until it is set\n"));
  WaitAsked(enforcing, kGetCodeTriggers);
  m_client->RunCodeTrigger("Raid", {{"a", "1"}});
  const std::string id = NextId(enforcing, "ExecuteCodeTrigger");
  EXPECT_TRUE(m_log.WaitFor("StreamerBot refused request " + id + ": Authentication required\n"));
  m_client->Stop();
}

TEST_F(HealthTest, NothingOfItWhileAlertsAndGlobalsAreEmpty) {
  // The replies are in place although they must not be asked for: if the deck's additions ran by
  // mistake, their lines would appear and fail the test.
  Serve(m_sbFake);
  m_sbFake.SetReply("DoAction", R"("status":"error","error":"Action not found")");
  ConnectAndGreet();
  m_client->TriggerAction(sb::ActionRequest{.Request = "", .Action = {.Name = "Nope", .ID = ""}, .Args = {}, .ID = ""});
  const std::string id = NextId(m_sbFake, "DoAction");
  EXPECT_TRUE(m_log.WaitFor("StreamerBot refused request " + id + ": Action not found\n"));
  m_client->SendChatMessage("twitch", true, "hi");
  m_sbFake.Drop();
  ASSERT_TRUE(m_sbFake.WaitForConnections(2));
  ASSERT_TRUE(m_sbFake.WaitSubscribed(10s));
  // The very next line must be the disconnect, which shows that neither the refused action nor the
  // chat message wrote anything. The connect line directly after it shows the same for the lost
  // connection.
  EXPECT_EQ(m_tpFake.NextLine(), kDisconnected);
  EXPECT_EQ(m_tpFake.NextLine(), kConnected);
  EXPECT_EQ(NextChoices(), kDefaultChoices);
  // A press still fires its trigger, by the name it was given.
  m_client->RunCodeTrigger("Channel Created", {});
  WaitAsked(m_sbFake, sbtest::kGetActions);
  // The press has to be the first message after GetActions, so no other request may stand between
  // them.
  const auto trigger = m_sbFake.NextMessage();
  ASSERT_TRUE(trigger);
  // The shown name is sent, not "channel_created", because no trigger list was read that could
  // translate it.
  EXPECT_NE(trigger->find(R"("triggerName":"Channel Created")"), std::string::npos) << *trigger;
  EXPECT_EQ(LinesUntilSync(), Lines{});
  // Looks back over what the server received during the test, which also catches requests that the
  // reads above passed over.
  for (const auto& message : m_sbFake.Received()) {
    EXPECT_FALSE(IsHealthRequest(message)) << message;
    EXPECT_EQ(message.find("GetEvents"), std::string::npos) << message;
  }
}

}  // namespace
