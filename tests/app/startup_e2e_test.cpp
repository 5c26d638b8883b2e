// The built plugin against a fake Touch Portal on 127.0.0.1:12136: pairing, settings, the ends
// of the process and their exit statuses.
#include <gtest/gtest.h>

#include <memory>

#include "peers/touch_portal.hpp"
#include "peers/process.hpp"
#include "support/unread_pipe.hpp"

namespace {

using namespace std::chrono_literals;

// Settings that point Streamer.bot at a port where nothing listens, so start-up keeps trying.
const std::string kUnreachableSb =
    R"x([{"Address":"127.0.0.1"},{"Websocket Port":"1"},{"Websocket Endpoint":"/"},{"Reconnect Delay (seconds)":"1"},{"Hide disabled actions":"false"},{"Password":"hunter2"}])x";

TEST(StartupE2ETest, PairsAndEndsWithZeroOnClosePlugin) {
  peers::TouchPortal tp(12136);
  peers::PluginProcess plugin({"-l"});
  ASSERT_TRUE(tp.WaitForClient(30s));
  EXPECT_EQ(tp.NextLine(30s), R"({"type":"pair","id":"Brindle_StreamerBot"})");
  tp.SendLine(R"({"type":"info","status":"paired","pluginVersion":4,"settings":)" + kUnreachableSb + "}");
  ASSERT_TRUE(plugin.WaitForStderr("Paired with Touch Portal ✅\n", 30s)) << plugin.Stderr();
  EXPECT_TRUE(plugin.WaitForStderr("Couldn't connect to StreamerBot, trying again in 1 seconds...\n", 40s))
      << plugin.Stderr();
  tp.SendLine(R"({"type":"broadcast","event":"pageChange","deviceName":"Phone","deviceId":"d1"})");
  EXPECT_TRUE(plugin.WaitForStderr("Phone [d1]: pageChange\n", 30s));
  tp.SendLine(R"({"type":"closePlugin","pluginId":"Brindle_StreamerBot"})");
  EXPECT_EQ(plugin.Wait(30s), 0);
  const std::string err = plugin.Stderr();
  EXPECT_NE(err.find("Touch Portal requested to close the plugin\n"), std::string::npos);
  EXPECT_NE(err.find("Settings:  map[Address:127.0.0.1 Hide disabled actions:false Password:******** "
                     "Reconnect Delay (seconds):1 Websocket Endpoint:/ Websocket Port:1]\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos);
  EXPECT_EQ(plugin.Stdout(), "");
}

TEST(StartupE2ETest, EndsWithOneWhenTouchPortalCloses) {
  struct Case {
    const char* name;
    bool pair;
  } cases[] = {{"before pairing", false}, {"while Streamer.bot is unreachable", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers::TouchPortal tp(12136);
    peers::PluginProcess plugin;
    ASSERT_TRUE(tp.WaitForClient(30s));
    if (c.pair) {
      ASSERT_TRUE(tp.Pair(kUnreachableSb));
      ASSERT_TRUE(plugin.WaitForStderr("Couldn't connect to StreamerBot", 40s)) << plugin.Stderr();
    }
    tp.CloseClient();
    EXPECT_EQ(plugin.Wait(30s), 1);
    EXPECT_NE(plugin.Stderr().find("Connection closed: "), std::string::npos) << plugin.Stderr();
  }
}

TEST(StartupE2ETest, CommandLineAndUnreachableTouchPortal) {
  {
    peers::PluginProcess plugin({"-h"});
    EXPECT_EQ(plugin.Wait(30s), 0);
    EXPECT_NE(plugin.Stderr().find("  -l\tEnable debug logging\n"), std::string::npos);
  }
  {
    peers::PluginProcess plugin({"-l=yes"});
    EXPECT_EQ(plugin.Wait(30s), 2);
    EXPECT_NE(plugin.Stderr().find("invalid boolean value \"yes\" for -l: parse error\n"), std::string::npos);
  }
  {
    peers::PluginProcess plugin;  // nothing listens on 12136
    EXPECT_EQ(plugin.Wait(30s), 1);
    EXPECT_NE(plugin.Stderr().find("Could not connect to Touch Portal at 127.0.0.1:12136: "), std::string::npos)
        << plugin.Stderr();
  }
}

TEST(StartupE2ETest, EndsWhileNobodyReadsStandardError) {
  // With -l each Touch Portal message is echoed to the log: 2 MB of messages, far more than the
  // pipe holds, so that log writes block for good. Neither the reader nor the end of the process
  // waits on them.
  struct Case {
    const char* name;
    bool closePlugin;  // else Touch Portal closes the connection
    int status;
  } cases[] = {{"closePlugin", true, 0}, {"Touch Portal gone", false, 1}};
  const std::string bigEvent(100 * 1024, 'e');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::UnreadPipe stderrPipe(2);
    peers::TouchPortal tp(12136);
    auto plugin = stderrPipe.Start({"-l"});
    ASSERT_TRUE(tp.WaitForClient(30s));
    ASSERT_TRUE(tp.Pair(kUnreachableSb));
    for (int i = 0; i < 20; ++i) {
      tp.SendLine(R"({"type":"broadcast","event":")" + bigEvent + R"(","deviceName":"Phone","deviceId":"d1"})");
    }
    ASSERT_TRUE(stderrPipe.WaitUntilHalfFull(30s));
    if (c.closePlugin) {
      tp.SendLine(R"({"type":"closePlugin","pluginId":"Brindle_StreamerBot"})");
    } else {
      tp.CloseClient();
    }
    EXPECT_EQ(plugin->Wait(30s), c.status);
  }
}

TEST(StartupE2ETest, HandlesMessagesThatArriveWithThePairingReply) {
  // The pairing reply and a broadcast in one write, sent as soon as the plugin connects: the
  // reader may handle the broadcast at once, before the main thread has done anything after
  // Connect. Repeated, since the window is short.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    peers::TouchPortal tp(12136);
    peers::PluginProcess plugin;
    ASSERT_TRUE(tp.WaitForClient(30s));
    tp.SendRaw(R"({"type":"info","status":"paired","pluginVersion":4,"settings":)" + kUnreachableSb + "}\n" +
               R"({"type":"broadcast","event":"pageChange","deviceName":"Phone","deviceId":"d)" + std::to_string(i) +
               "\"}\n");
    EXPECT_TRUE(plugin.WaitForStderr("Phone [d" + std::to_string(i) + "]: pageChange\n", 30s)) << plugin.Stderr();
    tp.SendLine(R"({"type":"closePlugin","pluginId":"Brindle_StreamerBot"})");
    EXPECT_EQ(plugin.Wait(30s), 0);
  }
}

}  // namespace
