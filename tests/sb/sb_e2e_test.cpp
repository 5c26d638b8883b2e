// The built plugin between the fake Touch Portal on 127.0.0.1:12136 and the fake Streamer.bot:
// Streamer.bot events in, the exact Touch Portal state updates out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "peers/framing.hpp"
#include "peers/streamerbot.hpp"
#include "peers/touch_portal.hpp"
#include "peers/process.hpp"
#include "support/stall.hpp"
#include "support/unread_pipe.hpp"

namespace {

using namespace std::chrono_literals;

std::string StateLine(const std::string& id, const std::string& value) {
  return R"({"type":"stateUpdate","id":")" + id + R"(","name":"","value":")" + value + "\"}";
}

// Plugin settings for the fake Streamer.bot at `port`, one second between attempts; "Password"
// only when `password` is not empty.
std::string Settings(unsigned short port, std::string_view hide, std::string_view password = {}) {
  std::string settings = R"([{"Address":"127.0.0.1"},{"Websocket Port":")" + std::to_string(port) +
                         R"x("},{"Websocket Endpoint":"/"},{"Reconnect Delay (seconds)":"1"},)x"
                         R"({"Hide disabled actions":")" +
                         std::string(hide) + R"("})";
  if (!password.empty()) settings += R"(,{"Password":")" + std::string(password) + R"("})";
  return settings + "]";
}

TEST(SbE2ETest, EventsBecomeStateUpdates) {
  peers::StreamerBot streamerBot;
  peers::TouchPortal touchPortal(12136);
  peers::PluginProcess plugin;
  ASSERT_TRUE(touchPortal.WaitForClient(30s));
  ASSERT_TRUE(touchPortal.Pair(Settings(streamerBot.Port(), "true")));

  // Start-up connects, and the greeting subscribes and fills the action list.
  ASSERT_TRUE(streamerBot.WaitForConnections(1, 60s)) << plugin.Stderr();
  EXPECT_EQ(streamerBot.NextMessage(30s)->size(), 387u);
  EXPECT_EQ(streamerBot.NextMessage(30s), R"({"request":"GetActions","id":"getActions"})");
  EXPECT_EQ(touchPortal.NextLine(30s), StateLine("streamerbot_connected", "Connected"));
  EXPECT_EQ(touchPortal.NextLine(30s),
            R"({"type":"choiceUpdate","id":"actionList","name":"","value":["Shout Out","Q\u0026A"]})");
  EXPECT_EQ(touchPortal.NextLine(30s),
            R"({"type":"choiceUpdate","id":"streamerbot_slider_action","name":"","value":["Shout Out","Q\u0026A"]})");
  EXPECT_TRUE(plugin.WaitForStderr("Got 3 SB Actions ✅ (1 Disabled)\n", 30s)) << plugin.Stderr();

  ASSERT_TRUE(streamerBot.SendEvent("Twitch", "HypeTrainStart", R"({"level":4,"percent":12,"contributors":[]})"));
  EXPECT_EQ(touchPortal.NextLine(30s), StateLine("twitch_hypetrain_active", "true"));
  EXPECT_EQ(touchPortal.NextLine(30s), StateLine("twitch_hypetrain_level", "4"));

  ASSERT_TRUE(streamerBot.SendEvent("Streamlabs", "Donation",
                                    R"({"from":"Donor","amount":12.5,"currency":"EUR","message":null})"));
  EXPECT_EQ(touchPortal.NextLine(30s), StateLine("donation_user", "Donor"));
  EXPECT_EQ(touchPortal.NextLine(30s), StateLine("donation_amount", "12.5 EUR"));
  EXPECT_TRUE(plugin.WaitForStderr("Donor donated 12.5 EUR [Streamlabs]\n", 30s));

  ASSERT_TRUE(streamerBot.SendEvent("Twitch", "Raid", R"({"viewers":3})"));
  EXPECT_TRUE(plugin.WaitForStdout(
      R"({"timeStamp":"2024-03-09T21:32:04.4588947-05:00","event":{"source":"Twitch","type":"Raid"},"data":{"viewers":3}})"
      "\n",
      30s))
      << plugin.Stdout();

  // A lost Streamer.bot connection is reported and reopened.
  streamerBot.Drop();
  EXPECT_EQ(touchPortal.NextLine(30s), StateLine("streamerbot_connected", "Disconnected"));
  EXPECT_EQ(touchPortal.NextLine(30s), StateLine("streamerbot_connected", "Connected"));
  EXPECT_TRUE(plugin.WaitForStderr("Lost connection to StreamerBot, trying again in 1 seconds...\n", 30s));

  touchPortal.SendLine(R"({"type":"closePlugin","pluginId":"Brindle_StreamerBot"})");
  EXPECT_EQ(plugin.Wait(30s), 0);
}

