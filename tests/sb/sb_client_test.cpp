// The SB_Client against the fake Streamer.bot and a real Touch Portal client on the fake Touch
// Portal: greeting, routing, catalogue, loss and reconnection, requests.
#include "modules/streamerbot/client.hpp"
#include "modules/streamerbot/transport/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "bridge_fixture.hpp"
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "peers/framing.hpp"
#include "support/stall.hpp"

namespace {

using namespace std::chrono_literals;
using sbtest::BridgeTest;
using sbtest::kDefaultChoices;
using sbtest::kGetActions;
using sbtest::kSubscribe;
using sbtest::SettingsFor;
using sbtest::StateLine;
using Lines = std::vector<std::string>;

using sbtest::kConnected;
using sbtest::kDisconnected;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// plain char can hold for bytes beyond ASCII. Lowering does not change the length, so positions
// found in the result are valid in the original text.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The derived class adds nothing but gives these tests their own suite name on the shared bridge
// fixture.
class SbClientTest : public BridgeTest {};

TEST_F(SbClientTest, HelloSubscribesAsksForTheCatalogueAndFillsTheChoiceList) {
  // With the automatic Hello off, the test can look at the connection between the handshake and
  // the greeting. Connect returns once the connection is open and does not wait for the Hello.
  m_sbFake.SetHelloOnConnect(false);
  PairTouchPortal(SettingsFor(m_sbFake.Port(), "0", "false", ""));
  BuildClient();
  m_client->Connect();
  // The client may see the handshake's answer before the fake has counted the connection.
  ASSERT_TRUE(m_sbFake.WaitForConnections(1));
  ASSERT_EQ(m_sbFake.Connections(), 1u);

  // An empty endpoint asks for "/"; neither a subprotocol nor compression is offered.
  const auto handshakes = m_sbFake.HandshakeRequests();
  ASSERT_EQ(handshakes.size(), 1u);
  // rfind with position 0 can match at the start only, so this is a prefix test that does not
  // search the rest of the request.
  EXPECT_EQ(handshakes[0].rfind("GET / HTTP/1.1\r\n", 0), 0u) << handshakes[0];
  EXPECT_EQ(Lower(handshakes[0]).find("sec-websocket-protocol"), std::string::npos) << handshakes[0];
  EXPECT_EQ(Lower(handshakes[0]).find("sec-websocket-extensions"), std::string::npos) << handshakes[0];

  // An open connection alone sets no state: "Connected" comes with the Hello.
  EXPECT_EQ(LinesUntilSync(), Lines{});
  ASSERT_TRUE(m_sbFake.SendHello());
  EXPECT_EQ(m_tpFake.NextLine(), kConnected);
  EXPECT_EQ(m_sbFake.NextMessage(), kSubscribe);
  EXPECT_EQ(m_sbFake.NextMessage(), kGetActions);
  EXPECT_EQ(NextChoices(), kDefaultChoices);
  ASSERT_TRUE(m_log.WaitFor("Got 3 SB Actions ✅ (1 Disabled)\n"));
  // The level-up line stands first because LinesUntilSync sent its marker event before the Hello.
  // Events are thus handled even on a connection that has not been greeted yet.
  EXPECT_EQ(ClientLogs(), (Lines{"Hype Train Leveld Up!\n", "Connected with StreamerBot ✅\n",
                                 "Subscribed to SB events ✅\n", "Got 3 SB Actions ✅ (1 Disabled)\n"}));
}

TEST_F(SbClientTest, ChangesOfTheActionListRefreshTheCatalogueWithTheCurrentHidingRule) {
  ConnectAndGreet();
  // The client is already connected, so this shows that the hiding rule is read when a catalogue
  // arrives and not fixed at connect time. The value's letter case does not matter.
  ChangeSettings(SettingsFor(m_sbFake.Port(), "0", "TRUE"));
  m_sbFake.SetActions(R"([{"enabled":false,"name":"Off","id":"1"},{"enabled":true,"name":"On","id":"2"},)"
                      R"({"name":"No flag","id":"3"}])");
  ASSERT_TRUE(m_sbFake.SendEvent("Application", "ActionUpdated", R"({"actionId":"2","name":"On"})"));
  EXPECT_EQ(m_sbFake.NextMessage(), kGetActions);
  // Two of the three actions are left out: "Off" says so itself, and "No flag" has no enabled
  // member, which counts as disabled. The log below therefore still counts 3 actions, 2 of them
  // disabled.
  EXPECT_EQ(NextChoices(), R"({"type":"choiceUpdate","id":"actionList","name":"","value":["On"]})");
  ASSERT_TRUE(m_log.WaitFor("Got 3 SB Actions ✅ (2 Disabled)\n"));
  const Lines logs = m_log.Lines();
  ASSERT_GE(logs.size(), 2u);
  // The change is logged before the request for the catalogue goes out, so it comes right before
  // the catalogue's own line.
  EXPECT_EQ(logs[logs.size() - 2], "Actions updated\n");
}

// ---- Routing: one inbound message, and what it leads to ----

enum class Frame { Text, Binary, Fragmented };

// The constructor's defaults let a row stop after its Touch Portal lines and logs when it expects
// no standard output, no request and a plain text frame.
struct RouteCase {
  RouteCase(const char* name_, std::string message_, Lines tpLines_, Lines logs_, std::string out_ = "",
            Lines sbRequests_ = {}, Frame frame_ = Frame::Text)
      : name(name_), message(std::move(message_)), tpLines(std::move(tpLines_)), logs(std::move(logs_)),
        out(std::move(out_)), sbRequests(std::move(sbRequests_)), frame(frame_) {}
  const char* name;
  std::string message;
  Lines tpLines;
  Lines logs;
  std::string out;
  // These are the requests the client has to send to Streamer.bot because of the message, in
  // order.
  Lines sbRequests;
  Frame frame;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// The message exceeds 200,000 bytes and holds 300 choices, far more than one read is likely to
// deliver, so reassembly is really exercised. The padding is an unknown member that the decoder
// has to pass over to reach the choices behind it.
std::string BigPoll() {
  std::string choices;
  for (int i = 1; i <= 300; ++i) {
    if (i > 1) choices += ",";
    choices += R"({"id":"c)" + std::to_string(i) + R"(","title":"Choice )" + std::to_string(i) + R"(","votes":0})";
  }
  return R"({"timeStamp":"t","event":{"source":"Twitch","type":"PollCreated"},"data":{"id":"big","title":"Big",)"
         R"("padding":")" +
         std::string(200000, 'p') + R"(","choices":[)" + choices + "]}}";
}

