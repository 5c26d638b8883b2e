// Streamer.bot's authentication: the Authenticate answer to a Hello with a challenge, what the
// bridge does on "ok", on a refusal and without a password, against a fake Streamer.bot that
// checks the answer with its own SHA-256.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <map>

#include "common/json.hpp"
#include "modules/streamerbot/records.hpp"

namespace {

using namespace std::chrono_literals;
using sbtest::BridgeTest;
using sbtest::Enforcing;
using sbtest::kConnected;
using sbtest::kDefaultChoices;
using sbtest::kDisconnected;
using sbtest::kGetActions;
using sbtest::kSubscribe;
using sbtest::SettingsFor;
using sbtest::StateLine;
using Lines = std::vector<std::string>;

const std::string kFailedLine =
    "Authentication with StreamerBot failed ❌ The \"Password\" setting must match the password of StreamerBot's "
    "WebSocket server\n";
const std::string kHintLine =
    "StreamerBot asks for authentication but the \"Password\" setting is empty: requests may fail until it is set\n";

// The plugin settings for `port` with a "Password" setting added.
std::string WithPassword(unsigned short port, const std::string& password) {
  return SettingsFor(port, "0", "false", "/", password);
}

TEST(StandInStreamerBotAuthTest, ChecksAnswersWithTheRecipesTestVector) {
  EXPECT_EQ(peers::StreamerBot::ExpectedAuthentication("hunter2", "c2FsdHNhbHRzYWx0", "Y2hhbGxlbmdlY2hhbA=="),
            "kaa1Es5ZDmas7ye6xMbqkMX6x966ulb4R+JwqBj0Hfo=");
}

TEST(AuthRecordsTest, HelloChallengeAndAuthenticateRequest) {
  sb::PairResponse hello;
  ASSERT_TRUE(common::json::Decode(peers::StreamerBot::HelloMessage("s4lt", "ch4llenge"), hello).ok());
  ASSERT_TRUE(hello.Authentication.has_value());
  EXPECT_EQ(hello.Authentication->Salt, "s4lt");
  EXPECT_EQ(hello.Authentication->Challenge, "ch4llenge");

  sb::PairResponse plain;
  ASSERT_TRUE(common::json::Decode(peers::StreamerBot::HelloMessage(), plain).ok());
  EXPECT_FALSE(plain.Authentication.has_value());

  EXPECT_EQ(common::json::Encode(sb::AuthenticateRequest{"Authenticate", "id-1", "a+b/c="}),
            R"({"request":"Authenticate","id":"id-1","authentication":"a+b/c="})");
}

// A bridge whose Streamer.bot enforces authentication with the password "hunter2".
class AuthTest : public BridgeTest {
 protected:
  void Connect(const std::string& password) {
    PairTouchPortal(WithPassword(m_authFake.Port(), password));
    BuildClient();
    m_client->Connect();
  }

  // The next message must be an Authenticate request with a fresh id; returns its members.
  std::map<std::string, std::string> NextAuthenticate() {
    auto message = m_authFake.NextMessage();
    EXPECT_TRUE(message.has_value());
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(message.value_or(""), ec);
    EXPECT_TRUE(!ec && parsed.is_object()) << message.value_or("");
    if (ec || !parsed.is_object()) return {};
    std::map<std::string, std::string> members;
    for (const auto& [key, value] : parsed.get_object()) {
      if (value.is_string()) members[std::string(key)] = std::string(value.get_string());
    }
    EXPECT_EQ(members["request"], "Authenticate") << *message;
    EXPECT_EQ(members["id"].size(), 36u) << *message;
    EXPECT_EQ(members["authentication"].size(), 44u) << *message;  // base64 of 32 bytes
    return members;
  }

  bool NoSecretLogged(const std::string& password) const {
    const auto lines = m_log.Lines();
    return std::none_of(lines.begin(), lines.end(),
                        [&](const std::string& line) { return line.find(password) != std::string::npos; }) &&
           m_log.Stdout().find(password) == std::string::npos;
  }