TEST(SbE2ETest, AuthenticatesWithoutEverShowingThePassword) {
  peers::StreamerBot::Options options;
  options.password = "s3cr3t-Pa55";
  options.enforceAuthentication = true;
  peers::StreamerBot streamerBot(options);
  peers::TouchPortal touchPortal(12136);
  peers::PluginProcess plugin({"-l"});
  ASSERT_TRUE(touchPortal.WaitForClient(30s));

  // A wrong password is refused, and nothing more is asked on that connection.
  ASSERT_TRUE(touchPortal.Pair(Settings(streamerBot.Port(), "false", "wr0ng-Pa55")));
  ASSERT_TRUE(plugin.WaitForStderr("Authentication with StreamerBot failed ❌", 60s)) << plugin.Stderr();
  EXPECT_EQ(streamerBot.Received().size(), 1u);
  // The connection state never claims a connection that refuses every request.
  EXPECT_EQ(touchPortal.NextLine(30s), StateLine("streamerbot_connected", "Disconnected"));

  // The right one, sent as a settings change, reconnects and authenticates.
  touchPortal.SendLine(R"({"type":"settings","values":)" + Settings(streamerBot.Port(), "false", "s3cr3t-Pa55") + "}");
  ASSERT_TRUE(plugin.WaitForStderr("Authenticated with StreamerBot ✅\n", 30s)) << plugin.Stderr();
  EXPECT_TRUE(plugin.WaitForStderr("Got 3 SB Actions ✅ (1 Disabled)\n", 30s)) << plugin.Stderr();
  EXPECT_EQ(touchPortal.NextLine(30s), StateLine("streamerbot_connected", "Disconnected"));  // the old one
  EXPECT_EQ(touchPortal.NextLine(30s), StateLine("streamerbot_connected", "Connected"));

  // A request Streamer.bot refuses is said so, with its reason.
  ASSERT_TRUE(streamerBot.SendText(
      R"({"status":"error","id":"0d7c3d2e-5a1b-4c2d-9e8f-7a6b5c4d3e2f","error":"Action not found"})"));
  EXPECT_TRUE(
      plugin.WaitForStderr("StreamerBot refused request 0d7c3d2e-5a1b-4c2d-9e8f-7a6b5c4d3e2f: Action not found\n", 30s))
      << plugin.Stderr();

  touchPortal.SendLine(R"({"type":"closePlugin","pluginId":"Brindle_StreamerBot"})");
  EXPECT_EQ(plugin.Wait(30s), 0);
  const std::string err = plugin.Stderr();
  // The debug lines echo both messages, masked.
  EXPECT_NE(err.find("Password:********"), std::string::npos) << err;
  EXPECT_NE(err.find(R"(TP: {"type":"settings","values":)"), std::string::npos) << err;
  EXPECT_NE(err.find(R"({"Password":"********"})"), std::string::npos) << err;
  for (const char* secret : {"s3cr3t-Pa55", "wr0ng-Pa55"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
    EXPECT_EQ(plugin.Stdout().find(secret), std::string::npos) << secret;
  }
}

// The request bytes with the fresh request id replaced by "<id>", after checking that it is a
// lower-case version-4 UUID.
std::string WithoutRequestId(std::string message, std::set<std::string>& seen) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::smatch match;
  if (!std::regex_search(message, match, uuid)) {
    ADD_FAILURE() << "no request id in " << message;
    return message;
  }
  EXPECT_TRUE(seen.insert(match.str()).second) << "request id used twice: " << match.str();
  return match.prefix().str() + "<id>" + match.suffix().str();
}