// Of the 300 choices the first five fill the slots. Their ids are "c1" to "c5", so finding them in
// place shows that the text around the fragment borders came through intact.
Lines BigPollStates() {
  Lines s = {StateLine("twitch_poll_id", "big"), StateLine("twitch_poll_title", "Big"),
             StateLine("twitch_poll_active", "true")};
  for (int n = 1; n <= 5; ++n) {
    s.push_back(StateLine("twitch_poll_opt" + std::to_string(n), "Choice " + std::to_string(n)));
    s.push_back(StateLine("twitch_poll_opt" + std::to_string(n) + "_id", "c" + std::to_string(n)));
  }
  return s;
}

const std::string kCheer =
    R"({"timeStamp":"t","event":{"source":"Twitch","type":"Cheer"},"data":{"message":{"displayName":"Bin","bits":7}}})";

// Rows with neither lines nor logs are as telling as the others: a lower-case "hello" greets
// nobody, and a message with a request is not read as a catalogue although its id and status fit.
// An undecodable catalogue leaves the choice list as it was, whereas one without actions empties
// it.
const RouteCase kRouteCases[] = {
    {"SecondHelloWithCapitalisedKeyGreetsAgain",
     R"({"timestamp":"t","session":"s","Request":"Hello","info":{"name":"Streamer.bot","darkMode":false}})",
     {StateLine("streamerbot_connected", "Connected")},
     {"Connected with StreamerBot ✅\n"},
     "",
     {std::string(sbtest::kSubscribe), std::string(sbtest::kGetActions)}},
    {"HelloInLowerCaseIsNoGreeting", R"({"request":"hello"})", {}, {}},
    {"RequestWithIdAndStatusGoesToThePairingHandler",
     R"({"request":"Other","id":"getActions","status":"ok","actions":[{"name":"x","enabled":true}]})",
     {},
     {}},
    {"CatalogueKeepsOrderAndRepeatedNames",
     R"({"count":3,"actions":[{"name":"A","enabled":true},{"name":"B"},{"name":"A","enabled":true,"group":null}],)"
     R"("status":"ok","id":"getActions"})",
     {R"({"type":"choiceUpdate","id":"actionList","name":"","value":["A","B","A"]})",
      R"({"type":"choiceUpdate","id":"streamerbot_slider_action","name":"","value":["A","B","A"]})"},
     {"Got 3 SB Actions ✅ (1 Disabled)\n"}},
    {"EmptyCatalogueClearsTheChoiceList",
     R"({"count":0,"actions":[],"status":"ok","id":"getActions"})",
     {R"({"type":"choiceUpdate","id":"actionList","name":"","value":[]})",
      R"({"type":"choiceUpdate","id":"streamerbot_slider_action","name":"","value":[]})"},
     {"Got 0 SB Actions ✅ (0 Disabled)\n"}},
    {"CatalogueWithoutActions",
     R"({"status":"ok","id":"getActions"})",
     {R"({"type":"choiceUpdate","id":"actionList","name":"","value":[]})",
      R"({"type":"choiceUpdate","id":"streamerbot_slider_action","name":"","value":[]})"},
     {"Got 0 SB Actions ✅ (0 Disabled)\n"}},
    {"UndecodableCatalogueIsLoggedAndKeepsTheChoiceList",
     R"({"count":1,"actions":[{"name":"A","enabled":"yes"}],"status":"ok","id":"getActions"})",
     {},
     {"Failed to decode actions:cannot read string into \"enabled\" (bool expected)\n"}},
    {"CatalogueThatIsNoList",
     R"({"actions":{"name":"A"},"status":"ok","id":"getActions"})",
     {},
     {"Failed to decode actions:cannot read object into \"actions\" (array expected)\n"}},
    {"SubscribeReply",
     R"({"events":{"General":["Custom"]},"status":"ok","id":"Subscribe"})",
     {},
     {"Subscribed to SB events ✅\n"}},
    {"AnyOtherSuccessfulReply", R"({"status":"ok","id":"0d7c3d2e-5a1b-4c2d-9e8f-7a6b5c4d3e2f"})", {}, {"Success ✅\n"}},
    {"IdsAreComparedWithLetterCase", R"({"status":"ok","id":"GetActions","actions":[]})", {}, {"Success ✅\n"}},
    {"StatusIsComparedWithLetterCase", R"({"status":"OK","id":"x"})", {}, {"StreamerBot refused request x\n"}},
    {"FailedRequestIsLoggedWithStreamerBotsReason",
     R"({"status":"error","id":"x","error":"Action not found"})",
     {},
     {"StreamerBot refused request x: Action not found\n"}},
    {"FailedRequestWithAReasonThatIsNoText",
     R"({"status":"error","id":"y","error":{"code":4}})",
     {},
     {"StreamerBot refused request y\n"}},
    {"EventWithoutTypeGoesToStdout",
     R"({"event":{"source":"Twitch"},"data":{"x":1}})",
     {},
     {},
     "{   {Twitch } {\"x\":1} }\n"},
    {"TextThatIsNoJsonGoesToStdout", "Hello there", {}, {}, "{   { } <nil> }\n"},
    {"BinaryFrameIsReadAsText",
     kCheer,
     {StateLine("twitch_last_cheer", "Bin"), StateLine("twitch_cheer_amount", "7")},
     {},
     "",
     {},
     Frame::Binary},
    {"FragmentedMessageIsReassembled", BigPoll(), BigPollStates(), {"Poll Created\n"}, "", {}, Frame::Fragmented},
};

class SbRoutingTest : public BridgeTest, public ::testing::WithParamInterface<RouteCase> {};

// The client is greeted first, then one message is sent and the sync event after it. Messages are
// handled in order, so once the sync event shows up the effects of the first one are complete, and
// a row that expects nothing is proven without waiting for a timeout.
TEST_P(SbRoutingTest, RoutesOneMessage) {
  const RouteCase& c = GetParam();
  ConnectAndGreet();
  // Replies would race with the sync event below.
  m_sbFake.SetAnswerSubscribe(false);
  m_sbFake.SetServeActions(false);
  // The greeting has already logged its lines. Remembering how many there were lets the test cut
  // them off below.
  const std::size_t logsBefore = m_log.Lines().size();

  switch (c.frame) {
    case Frame::Text: ASSERT_TRUE(m_sbFake.SendText(c.message)); break;
    case Frame::Binary: ASSERT_TRUE(m_sbFake.SendBinary(c.message)); break;
    case Frame::Fragmented: ASSERT_TRUE(m_sbFake.SendFragmented(c.message, 7)); break;
  }
  EXPECT_EQ(LinesUntilSync(), c.tpLines);
  Lines logs = m_log.Lines();
  logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(logsBefore));
  // back() on an empty list would be undefined, so a missing sync line has to end the test here.
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "Hype Train Leveld Up!\n");  // the sync event
  logs.pop_back();
  EXPECT_EQ(logs, c.logs);
  EXPECT_EQ(m_log.Stdout(), c.out);
  // The client's requests are read last. The fake no longer answers them, so they could not add
  // lines to what was compared above.
  for (const auto& request : c.sbRequests) EXPECT_EQ(m_sbFake.NextMessage(), request);
}