  peers::StreamerBot m_authFake{Enforcing()};
};

TEST_F(AuthTest, RightPasswordAuthenticatesBeforeSubscribing) {
  Connect("hunter2");
  EXPECT_EQ(m_tpFake.NextLine(), kConnected);
  const auto first = NextAuthenticate();
  EXPECT_EQ(m_authFake.NextMessage(), kSubscribe);
  EXPECT_EQ(m_authFake.NextMessage(), kGetActions);
  EXPECT_EQ(NextChoices(), kDefaultChoices);
  ASSERT_TRUE(m_log.WaitFor("Got 3 SB Actions ✅ (1 Disabled)\n"));
  EXPECT_EQ(ClientLogs(), (Lines{"Connected with StreamerBot ✅\n", "Authenticated with StreamerBot ✅\n",
                                 "Subscribed to SB events ✅\n", "Got 3 SB Actions ✅ (1 Disabled)\n"}));

  // Events flow, and the next connection answers its own challenge with a new request id.
  ASSERT_TRUE(m_authFake.SendEvent("Twitch", "Cheer", R"({"message":{"displayName":"Ann","bits":5}})"));
  EXPECT_EQ(m_tpFake.NextLine(), StateLine("twitch_last_cheer", "Ann"));
  EXPECT_EQ(m_tpFake.NextLine(), StateLine("twitch_cheer_amount", "5"));
  m_authFake.Drop();
  EXPECT_EQ(m_tpFake.NextLine(), kDisconnected);
  EXPECT_EQ(m_tpFake.NextLine(), kConnected);
  const auto second = NextAuthenticate();
  EXPECT_NE(second.at("id"), first.at("id"));
  EXPECT_NE(second.at("authentication"), first.at("authentication"));
  EXPECT_EQ(m_authFake.NextMessage(), kSubscribe);
  EXPECT_TRUE(NoSecretLogged("hunter2"));
}

TEST_F(AuthTest, WrongPasswordStopsTheGreetingUntilTheSettingIsFixed) {
  Connect("hunter3");
  NextAuthenticate();
  ASSERT_TRUE(m_log.WaitFor(kFailedLine));
  // The connection never counted as usable.
  EXPECT_EQ(m_tpFake.NextLine(), kDisconnected);
  // The refusal was handled: nothing followed the Authenticate request.
  EXPECT_EQ(m_authFake.Received().size(), 1u);
  EXPECT_EQ(ClientLogs(), (Lines{"Connected with StreamerBot ✅\n", kFailedLine}));

  // Buttons say why nothing happens instead of sending requests that are bound to fail.
  m_client->TriggerAction({"", {"Shout Out", ""}, std::nullopt, ""});
  m_client->ClearCredits();
  m_client->TestCredits();
  EXPECT_EQ(m_log.Count("Failed to trigger action: StreamerBot did not accept the \"Password\" setting\n"), 1u);
  EXPECT_EQ(m_log.Count("Failed to clear credits: StreamerBot did not accept the \"Password\" setting\n"), 1u);
  EXPECT_EQ(m_log.Count("Failed to fill the credits with test data: StreamerBot did not accept the \"Password\" "
                        "setting\n"),
            1u);
  EXPECT_EQ(m_authFake.Received().size(), 1u);

  // A loss reconnects as usual, and the same wrong password is refused once more, no more.
  m_authFake.Drop();
  EXPECT_EQ(m_tpFake.NextLine(), kDisconnected);
  NextAuthenticate();
  ASSERT_TRUE(m_log.WaitFor(kFailedLine, 2));
  EXPECT_EQ(m_tpFake.NextLine(), kDisconnected);
  EXPECT_EQ(m_authFake.Received().size(), 2u);

  // Fixing the setting reconnects at once with the new password.
  ChangeSettings(WithPassword(m_authFake.Port(), "hunter2"));
  EXPECT_TRUE(m_log.WaitFor("The \"Password\" setting changed, reconnecting to StreamerBot\n"));
  EXPECT_EQ(m_tpFake.NextLine(), kDisconnected);
  NextAuthenticate();
  // Connected only once the password is accepted.
  EXPECT_EQ(m_tpFake.NextLine(), kConnected);
  EXPECT_EQ(m_authFake.NextMessage(), kSubscribe);
  EXPECT_EQ(m_authFake.NextMessage(), kGetActions);
  EXPECT_EQ(NextChoices(), kDefaultChoices);
  EXPECT_TRUE(m_log.WaitFor("Authenticated with StreamerBot ✅\n"));
  EXPECT_TRUE(NoSecretLogged("hunter3"));
  EXPECT_TRUE(NoSecretLogged("hunter2"));
}

TEST_F(AuthTest, NoPasswordAgainstAnEnforcingServerGreetsWithAHintButNeverCountsAsConnected) {
  Connect("");
  EXPECT_EQ(m_tpFake.NextLine(), kDisconnected);
  EXPECT_EQ(m_authFake.NextMessage(), kSubscribe);
  EXPECT_EQ(m_authFake.NextMessage(), kGetActions);
  // Both are refused, each with Streamer.bot's reason in the log, and the catalogue stays empty.
  ASSERT_TRUE(m_log.WaitFor(kHintLine));
  EXPECT_EQ(LinesUntilSyncOn(m_authFake), Lines{});
  EXPECT_EQ(ClientLogs(),
            (Lines{"Connected with StreamerBot ✅\n", kHintLine,
                   "StreamerBot refused request Subscribe: Authentication required\n",
                   "StreamerBot refused request getActions: Authentication required\n", "Hype Train Leveld Up!\n"}));
}

TEST_F(AuthTest, APasswordIsNeverSentToAServerThatAsksForNone) {
  ConnectAndGreet(WithPassword(m_sbFake.Port(), "hunter2"));
  for (const auto& message : m_sbFake.Received()) EXPECT_EQ(message.find("Authenticate"), std::string::npos);
  EXPECT_EQ(ClientLogs(), (Lines{"Connected with StreamerBot ✅\n", "Subscribed to SB events ✅\n",
                                 "Got 3 SB Actions ✅ (1 Disabled)\n"}));
}

TEST_F(AuthTest, ChatMessagesGoOutOnlyOnAnAuthenticatedConnection) {
  Connect("hunter2");
  EXPECT_EQ(m_tpFake.NextLine(), kConnected);
  NextAuthenticate();
  EXPECT_EQ(m_authFake.NextMessage(), kSubscribe);
  EXPECT_EQ(m_authFake.NextMessage(), kGetActions);
  ASSERT_TRUE(m_log.WaitFor("Got 3 SB Actions ✅ (1 Disabled)\n"));

  m_client->SendChatMessage("twitch", false, "Hi \"chat\"");
  const auto message = m_authFake.NextMessage();
  ASSERT_TRUE(message);
  const std::string id(boost::json::parse(*message).at("id").as_string());
  EXPECT_EQ(*message, R"({"request":"SendMessage","id":")" + id +
                          R"(","platform":"twitch","bot":false,"internal":false,"message":"Hi \"chat\""})"
                          "\n");
  // A refusal is logged as a refused DoAction is.
  ASSERT_TRUE(m_authFake.SendText(R"({"status":"error","id":")" + id + R"(","error":"Not connected to Twitch"})"));
  EXPECT_TRUE(m_log.WaitFor("StreamerBot refused request " + id + ": Not connected to Twitch\n"));
}

TEST_F(AuthTest, ChatMessagesOnAConnectionWithoutAPasswordAreLoggedNotSent) {
  // A server without authentication: the connection never authenticates.
  peers::StreamerBot open;
  PairTouchPortal(sbtest::SettingsFor(open.Port()));
  BuildClient();
  m_client->Connect();
  EXPECT_EQ(open.NextMessage(), kSubscribe);
  EXPECT_EQ(open.NextMessage(), kGetActions);
  const std::size_t received = open.Received().size();
  m_client->SendChatMessage("kick", true, "hi");
  const std::string line =
      "Failed to send a chat message: StreamerBot takes chat messages only on an authenticated connection: turn on "
      "authentication in its WebSocket Server and set the same \"Password\" setting\n";
  EXPECT_EQ(m_log.Count(line), 1u);
  LinesUntilSyncOn(open);
  EXPECT_EQ(open.Received().size(), received);
  m_client->Stop();
}

}  // namespace