TEST(SbE2ETest, EveryButtonSendsItsRequest) {
  peers::StreamerBot streamerBot;
  streamerBot.Stop();  // not there yet
  peers::TouchPortal touchPortal(12136);
  peers::PluginProcess plugin;
  ASSERT_TRUE(touchPortal.WaitForClient(30s));
  ASSERT_TRUE(touchPortal.Pair(Settings(streamerBot.Port(), "false")));
  const auto press = [&](const std::string& actionId, const std::string& data) {
    touchPortal.SendLine(R"({"type":"action","pluginId":"Brindle_StreamerBot","actionId":")" + actionId +
                         R"(","data":)" + data + "}");
  };

  // A press before Streamer.bot is reachable is reported, not queued.
  ASSERT_TRUE(plugin.WaitForStderr("Couldn't connect to StreamerBot", 60s)) << plugin.Stderr();
  press("streamerbot_name", R"([{"id":"streamerbot_name_action","value":"Shout Out"}])");
  EXPECT_TRUE(plugin.WaitForStderr("Failed to trigger action: not connected to StreamerBot\n", 30s)) << plugin.Stderr();

  streamerBot.Start();
  ASSERT_TRUE(plugin.WaitForStderr("Got 3 SB Actions ✅ (1 Disabled)\n", 60s)) << plugin.Stderr();
  ASSERT_TRUE(streamerBot.NextMessage(30s).has_value());  // Subscribe
  ASSERT_TRUE(streamerBot.NextMessage(30s).has_value());  // GetActions

  struct Case {
    const char* actionId;
    const char* data;
    const char* request;
  } cases[] = {
      {"streamerbot_id", R"([{"id":"streamerbot_id_action","value":"9f5d"}])",
       R"({"request":"DoAction","action":{"name":"","id":"9f5d"},"args":null,"id":"<id>"})"},
      {"streamerbot_id_ad", R"([{"id":"a","value":"9f5d"},{"id":"b","value":"user=Ann, bits=5"}])",
       R"({"request":"DoAction","action":{"name":"","id":"9f5d"},"args":{"bits":"5","user":"Ann"},"id":"<id>"})"},
      {"streamerbot_name", R"([{"id":"a","value":"Shout Out"}])",
       R"({"request":"DoAction","action":{"name":"Shout Out","id":""},"args":null,"id":"<id>"})"},
      {"streamerbot_name_ad", R"([{"id":"a","value":"Shout Out"},{"id":"b","value":"no equals sign"}])",
       R"({"request":"DoAction","action":{"name":"Shout Out","id":""},"args":null,"id":"<id>"})"},
      {"streamerbot_list", R"([{"id":"a","value":"Q&A"}])",
       R"({"request":"DoAction","action":{"name":"Q\u0026A","id":""},"args":null,"id":"<id>"})"},
      {"streamerbot_list_ad", R"([{"id":"a","value":"Q&A"},{"id":"b","value":"topic=<b>"}])",
       R"({"request":"DoAction","action":{"name":"Q\u0026A","id":""},"args":{"topic":"\u003cb\u003e"},"id":"<id>"})"},
      {"streamerbot_clearCredits", "[]", R"({"id":"<id>","request":"ClearCredits"})"},
      {"streamerbot_testCredits", "[]", R"({"id":"<id>","request":"TestCredits"})"},
      {"streamerbot_codeTrigger",
       R"([{"id":"streamerbot_codeTrigger_name","value":"poll_vote_removed"},)"
       R"({"id":"streamerbot_codeTrigger_args","value":"user=Ann, votes=2"}])",
       R"({"request":"ExecuteCodeTrigger","id":"<id>","triggerName":"poll_vote_removed",)"
       R"("args":{"user":"Ann","votes":"2"}})"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actionId);
    press(c.actionId, c.data);
    const auto message = streamerBot.NextMessage(30s);
    ASSERT_TRUE(message.has_value()) << plugin.Stderr();
    EXPECT_EQ(WithoutRequestId(*message, ids), std::string(c.request) + "\n");
  }

  touchPortal.SendLine(R"({"type":"closePlugin","pluginId":"Brindle_StreamerBot"})");
  EXPECT_EQ(plugin.Wait(30s), 0);
}