INSTANTIATE_TEST_SUITE_P(Messages, SbRoutingTest, ::testing::ValuesIn(kRouteCases),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- Loss and reconnection ----

class SbReconnectTest : public BridgeTest, public ::testing::WithParamInterface<bool> {};

// The parameter chooses between a proper close frame and a cut TCP connection. Both must take the
// same path: one Disconnected, a wait, then a new connection with a complete greeting.
TEST_P(SbReconnectTest, LossSetsDisconnectedOnceAndTheNextHelloResubscribes) {
  const bool closeFrame = GetParam();
  ConnectAndGreet();
  if (closeFrame) {
    // True only once the client has answered the close frame.
    ASSERT_TRUE(m_sbFake.SendClose());
  } else {
    m_sbFake.Drop();
  }
  EXPECT_EQ(m_tpFake.NextLine(), kDisconnected);
  EXPECT_EQ(m_tpFake.NextLine(), kConnected);
  EXPECT_EQ(m_sbFake.NextMessage(), kSubscribe);
  EXPECT_EQ(m_sbFake.NextMessage(), kGetActions);
  EXPECT_EQ(NextChoices(), kDefaultChoices);
  // The 2 asks for the second occurrence, because the first session has logged the same line
  // already. Waiting for one would return at once and the log comparison below could come too
  // early.
  ASSERT_TRUE(m_log.WaitFor("Got 3 SB Actions ✅ (1 Disabled)\n", 2));
  EXPECT_EQ(m_sbFake.Connections(), 2u);
  EXPECT_EQ(ClientLogs(),
            (Lines{"Connected with StreamerBot ✅\n", "Subscribed to SB events ✅\n", "Got 3 SB Actions ✅ (1 Disabled)\n",
                   "Lost connection to StreamerBot, trying again in 1 seconds...\n", "Connected with StreamerBot ✅\n",
                   "Subscribed to SB events ✅\n", "Got 3 SB Actions ✅ (1 Disabled)\n"}));
  // The new connection is read: events arrive again.
  EXPECT_EQ(LinesUntilSync(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Loss, SbReconnectTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "CloseFrame" : "DroppedTcp"; });

// A row describes why connecting fails and which line the client logs while it keeps trying.
struct FailureCase {
  const char* name;
  // The delay is text, as Touch Portal sends settings, so a row can hold something that is no
  // number.
  const char* delay;
  const char* endpoint;
  bool streamerBotRuns;
  const char* line;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SbConnectFailureTest : public BridgeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SbConnectFailureTest, RetriesWithoutEndAndLeavesTheStateAlone) {
  const FailureCase& c = GetParam();
  if (!c.streamerBotRuns) m_sbFake.Stop();
  PairTouchPortal(SettingsFor(m_sbFake.Port(), c.delay, "false", c.endpoint));
  BuildClient();
  // Connect does not return while its attempts fail, so it needs a thread of its own while the
  // test watches the log.
  std::thread connector([this] { m_client->Connect(); });
  // Should an assertion end the test early, stop the loop so that the thread can be joined.
  struct Joiner {
    std::thread& thread;
    sb::SB_Client& client;
    ~Joiner() {
      if (!thread.joinable()) return;
      client.Stop();
      thread.join();
    }
  } joiner{connector, *m_client};
  // Three occurrences prove that the client goes on after a failed retry and not just after the
  // first attempt.
  ASSERT_TRUE(m_log.WaitFor(c.line, 3, 30s));
  EXPECT_EQ(m_sbFake.Connections(), 0u);
  m_tp->UpdateState("marker", "x");  // nothing about the connection was written before it
  EXPECT_EQ(m_tpFake.NextLine(), StateLine("marker", "x"));

  // Once Streamer.bot is reachable the next attempt succeeds and Connect returns.
  if (c.streamerBotRuns) {
    // A row whose fake was running fails because of its endpoint, so the settings are put right.
    // In the other rows the settings stay and the fake starts again, which has to happen on the
    // port they already name.
    ChangeSettings(SettingsFor(m_sbFake.Port(), c.delay));
  } else {
    m_sbFake.Start();
  }
  // The join doubles as a check: it can return only if Connect returned after the successful
  // attempt.
  connector.join();
  EXPECT_EQ(m_tpFake.NextLine(), kConnected);
  EXPECT_EQ(m_sbFake.NextMessage(), kSubscribe);
}

// The delays "0", "-3" and "abc" all lead to a wait of one second, so neither a small nor an
// unreadable setting turns the loop into a busy one. In the "ws" row Streamer.bot is running, and
// the missing slash alone makes the attempts fail without a connection being counted.
const FailureCase kFailureCases[] = {
    {"NotRunningWithDelay", "1", "/", false, "Couldn't connect to StreamerBot, trying again in 1 seconds...\n"},
    {"NegativeDelayWaitsOneSecond", "-3", "/", false,
     "Couldn't connect to StreamerBot, trying again in 1 seconds...\n"},
    {"EndpointWithoutSlashSpoilsThePort", "0", "ws", true,
     "Couldn't connect to StreamerBot, trying again in 1 seconds...\n"},
    {"UnreadableDelayWaitsOneSecond", "abc", "/", false,
     "Couldn't connect to StreamerBot, trying again in 1 seconds...\n"},
};

INSTANTIATE_TEST_SUITE_P(Attempts, SbConnectFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(SbClientTest, HandshakeThatNeverCompletesIsBrokenOff) {
  // A TCP server that takes the upgrade request and never answers it.
  peers::TouchPortal silent;
  PairTouchPortal(SettingsFor(silent.Port()));
  // emplace starts from the default limits and changes this one value. It is set before
  // BuildClient, like the other limits held in the fixture.
  m_limits.emplace().connectTimeout = 500ms;
  BuildClient();
  std::thread connector([this] { m_client->Connect(); });
  EXPECT_EQ(silent.NextLine(), "GET / HTTP/1.1\r");
  // The attempt gives up on its own (after the connect timeout) and the loop goes on.
  EXPECT_TRUE(m_log.WaitFor("Couldn't connect to StreamerBot, trying again in 1 seconds...\n", 1, 60s));
  // Nothing at this address will ever complete a handshake, so without Stop the loop would go on
  // and the join would hang.
  m_client->Stop();
  connector.join();
}

TEST_F(SbClientTest, NewSettingsApplyAtTheNextAttemptWhileTheOpenConnectionStays) {
  peers::StreamerBot other;
  ConnectAndGreet();
  // The new port, path and query all belong to the second Streamer.bot. The open connection must
  // not notice: the sync event on the next line still comes through the first one.
  ChangeSettings(SettingsFor(other.Port(), "0", "false", "/custom/path?x=1"));
  EXPECT_EQ(LinesUntilSync(), Lines{});  // still read from the first Streamer.bot

  m_sbFake.Drop();
  EXPECT_EQ(m_tpFake.NextLine(), kDisconnected);
  EXPECT_EQ(m_tpFake.NextLine(), kConnected);
  ASSERT_TRUE(other.WaitForConnections(1));
  EXPECT_EQ(other.HandshakeRequests().at(0).rfind("GET /custom/path?x=1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(other.NextMessage(), kSubscribe);
  // The count of 1 shows that the client did not try the old address again after the loss.
  EXPECT_EQ(m_sbFake.Connections(), 1u);
}

// ---- Requests ----

TEST_F(SbClientTest, RequestsQueuedWhileAMessageIsHandledAreAllWrittenAndNeverInterleave) {
  ConnectAndGreet();
  // Pings are answered while the connection waits for messages.
  EXPECT_TRUE(m_sbFake.Ping());
  // The recorder holds the thread that logs this text. That is the reader in the middle of a
  // message, so the requests made below meet a busy connection.
  m_log.HoldOn("Custom Event Data:");
  ASSERT_TRUE(m_sbFake.SendEvent("General", "Custom", R"("hold")"));
  ASSERT_TRUE(m_log.WaitHeld());

  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;
  const std::string big(64 * 1024, 'v');  // several TCP segments per message
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        sb::ActionRequest request;
        // These two values must not reach Streamer.bot. TriggerAction writes "DoAction" and an id
        // of its own, which the comparison below shows.
        request.Request = "ignored";
        request.ID = "ignored";
        request.Action.Name = "T" + std::to_string(t);
        // The map sorts its keys, so "big" is written before "n" although it is listed second
        // here.
        request.Args = std::map<std::string, std::string>{{"n", std::to_string(i)}, {"big", big}};
        m_client->TriggerAction(request);
      }
      m_client->ClearCredits();
    });
  }
  // The writes wait for the message being handled, then leave one by one.
  m_log.Release();
  // Joining comes before the local request data and the thread list go out of use, and it shows
  // that no press stays blocked once the reader goes on.
  for (auto& thread : threads) thread.join();

  std::set<std::string> ids;
  std::map<std::string, int> nextPerThread;
  int clears = 0;
  // Each thread sends 10 actions and one ClearCredits, so 4 * 11 = 44 messages are due.
  for (int m = 0; m < kThreads * (kPerThread + 1); ++m) {
    auto message = m_sbFake.NextMessage();
    ASSERT_TRUE(message);
    ASSERT_FALSE(message->empty());
    // The client ends each request with a line feed that the encoded record itself does not have.
    ASSERT_EQ(message->back(), '\n');
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(*message, ec);
    ASSERT_FALSE(ec) << message->substr(0, 200);
    const std::string id(parsed.at("id").as_string());
    EXPECT_TRUE(ids.insert(id).second) << id;
    if (parsed.at("request").as_string() == "ClearCredits") {
      ++clears;
      EXPECT_EQ(*message, R"({"id":")" + id +
                              R"(","request":"ClearCredits"})"
                              "\n");
      // The fixed text before the id takes 7 bytes, the id 36, the text after it 27 and the line
      // feed 1, together 71.
      EXPECT_EQ(message->size(), 71u);
      continue;
    }
    const std::string name(parsed.at("action").at("name").as_string());
    // A name seen for the first time starts at 0 and the counter then goes up by one. Requests of
    // different threads may mix, but those of one thread have to arrive in the order in which it
    // sent them.
    const int n = nextPerThread[name]++;
    EXPECT_EQ(*message, R"({"request":"DoAction","action":{"name":")" + name + R"(","id":""},"args":{"big":")" + big +
                            R"(","n":")" + std::to_string(n) + R"("},"id":")" + id + "\"}\n");
  }
  EXPECT_EQ(clears, kThreads);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextPerThread["T" + std::to_string(t)], kPerThread);
  EXPECT_EQ(m_log.Count("Failed to trigger action"), 0u);
}

