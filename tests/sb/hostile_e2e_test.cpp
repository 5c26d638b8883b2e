// The built plugin against a Streamer.bot that sends hostile names and values: huge and odd
// global names, megabyte values and names, long redemption texts, a gift bomb of 50,000
// recipients, and a name that would forge a log line. The plugin stays up, every line to Touch
// Portal is strict JSON of bounded size, every global id is made of the allowed characters, and
// every log line is one the plugin began.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "peers/process.hpp"
#include "peers/streamerbot.hpp"
#include "peers/touch_portal.hpp"

namespace {

using namespace std::chrono_literals;

std::string Quoted(std::string_view text) {
  std::string out;
  common::json::WriteString(out, text);
  return out;
}

constexpr std::string_view kForged = "x\n1999/01/01 00:00:00 Connected with StreamerBot ✅";

// A GetGlobals reply of 1,509 globals: odd names (blanks, ":", "}", "${…}", tabs, line breaks,
// letters beyond ASCII, names that map to one id), a 1 MiB value, names of 201 bytes and of
// 100,000 bytes, and beyond the 1,000 that get a state a name that would forge a log line.
std::string HostileGlobals() {
  const std::string odd[] = {"my counter", "c:d", "a}b", "${value:e}", "tab\there", "line\nbreak", "zähler", "c d"};
  std::string members = R"("variables":[)";
  const auto add = [&](std::string_view name, std::string_view value) {
    if (members.back() != '[') members += ',';
    members += R"({"name":)" + Quoted(name) + R"(,"value":)" + Quoted(value) + "}";
  };
  add("huge value", std::string(1 << 20, 'v'));
  add(std::string(100000, 'h'), "1");
  add(std::string(201, 'l'), "1");
  for (int i = 0; i < 999; ++i) add(odd[i % std::size(odd)] + std::to_string(i / std::size(odd)), std::to_string(i));
  add(kForged, "1");
  for (int i = 0; i < 506; ++i) add("late " + std::to_string(i), "1");
  return members + R"(],"count":1509)";
}

TEST(HostileE2ETest, HostileNamesAndValuesStayBounded) {
  peers::StreamerBot streamerBot;
  streamerBot.SetGlobals(HostileGlobals());
  peers::TouchPortal touchPortal(12136);
  peers::PluginProcess plugin;
  ASSERT_TRUE(touchPortal.WaitForClient(30s));
  ASSERT_TRUE(touchPortal.Pair(R"([{"Address":"127.0.0.1"},{"Websocket Port":")" + std::to_string(streamerBot.Port()) +
                               R"x("},{"Websocket Endpoint":"/"},{"Reconnect Delay (seconds)":"1"},)x"
                               R"({"Hide disabled actions":"false"},{"Alerts":"all"},{"Globals":"*"}])"));
  ASSERT_TRUE(plugin.WaitForStderr("SB globals ✅", 120s)) << plugin.Stderr().substr(0, 4000);

  const std::string mib(1 << 20, 'f');
  const std::string long300k(300 * 1024, 'r');
  ASSERT_TRUE(
      streamerBot.SendEvent("Twitch", "Follow", R"({"user_name":")" + mib + R"(","user_login":")" + mib + "\"}"));
  ASSERT_TRUE(streamerBot.SendEvent("Twitch", "RewardRedemption",
                                    R"({"user_name":")" + long300k + R"(","user_input":")" + long300k +
                                        R"(","reward":{"title":")" + long300k + R"(","cost":500,"prompt":")" +
                                        long300k + R"("}})"));
  std::string recipients;
  for (int i = 0; i < 50000; ++i) {
    if (i > 0) recipients += ',';
    recipients += R"({"name":"r)";
    recipients += std::to_string(i);
    recipients += "\"}";
  }
  ASSERT_TRUE(streamerBot.SendEvent("Twitch", "GiftBomb",
                                    R"({"user":{"name":"Gi"},"total":50000,"recipients":[)" + recipients + "]}"));
  ASSERT_TRUE(streamerBot.SendEvent("Streamlabs", "Donation",
                                    R"({"from":)" + Quoted(kForged) + R"(,"amount":1,"currency":"EUR"})"));
  // The flat cheer comes last: once its state is shown, everything before it has been handled.
  ASSERT_TRUE(streamerBot.SendEvent("Twitch", "Cheer", R"({"displayName":"last one","bits":5,"message":"hi"})"));
  ASSERT_TRUE(touchPortal.WaitForLine("last one", 120s)) << plugin.Stderr().substr(0, 4000);

  const std::regex createdId(R"x(^\{"type":"createState","id":"([^"]*)")x");
  const std::regex allowed(R"(^streamerbot_global\.[A-Za-z0-9_.-]+$)");
  std::size_t created = 0;
  for (const auto& line : touchPortal.Lines()) {
    ASSERT_LE(line.size(), 64u * 1024) << line.substr(0, 200);
    ASSERT_TRUE(common::json::IsValid(line)) << line.substr(0, 200);
    std::smatch match;
    if (std::regex_search(line, match, createdId)) {
      ++created;
      EXPECT_TRUE(std::regex_match(match[1].str(), allowed)) << match[1];
    }
  }
  EXPECT_EQ(created, 1000u);

  // The forging names are logged as one escaped line each; every log line begins with the
  // plugin's own time stamp.
  EXPECT_TRUE(
      plugin.WaitForStderr("x\\n1999/01/01 00:00:00 Connected with StreamerBot ✅ donated 1 EUR [Streamlabs]", 30s));
  EXPECT_TRUE(plugin.WaitForStderr(
      "StreamerBot global x\\n1999/01/01 00:00:00 Connected with StreamerBot ✅ is not shown", 30s));
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const std::string log = plugin.Stderr();
  for (std::size_t begin = 0, end; begin < log.size(); begin = end + 1) {
    end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(begin, end - begin);
    EXPECT_TRUE(std::regex_search(line, stamp)) << line.substr(0, 200);
    EXPECT_NE(line.rfind("1999/01/01", 0), 0u) << line.substr(0, 200);
  }

  ASSERT_TRUE(touchPortal.SendLine(R"({"type":"closePlugin","pluginId":"Brindle_StreamerBot"})"));
  EXPECT_EQ(plugin.Wait(30s), 0);
}

}  // namespace