// closePlugin right behind a button press ends the process at once, whichever peer has stopped
// reading (Touch Portal ends a plugin half a second after closePlugin).
TEST(SbE2ETest, ClosePluginRightAfterAPressEndsTheProcessWhicheverPeerStoppedReading) {
  struct Case {
    const char* name;
    bool streamerBotStalls;
  } cases[] = {{"Streamer.bot stops reading", true}, {"Touch Portal stops reading", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers::StreamerBot streamerBot;
    peers::TouchPortal touchPortal(12136);
    peers::PluginProcess plugin;
    ASSERT_TRUE(touchPortal.WaitForClient(30s));
    ASSERT_TRUE(touchPortal.Pair(Settings(streamerBot.Port(), "false")));
    ASSERT_TRUE(plugin.WaitForStderr("Got 3 SB Actions ✅ (1 Disabled)\n", 60s)) << plugin.Stderr();
    const auto press = [&](const std::string& args) {
      return touchPortal.SendLine(
          R"({"type":"action","pluginId":"Brindle_StreamerBot","actionId":"streamerbot_name_ad","data":)"
          R"([{"id":"a","value":"Shout Out"},{"id":"b","value":")" +
          args + R"("}]})");
    };
    std::chrono::milliseconds bound = 5s;
    if (c.streamerBotStalls) {
      streamerBot.SetReading(false);
      // The first is taken; the second cannot be written whole.
      const std::string big = "big=" + std::string(12 * 1024 * 1024, 'b');
      ASSERT_TRUE(press(big));
      ASSERT_TRUE(press(big));
      // Both are being handled (however long 24 MB take to read and encode): the second one
      // is what closePlugin comes behind.
      const auto triggered = [](const std::string& line) {
        return line.find(R"(Triggered "Shout Out")") != std::string::npos;
      };
      ASSERT_TRUE(plugin.WaitForLine(peers::Output::Stderr, triggered, 120s));
      const auto first = std::chrono::steady_clock::now();
      ASSERT_TRUE(plugin.WaitForLine(peers::Output::Stderr, triggered, 120s));
      // Reading and encoding 12 MB takes a fraction of a second, but far longer under a
      // sanitizer: the bound grows with the time one press took to handle, never with a wait
      // for Streamer.bot (which held the process for ten seconds).
      bound = std::max<std::chrono::milliseconds>(
          bound, 2 * std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first));
    } else {
      touchPortal.SetReading(false);
      std::string rest;
      ASSERT_TRUE(testing_support::FillUntilStuck(streamerBot, rest));
      ASSERT_TRUE(press("n=1"));
    }
    ASSERT_TRUE(touchPortal.SendLine(R"({"type":"closePlugin","pluginId":"Brindle_StreamerBot"})"));
    EXPECT_EQ(plugin.Wait(bound), 0) << plugin.Stderr().substr(0, 2000);
    EXPECT_EQ(plugin.Stderr().find("Failed to trigger action"), std::string::npos);
    plugin.Kill();
    touchPortal.SetReading(true);
  }
}

// The plugin started with one of its output streams in `pipe`, paired and connected to
// `streamerBot`.
std::unique_ptr<peers::Process> StartWithPipe(testing_support::UnreadPipe& pipe, peers::TouchPortal& touchPortal,
                                              peers::StreamerBot& streamerBot) {
  auto plugin = pipe.Start({});
  EXPECT_TRUE(touchPortal.WaitForClient(30s));
  EXPECT_TRUE(touchPortal.Pair(Settings(streamerBot.Port(), "false")));
  EXPECT_TRUE(streamerBot.WaitForConnections(1, 60s));
  EXPECT_TRUE(streamerBot.WaitSubscribed(30s));
  EXPECT_EQ(touchPortal.NextLine(30s), StateLine("streamerbot_connected", "Connected"));
  // The action list, and the slider's choices from the same list.
  EXPECT_EQ(touchPortal.NextLine(30s),
            R"({"type":"choiceUpdate","id":"actionList","name":"","value":["Shout Out","Old Intro","Q\u0026A"]})");
  EXPECT_EQ(touchPortal.NextLine(30s), R"({"type":"choiceUpdate","id":"streamerbot_slider_action","name":"","value":)"
                                       R"(["Shout Out","Old Intro","Q\u0026A"]})");
  return plugin;
}