TEST_F(SbClientTest, RequestsWithoutAnOpenConnectionAreLoggedNotSent) {
  // A delay of an hour keeps the client in its wait after the loss, so no new connection can slip
  // in between the drop and the failing presses.
  PairTouchPortal(SettingsFor(m_sbFake.Port(), "3600"));
  BuildClient();
  sb::ActionRequest request;
  request.Action.ID = "a1";
  // No connection has ever existed at this point, which gives "not connected". The same calls
  // after the drop find a connection that has ended and give "connection closed" instead.
  m_client->TriggerAction(request);
  m_client->ClearCredits();

  m_client->Connect();
  EXPECT_EQ(m_tpFake.NextLine(), kConnected);
  EXPECT_EQ(NextChoices(), kDefaultChoices);
  m_sbFake.Drop();
  EXPECT_EQ(m_tpFake.NextLine(), kDisconnected);
  ASSERT_TRUE(m_log.WaitFor("Lost connection to StreamerBot, trying again in 3600 seconds...\n"));
  // The lost connection stays in place, so writes fail until the next attempt.
  m_client->TriggerAction(request);
  m_client->ClearCredits();
  EXPECT_EQ(m_log.Count("Failed to trigger action: not connected to StreamerBot\n"), 1u);
  EXPECT_EQ(m_log.Count("Failed to clear credits: not connected to StreamerBot\n"), 1u);
  EXPECT_EQ(m_log.Count("Failed to trigger action: connection closed\n"), 1u);
  EXPECT_EQ(m_log.Count("Failed to clear credits: connection closed\n"), 1u);

  // Stop breaks off the hour-long wait.
  m_client->Stop();
  // Only the two greeting requests arrived: the four failed presses were neither sent late nor
  // kept for the next connection.
  EXPECT_EQ(m_sbFake.Received(), (Lines{std::string(kSubscribe), std::string(kGetActions)}));
}

// ---- A request that cannot be written drops the connection instead of ending the plugin ----

struct WriteFailureCase {
  const char* name;
  const char* holdOn;  // the log line the reader is held at, just before it writes
  // This tells whether the failing write belongs to the first greeting or to a session that is
  // already running, which decides how many connection lines and catalogues to expect.
  bool greetFirst;
};

void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }

class SbWriteFailureTest : public BridgeTest, public ::testing::WithParamInterface<WriteFailureCase> {};

// The reader is held right after a log line that comes just before a write. The connection is cut
// during that pause, so the write fails for certain instead of depending on timing.
TEST_P(SbWriteFailureTest, LogsBothLinesAndReconnects) {
  const WriteFailureCase& c = GetParam();
  if (c.greetFirst) {
    ConnectAndGreet();
    m_log.HoldOn(c.holdOn);
    ASSERT_TRUE(m_sbFake.SendEvent("Application", "ActionAdded", R"({"actionId":"x"})"));
  } else {
    PairTouchPortal();
    BuildClient();
    m_log.HoldOn(c.holdOn);
    m_client->Connect();  // the Hello follows at once
  }
  ASSERT_TRUE(m_log.WaitHeld());
  // The held line is already recorded, so one is subtracted to make it the first entry of the part
  // that is compared.
  const std::size_t logsBefore = m_log.Lines().size() - 1;
  // Once the connection is reset, no write on it can succeed.
  m_sbFake.Drop();
  m_log.Release();

  ASSERT_TRUE(m_sbFake.WaitForConnections(2));
  // In a session that was greeted first, the catalogue line has appeared once before, so its
  // second occurrence belongs to the new connection. Otherwise the first one does.
  ASSERT_TRUE(m_log.WaitFor("Got 3 SB Actions ✅ (1 Disabled)\n", c.greetFirst ? 2 : 1));
  Lines logs = m_log.Lines();
  logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(logsBefore));
  ASSERT_EQ(logs.size(), 7u);
  ASSERT_EQ(logs[1].rfind("write: ", 0), 0u) << logs[1];
  // The system's wording differs between platforms, so it is taken from the log. "write: " has 7
  // characters and the line feed 1: "write: Broken pipe\n" is 19 long, and 19 - 8 = 11 characters
  // from position 7 give "Broken pipe". The comparison below requires the same wording in the
  // second line.
  const std::string description = logs[1].substr(7, logs[1].size() - 8);
  EXPECT_FALSE(description.empty());
  EXPECT_EQ(logs,
            (Lines{std::string(c.holdOn) + "\n", "write: " + description + "\n", "sendWsMessage:" + description + "\n",
                   "Lost connection to StreamerBot, trying again in 1 seconds...\n", "Connected with StreamerBot ✅\n",
                   "Subscribed to SB events ✅\n", "Got 3 SB Actions ✅ (1 Disabled)\n"}));
  // The first connection saw nothing of the failed request; the second one is greeted as usual.
  if (!c.greetFirst) {
    // This line belongs to the first connection. Where the greeting came first it was read there,
    // so reading it again would take the Disconnected instead.
    EXPECT_EQ(m_tpFake.NextLine(), kConnected);
  }
  EXPECT_EQ(m_tpFake.NextLine(), kDisconnected);
  EXPECT_EQ(m_tpFake.NextLine(), kConnected);
  EXPECT_EQ(m_sbFake.NextMessage(), kSubscribe);
  EXPECT_EQ(m_sbFake.NextMessage(), kGetActions);
}

const WriteFailureCase kWriteFailureCases[] = {
    {"Subscribe", "Connected with StreamerBot ✅", false},
    {"GetActionsAfterAnActionListChange", "Actions updated", true},
};

INSTANTIATE_TEST_SUITE_P(Requests, SbWriteFailureTest, ::testing::ValuesIn(kWriteFailureCases),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- Peers that stall, go silent or send what we cannot handle ----

TEST_F(SbClientTest, AStreamerBotThatStopsReadingHasTheConnectionDroppedAfterTheWriteTimeout) {
  // The log line checked below names this value, so the two have to be changed together.
  m_limits.emplace().connection.writeTimeout = 2s;
  m_limits->reconnectSecond = 100ms;
  ConnectAndGreet();
  m_sbFake.SetReading(false);
  sb::ActionRequest request;
  request.Action.Name = "Big";
  // Far more than the socket buffers of both ends hold, and within the largest message.
  request.Args = std::map<std::string, std::string>{{"big", std::string(12 * 1024 * 1024, 'b')}};
  // A stalled press would have to wait for the peer. The bound is generous, as encoding 24 MiB may
  // be slow, and it just shows that the calls do not hang.
  const auto started = std::chrono::steady_clock::now();
  m_client->TriggerAction(request);  // the first one is taken, the second one stalls
  m_client->TriggerAction(request);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // The presses return at once, so the two seconds start only now, once the first is written.
  EXPECT_TRUE(m_log.WaitFor("StreamerBot took no data for 2 seconds, dropping the connection\n", 1, 30s))
      << ::testing::PrintToString(m_log.Lines());
  EXPECT_EQ(m_tpFake.NextLine(), kDisconnected);
  // The usual loss path reconnects.
  ASSERT_TRUE(m_sbFake.WaitForConnections(2, 30s));
  EXPECT_EQ(m_tpFake.NextLine(30s), kConnected);
}

TEST_F(SbClientTest, AStreamerBotThatAnswersNothingCountsAsLost) {
  // The ping has to fall well before the idle limit: at 500 ms a quiet peer is asked, and it then
  // has another second to answer before 1.5 seconds are over.
  m_limits.emplace().connection.pingAfter = 500ms;
  m_limits->connection.idleTimeout = 1500ms;
  m_limits->reconnectSecond = 100ms;
  ConnectAndGreet();
  m_sbFake.SetReading(false);
  m_client->ClearCredits();  // the read the fake still had pending takes it; then it goes deaf
  // Pinged when quiet, and dropped when nothing comes back.
  EXPECT_TRUE(m_log.WaitFor("StreamerBot answered nothing for 1.5 seconds\n", 1, 60s));
  EXPECT_EQ(m_tpFake.NextLine(30s), kDisconnected);
  ASSERT_TRUE(m_sbFake.WaitForConnections(2, 30s));
}

TEST_F(SbClientTest, AMessageWhoseHandlingThrowsIsDroppedAndTheNextOneIsHandled) {
  ConnectAndGreet();
  // The sink throws from inside the handler, at the point where the custom event is logged. It
  // takes the recorder's place, so from here on the test relies on Touch Portal lines alone.
  common::SetLogSink([](std::string_view line) {
    if (line.find("Custom Event Data:") != std::string_view::npos) throw std::runtime_error("sink failed");
  });
  ASSERT_TRUE(m_sbFake.SendEvent("General", "Custom", R"("boom")"));
  ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "HypeTrainLevelUp", R"({"level":7})"));
  // Level 7 arriving shows that neither the exception nor the dropped message ended the reading
  // loop or the connection.
  EXPECT_EQ(m_tpFake.NextLine(), StateLine("twitch_hypetrain_level", "7"));
  // The sink is shared by the whole process, so the throwing one is taken out before later tests
  // log anything.
  common::SetLogSink({});
}