TEST(SbE2ETest, KeepsRelayingWhileNobodyReadsStandardOutput) {
  // Events of types nobody subscribed to are echoed to standard output: 6 MB of them, more than
  // the pipe and the bounded queue behind it hold together.
  peers::StreamerBot streamerBot;
  peers::TouchPortal touchPortal(12136);
  testing_support::UnreadPipe stdoutPipe(1);
  auto plugin = StartWithPipe(stdoutPipe, touchPortal, streamerBot);
  constexpr int kEvents = 60;
  const std::string pad(100 * 1024, 'p');
  const auto raid = [&](int n) { return R"({"n":)" + std::to_string(n) + R"(,"pad":")" + pad + "\"}"; };
  for (int n = 0; n < kEvents; ++n) ASSERT_TRUE(streamerBot.SendEvent("Twitch", "Raid", raid(n)));
  ASSERT_TRUE(stdoutPipe.WaitUntilHalfFull(30s));

  // The connection's thread goes on: events behind them become states, and a lost connection is
  // noticed and reopened.
  ASSERT_TRUE(streamerBot.SendEvent("Twitch", "HypeTrainStart", R"({"level":2,"percent":1,"contributors":[]})"));
  EXPECT_EQ(touchPortal.NextLine(30s), StateLine("twitch_hypetrain_active", "true"));
  EXPECT_EQ(touchPortal.NextLine(30s), StateLine("twitch_hypetrain_level", "2"));
  streamerBot.Drop();
  EXPECT_EQ(touchPortal.NextLine(30s), StateLine("streamerbot_connected", "Disconnected"));
  EXPECT_EQ(touchPortal.NextLine(30s), StateLine("streamerbot_connected", "Connected")) << plugin->Stderr();
  ASSERT_TRUE(streamerBot.WaitSubscribed(30s));

  // Once standard output is read, the queue empties and the log counts the lines that had no
  // room; standard output shows whole lines with their exact bytes, in order.
  static const std::regex notice(
      R"((\d+) standard-output lines dropped: standard output did not take them fast enough\n)");
  std::smatch match;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string err;
  while (!std::regex_search(err = plugin->Stderr(), match, notice) && std::chrono::steady_clock::now() < deadline) {
    stdoutPipe.ReadUntil("\n\n", 100ms);
  }
  ASSERT_FALSE(match.empty()) << err;
  const int dropped = std::stoi(match[1].str());
  ASSERT_TRUE(streamerBot.SendEvent("Twitch", "Raid", raid(kEvents)));
  const std::string prefix =
      R"({"timeStamp":"2024-03-09T21:32:04.4588947-05:00","event":{"source":"Twitch","type":"Raid"},"data":)";
  const std::string last = prefix + raid(kEvents) + "}\n";
  const std::string out = stdoutPipe.ReadUntil(last, 30s);
  ASSERT_TRUE(out.size() >= last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0)
      << "the last line did not arrive";
  int kept = 0, previous = -1;
  for (std::size_t pos = 0; pos < out.size();) {
    const std::size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line.substr(0, 200);
    const int n = std::stoi(line.substr(prefix.size() + 5));
    ASSERT_TRUE(line == prefix + raid(n) + "}") << "line " << n << " changed";
    ASSERT_GT(n, previous);
    previous = n;
    ++kept;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(kept + dropped, kEvents + 1);

  touchPortal.SendLine(R"({"type":"closePlugin","pluginId":"Brindle_StreamerBot"})");
  EXPECT_EQ(plugin->Wait(30s), 0);
}

TEST(SbE2ETest, GoesOnWhenTheReaderOfItsOutputGoesAway) {
  // Each case makes the plugin write to the stream whose reader is gone.
  struct Case {
    const char* name;
    int stream;
    const char* message;
  } cases[] = {
      {"standard output", 1, R"({"event":{"source":"Twitch","type":"Raid"},"data":{"viewers":3}})"},
      {"standard error", 2, R"({"status":"error","id":"r1","error":"Action not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers::StreamerBot streamerBot;
    peers::TouchPortal touchPortal(12136);
    testing_support::UnreadPipe pipe(c.stream);
    auto plugin = StartWithPipe(pipe, touchPortal, streamerBot);
    pipe.CloseReader();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(streamerBot.SendText(c.message));
    ASSERT_TRUE(streamerBot.SendEvent("Twitch", "HypeTrainStart", R"({"level":3,"percent":1,"contributors":[]})"));
    EXPECT_EQ(touchPortal.NextLine(30s), StateLine("twitch_hypetrain_active", "true"));
    EXPECT_EQ(touchPortal.NextLine(30s), StateLine("twitch_hypetrain_level", "3"));
    touchPortal.SendLine(R"({"type":"closePlugin","pluginId":"Brindle_StreamerBot"})");
    EXPECT_EQ(plugin->Wait(30s), 0);
  }
}

}  // namespace