TEST_F(SbClientTest, MessagesThatArriveTogetherKeepTheirOrderOnTouchPortal) {
  // Several messages in one write: the states of events may leave together, but never after
  // what a later message causes, and every one of them arrives.
  ConnectAndGreet();
  const auto level = [](int n) {
    return R"({"timeStamp":"2024-03-09T21:32:04Z","event":{"source":"Twitch","type":"HypeTrainLevelUp"},)"
           R"("data":{"level":)" +
           std::to_string(n) + "}}";
  };
  // The client takes this as a catalogue because of its id and status, although it did not ask for
  // one just now. Placed between level changes, it reveals whether states collected from events
  // are passed on before the choice list is updated.
  const std::string catalogue =
      R"({"count":1,"actions":[{"enabled":true,"group":"","id":"1","name":"Only One","subaction_count":0,)"
      R"("trigger_count":0}],"status":"ok","id":"getActions"})";
  std::string burst;
  for (const std::string& message : {level(1), level(2), catalogue, level(3), level(4)}) {
    burst += peers::ServerFrame(peers::kText, message);
  }
  // The stand-in takes raw bytes only once its own writes (the catalogue's reply) are done.
  ASSERT_TRUE(m_sbFake.Ping());
  // One raw send puts the five frames into the stream back to back. A partial send would break a
  // frame in two and spoil the test, hence the check for the full length.
  ASSERT_EQ(m_sbFake.SendSome(burst), static_cast<long>(burst.size()));
  EXPECT_EQ(m_tpFake.NextLine(), StateLine("twitch_hypetrain_level", "1"));
  EXPECT_EQ(m_tpFake.NextLine(), StateLine("twitch_hypetrain_level", "2"));
  EXPECT_EQ(NextChoices(), R"({"type":"choiceUpdate","id":"actionList","name":"","value":["Only One"]})");
  EXPECT_EQ(m_tpFake.NextLine(), StateLine("twitch_hypetrain_level", "3"));
  EXPECT_EQ(m_tpFake.NextLine(), StateLine("twitch_hypetrain_level", "4"));
}

TEST_F(SbClientTest, FramesThatCameWithTheHandshakeAnswerAreHandled) {
  // A server may send its first frames in the same segment as its 101 answer: the Hello and an
  // event that follows it must not be lost with the bytes the handshake read.
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system choose a free one, which the settings below then read from the
  // acceptor. It listens from its construction on, so the client cannot come too early.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket socket(io);
  asio::streambuf request;
  // The text lives outside the handlers because async_write does not copy its buffer, which has to
  // stay valid until the write is done. The same holds for the socket, the request buffer and the
  // sink.
  std::string answer;
  char sink[4096];
  // A std::function is used because the handler has to start the next read through its own name,
  // which a lambda held in auto cannot do.
  std::function<void()> drain = [&] {
    // Keep the connection until the client is stopped.
    socket.async_read_some(asio::buffer(sink), [&](boost::system::error_code ec, std::size_t) {
      if (!ec) drain();
    });
  };
  acceptor.async_accept(socket, [&](boost::system::error_code ec) {
    ASSERT_FALSE(ec) << ec.message();
    asio::async_read_until(socket, request, "\r\n\r\n", [&](boost::system::error_code ec2, std::size_t) {
      ASSERT_FALSE(ec2) << ec2.message();
      const std::string text(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
      const auto at = Lower(text).find("sec-websocket-key:");
      ASSERT_NE(at, std::string::npos) << text;
      // The header name with its colon is 18 characters long, so the value starts at + 18 and runs
      // to the line's end. The position comes from the lowered copy but the key from the original,
      // since its letter case is part of the value the answer is computed from.
      std::string key = text.substr(at + 18, text.find("\r\n", at) - at - 18);
      key.erase(0, key.find_first_not_of(' '));
      boost::beast::websocket::detail::sec_ws_accept_type accept;
      // The client verifies this value against the key it sent and would reject the handshake if
      // it were made up.
      boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
      answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          std::string(accept.data(), accept.size()) + "\r\n\r\n" +
          peers::ServerFrame(peers::kText, peers::StreamerBot::HelloMessage()) +
          peers::ServerFrame(peers::kText, R"({"timeStamp":"2024-03-09T21:32:04Z",)"
                                           R"("event":{"source":"Twitch","type":"HypeTrainLevelUp"},)"
                                           R"("data":{"level":9}})");
      // The 101 answer and both frames leave in one write, so the client's handshake read is
      // likely to pick up frame bytes as well.
      asio::async_write(socket, asio::buffer(answer), [&](boost::system::error_code ec3, std::size_t) {
        ASSERT_FALSE(ec3) << ec3.message();
        drain();
      });
    });
  });
  // The accept is queued before the thread starts, since run_for returns at once when there is
  // nothing to do. The 30 seconds bound the thread if the client never connects.
  std::thread server([&] { io.run_for(30s); });
  PairTouchPortal(SettingsFor(acceptor.local_endpoint().port()));
  BuildClient();
  m_client->Connect();
  EXPECT_EQ(m_tpFake.NextLine(), StateLine("streamerbot_connected", "Connected"));
  EXPECT_EQ(m_tpFake.NextLine(), StateLine("twitch_hypetrain_level", "9"));
  // The client goes first, while the server still holds the socket. Stopping the context then ends
  // the pending read, and the join makes sure that no handler touches the locals after the test.
  m_client->Stop();
  io.stop();
  server.join();
}

TEST_F(SbClientTest, NewSettingsEndAReconnectWaitAtOnce) {
  peers::StreamerBot other;
  m_sbFake.Stop();
  PairTouchPortal(SettingsFor(m_sbFake.Port(), "3600"));
  BuildClient();
  std::thread connector([this] { m_client->Connect(); });
  ASSERT_TRUE(m_log.WaitFor("Couldn't connect to StreamerBot, trying again in 3600 seconds...\n", 1, 30s));
  ChangeSettings(SettingsFor(other.Port(), "3600"));
  // The configured wait is an hour, so a connection within 30 seconds can come only from the
  // settings breaking it off.
  EXPECT_TRUE(other.WaitForConnections(1, 30s));
  connector.join();
  EXPECT_EQ(m_tpFake.NextLine(), kConnected);
}

// ---- Presses never wait for Streamer.bot ----

std::size_t CountStartingWith(const Lines& lines, std::string_view prefix) {
  // Prefixes are counted because the reason after "Failed to" varies. Any refused action or credit
  // request is found this way.
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The check looks for the exact text as the client writes it, without blanks, and saves parsing
// messages that may be many megabytes long.
bool IsDoAction(const std::string& message) { return message.find(R"("request":"DoAction")") != std::string::npos; }

TEST_F(SbClientTest, APressWhileTouchPortalDoesNotReadWaitsForNothingAndIsSentOnceItReads) {
  ConnectAndGreet();
  m_tpFake.SetReading(false);
  std::string rest;
  // The events pile up until nothing more can be sent, because the client is stuck writing to a
  // Touch Portal that does not read. The unsent remainder of the last frame stays in rest and has
  // to be sent before any other frame may follow on this connection.
  ASSERT_TRUE(testing_support::FillUntilStuck(m_sbFake, rest));

  sb::ActionRequest request;
  request.Action.Name = "Shout Out";
  m_client->TriggerAction(request);  // queued; nothing is wrong with Streamer.bot
  m_client->ClearCredits();
  EXPECT_EQ(CountStartingWith(m_log.Lines(), "Failed to"), 0u);

  m_tpFake.SetReading(true);
  ASSERT_TRUE(testing_support::FinishFrame(m_sbFake, rest));
  // The action is waited for first and the ClearCredits must be the very next message, so the
  // order of the presses is kept through the stall.
  const auto doAction = m_sbFake.WaitForMessage(IsDoAction, 60s);
  ASSERT_TRUE(doAction.has_value());
  EXPECT_NE(doAction->find(R"("name":"Shout Out")"), std::string::npos) << *doAction;
  const auto clear = m_sbFake.NextMessage(30s);
  ASSERT_TRUE(clear.has_value());
  EXPECT_NE(clear->find(R"("request":"ClearCredits")"), std::string::npos) << *clear;
  // The healthy connection stays.
  EXPECT_TRUE(m_sbFake.Ping());
  // A count of 1 and no loss line show that a slow Touch Portal is not mistaken for a dead
  // Streamer.bot.
  EXPECT_EQ(m_sbFake.Connections(), 1u);
  EXPECT_EQ(CountStartingWith(m_log.Lines(), "Failed to"), 0u);
  EXPECT_EQ(m_log.Count("Lost connection to StreamerBot, trying again in 1 seconds...\n"), 0u);
}

TEST_F(SbClientTest, PressesPastTheWriteLimitFailAtOnceAndAreNeverSent) {
  PairTouchPortal();
  BuildClient();
  // Making four such requests may take longer than ten seconds under a sanitizer: the stalled
  // write must not be dropped meanwhile.
  sb::SessionLimits limits;
  // This limit is given to the client directly, after it was built and before it connects, so it
  // covers the connection from the start.
  limits.connection.writeTimeout = 300s;
  m_client->SetLimits(limits);
  m_client->Connect();
  ASSERT_EQ(m_tpFake.NextLine(), kConnected);
  ASSERT_EQ(m_sbFake.NextMessage(), kSubscribe);
  ASSERT_EQ(m_sbFake.NextMessage(), kGetActions);
  ASSERT_TRUE(m_log.WaitFor("Got 3 SB Actions ✅ (1 Disabled)\n"));
  m_sbFake.SetReading(false);
  sb::ActionRequest request;
  request.Action.Name = "Big";
  // The fake takes the first one; the second waits in the socket, and two such cannot wait
  // behind it within the limit.
  request.Args = std::map<std::string, std::string>{{"big", std::string(12 * 1024 * 1024, 'b')}};
  for (int i = 0; i < 4; ++i) m_client->TriggerAction(request);
  const std::size_t refused = m_log.Count("Failed to trigger action: write limit reached\n");
  // How many fail depends on how far the writing got when the later presses came. Of the four, one
  // is taken by the fake and at least one more waits, so one or two are refused.
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, 2u);

  m_sbFake.SetReading(true);
  // The number that must arrive follows from the number refused: with one refusal three requests
  // come through, with two refusals two.
  for (std::size_t i = 0; i < 4 - refused; ++i) ASSERT_TRUE(m_sbFake.WaitForMessage(IsDoAction, 60s)) << i;
  m_client->ClearCredits();
  const auto next = m_sbFake.NextMessage(30s);
  ASSERT_TRUE(next.has_value());
  // Had a refused action been kept and sent late, it would arrive here in place of the
  // ClearCredits. The same request also shows that the connection accepts writes again once the
  // backlog is gone.
  EXPECT_NE(next->find(R"("request":"ClearCredits")"), std::string::npos) << next->substr(0, 100);
  EXPECT_EQ(CountStartingWith(m_log.Lines(), "Failed to"), refused);
  EXPECT_EQ(m_sbFake.Connections(), 1u);
}

// ---- How our side ends a connection, and the reason in the debug log ----

struct EndCase {
  const char* name;
  std::string bytes;   // what Streamer.bot sends
  std::string close;   // the close frame's payload we answer with
  const char* reason;  // the debug line's reason
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

std::string BigFrameHeader() {
  // A text frame that announces one byte more than the largest message.
  const std::uint64_t length = sb::kMaxMessageBytes + 1;
  // The first byte marks a final text frame. In the second, 127 without the mask bit says that the
  // length follows in eight bytes.
  std::string header = "\x81\x7f";
  // The length goes out with its highest byte first, starting with a shift of 56 bits and ending
  // with 0. A length of 257, for example, becomes six zero bytes, then 1 and 1. No payload
  // follows, so the client has to refuse the message on its announced size alone.
  for (int i = 7; i >= 0; --i) header += static_cast<char>((length >> (8 * i)) & 0xFF);
  return header;
}

// The close payloads are two-byte codes: 0x03EA is 1002, 0x03EF 1007, 0x03F1 1009 and 0x03E8 1000.
// The explicit length 2 is needed where the bytes include a zero, which would otherwise end the
// string early. When Streamer.bot closes, its code is sent back without the text "bye", which
// shows up in the log reason instead.
const EndCase kEndCases[] = {
    {"ProtocolError", std::string("\xC1\x00", 2), std::string("\x03\xea", 2),
     "protocol error: a frame with RSV bits set"},
    {"InvalidUtf8", peers::ServerFrame(peers::kText, "\xff"), std::string("\x03\xef", 2),
     "invalid data: a text message that is not UTF-8"},
    {"TooBig", BigFrameHeader(), std::string("\x03\xf1", 2), "message too big: a message over the size limit"},
    {"StreamerBotCloses", peers::ServerFrame(peers::kClose, std::string("\x03\xe8", 2) + "bye"),
     std::string("\x03\xe8", 2), "closed by StreamerBot (code 1000: bye)"},
};

class SbEndTest : public BridgeTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SbEndTest, SendsTheCloseCodeAndLogsTheReasonWithDebugLines) {
  const EndCase& c = GetParam();
  // The reason is written as a debug line, so logging has to be on before the fixture makes its
  // clients.
  m_tpLogging = true;
  ConnectAndGreet();
  // The stand-in takes raw bytes only once its own writes (the catalogue's reply) are done.
  ASSERT_TRUE(m_sbFake.Ping());
  ASSERT_EQ(m_sbFake.SendSome(c.bytes), static_cast<long>(c.bytes.size()));
  EXPECT_EQ(m_tpFake.NextLine(), kDisconnected);
  ASSERT_TRUE(m_sbFake.WaitClientCloses(1, 10s));
  // Comparing the whole list also shows that exactly one close frame was sent.
  EXPECT_EQ(m_sbFake.ClientCloses(), Lines{c.close});
  EXPECT_TRUE(m_log.WaitFor("Why the StreamerBot connection ended: " + std::string(c.reason) + "\n"))
      << ::testing::PrintToString(m_log.Lines());
  const Lines logs = m_log.Lines();
  const auto lost =
      std::find(logs.begin(), logs.end(), "Lost connection to StreamerBot, trying again in 1 seconds...\n");
  // Both checks keep the access below within the list: the first if the loss was not logged, the
  // second if nothing came after it. The reason has to be the line right after the loss.
  ASSERT_NE(lost, logs.end());
  ASSERT_NE(lost + 1, logs.end());
  EXPECT_EQ(*(lost + 1), "Why the StreamerBot connection ended: " + std::string(c.reason) + "\n");
  // The usual loss path reconnects.
  EXPECT_EQ(m_tpFake.NextLine(), kConnected);
}

TEST_F(SbClientTest, StoppingTellsStreamerBotThePluginIsGoingAway) {
  ConnectAndGreet();
  m_client->Stop();
  ASSERT_TRUE(m_sbFake.WaitClientCloses(1, 10s));
  // 0x03E9 is 1001, the WebSocket code for an endpoint that is going away.
  EXPECT_EQ(m_sbFake.ClientCloses(), Lines{std::string("\x03\xe9", 2)});
}

// Each button request is sent with a fresh id, and its refusal is logged as a refused DoAction is.
TEST_F(SbClientTest, ButtonRequestsAreSentAndTheirRefusalsLoggedAlike) {
  ConnectAndGreet();
  struct Case {
    const char* name;
    std::function<void()> press;
    std::string request;  // with the id as <id>
  } cases[] = {
      {"DoAction",
       [&] {
         // Request and id are left empty, and the expected text shows that the client supplies
         // both.
         m_client->TriggerAction({"", {"Shout Out", ""}, std::nullopt, ""});
       },
       R"({"request":"DoAction","action":{"name":"Shout Out","id":""},"args":null,"id":"<id>"})"},
      {"TestCredits", [&] { m_client->TestCredits(); }, R"({"id":"<id>","request":"TestCredits"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.press();
    const auto message = m_sbFake.NextMessage();
    ASSERT_TRUE(message);
    const std::string id(boost::json::parse(*message).at("id").as_string());
    std::string expected = c.request;
    // The id is new for each press, so it is read from the message and put in place of the four
    // characters "<id>". That still leaves the rest of the text, including where the id stands, to
    // be compared exactly.
    expected.replace(expected.find("<id>"), 4, id);
    EXPECT_EQ(*message, expected + "\n");
    // The refusal names the id that was just sent, so the log line can be tied to this press and
    // not to the one before.
    ASSERT_TRUE(m_sbFake.SendText(R"({"status":"error","id":")" + id + R"(","error":"Not now"})"));
    EXPECT_TRUE(m_log.WaitFor("StreamerBot refused request " + id + ": Not now\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, SbEndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace

// ---- Several clients in one process ----

TEST_F(SbClientTest, TwoClientsInOneProcessEachKeepTheirOwnSession) {
  m_limits.emplace().reconnectSecond = 100ms;
  ConnectAndGreet();
  // A second plugin instance: its own Touch Portal, its own Streamer.bot with another catalogue.
  peers::TouchPortal otherTp;
  peers::StreamerBot otherSb;
  otherSb.SetActions(R"([{"enabled":true,"name":"Other","id":"9"}])");
  // This signal is shared by the whole process and the first client's pairing has set it already.
  // Without the reset, the wait below would return before the second client is paired.
  common::Connected().Reset();
  auto tp2 = tp::NewClient("Brindle_StreamerBot", false);
  tp2->Port = std::to_string(otherTp.Port());
  // The handler does nothing, so an exit requested by this client cannot end the test process.
  tp2->SetExitHandler([](int) {});
  ASSERT_TRUE(tp2->Connect().ok());
  ASSERT_TRUE(otherTp.Pair(SettingsFor(otherSb.Port())));
  ASSERT_TRUE(common::Connected().WaitFor(10s));
  auto client2 = sb::NewClient(*tp2);
  client2->Connect();
  EXPECT_EQ(otherTp.NextLine(), kConnected);
  EXPECT_EQ(otherSb.NextMessage(), kSubscribe);
  EXPECT_EQ(otherSb.NextMessage(), kGetActions);
  EXPECT_EQ(otherTp.NextLine(), R"({"type":"choiceUpdate","id":"actionList","name":"","value":["Other"]})");
  EXPECT_EQ(otherTp.NextLine(),
            R"({"type":"choiceUpdate","id":"streamerbot_slider_action","name":"","value":["Other"]})");

  // Each Streamer.bot's events reach its own Touch Portal only.
  ASSERT_TRUE(otherSb.SendEvent("Twitch", "HypeTrainLevelUp", R"({"level":2})"));
  EXPECT_EQ(otherTp.NextLine(), StateLine("twitch_hypetrain_level", "2"));
  // The first Touch Portal receives nothing but its own sync event, so the other session's level 2
  // did not leak into it.
  EXPECT_EQ(LinesUntilSync(), Lines{});

  // A loss ends one session only: the first client reconnects, the second reads on.
  m_sbFake.Drop();
  EXPECT_EQ(m_tpFake.NextLine(), kDisconnected);
  EXPECT_EQ(m_tpFake.NextLine(), kConnected);
  EXPECT_EQ(m_sbFake.NextMessage(), kSubscribe);
  EXPECT_EQ(m_sbFake.NextMessage(), kGetActions);
  EXPECT_EQ(NextChoices(), kDefaultChoices);
  ASSERT_TRUE(otherSb.SendEvent("Twitch", "HypeTrainLevelUp", R"({"level":3})"));
  EXPECT_EQ(otherTp.NextLine(), StateLine("twitch_hypetrain_level", "3"));
  // The second session still has its first connection, so the loss and the reconnection of the
  // other one did not touch it.
  EXPECT_EQ(otherSb.Connections(), 1u);

  // A press goes to its own Streamer.bot.
  client2->ClearCredits();
  const auto press = otherSb.NextMessage();
  ASSERT_TRUE(press);
  EXPECT_NE(press->find(R"("request":"ClearCredits")"), std::string::npos) << *press;
  EXPECT_EQ(LinesUntilSync(), Lines{});
  EXPECT_EQ(m_sbFake.Received().size(), 4u);  // two greetings of two requests each
  // The second client was built on a reference to tp2, so it is stopped before the Touch Portal
  // client it writes to is closed.
  client2->Stop();
  tp2->Close();
}
