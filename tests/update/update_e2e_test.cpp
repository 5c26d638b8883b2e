// The built plugin, with the local update service's addresses compiled in, against a fake Touch
// Portal on 127.0.0.1:12136 and a real HTTPS server on localhost:18443.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "peers/touch_portal.hpp"
#include "peers/process.hpp"
#include "update/local_https_server.hpp"

namespace {

using namespace std::chrono_literals;
using updatetest::LocalHttpsServer;
using updatetest::Reply;

const std::string kPath = "/api/check_version/touchportal/streamerbot/latest";
const std::string kUrl = "https://localhost:18443" + kPath;
const std::string kDownloadUrl = "https://localhost:18443/downloads/touchportal/streamerbot";
constexpr unsigned short kUpdatePort = 18443;

// Streamer.bot at a port where nothing listens: its first failed attempt shows that start-up went
// on past the update check.
const std::string kUnreachableSb =
    R"j([{"Address":"127.0.0.1"},{"Websocket Port":"1"},{"Websocket Endpoint":"/"},{"Reconnect Delay (seconds)":"1"},{"Hide disabled actions":"false"}])j";
const std::string kStartupWentOn = "Couldn't connect to StreamerBot, trying again in 1 seconds...\n";

// $BRINDLE_UPDATE_PLUGIN_EXE (the Windows build's variant under Wine), else the variant built here.
std::string pluginExe() {
  const char* exe = std::getenv("BRINDLE_UPDATE_PLUGIN_EXE");
  return exe && *exe ? exe : BRINDLE_UPDATE_PLUGIN_EXE;
}

std::string notificationFor(const std::string& version) {
  return R"({"type":"showNotification","notificationId":"update_notification","title":"StreamerBot-Brindle v)" +
         version +
         R"( is available!","msg":"Download the latest version below!","options":[{"id":"Download","title":"Download"}]})";
}

// The service's address starts a chain of `count` redirects through "/redirect/<n>", which
// ends in `final`.
std::function<Reply(const std::string&)> redirects(int count, Reply final) {
  return [count, final](const std::string& target) {
    const int left = target == kPath ? count : std::stoi(target.substr(target.rfind('/') + 1));
    if (left == 0) return final;
    return Reply::Redirect("/redirect/" + std::to_string(left - 1));
  };
}

struct Case {
  const char* name;
  std::int64_t installed;
  std::function<Reply(const std::string&)> reply;
  std::string logLine;  // after the time stamp
  bool notifies;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Reply kNewer = Reply::Json(R"({"version":"4.1.0","version_tp":5})");

class UpdateE2ETest : public ::testing::TestWithParam<Case> {};

TEST_P(UpdateE2ETest, ChecksOnceAfterPairingThenGoesOn) {
  const Case& c = GetParam();
  // The fake opener records its arguments. The Windows program under Wine gets there too: its
  // "rundll32 url.dll,FileProtocolHandler" hands the page to winebrowser, which runs xdg-open
  // from the Linux PATH.
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("update-e2e-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/record.tmp\"\n"
                                     "mv \"$(dirname \"$0\")/record.tmp\" \"$(dirname \"$0\")/record\"\n";
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");

  LocalHttpsServer server(c.reply, kUpdatePort);
  peers::TouchPortal tp(12136);
  peers::PluginProcess plugin({}, {{"PATH", dir.string() + ":" + (path ? path : "/usr/bin:/bin")}}, pluginExe());
  ASSERT_TRUE(tp.WaitForClient(30s)) << plugin.Stderr();
  ASSERT_TRUE(tp.Pair(kUnreachableSb, c.installed));

  ASSERT_TRUE(plugin.WaitForStderr(kStartupWentOn, 60s)) << plugin.Stderr();
  const std::string err = plugin.Stderr();
  const auto checking = err.find(" Checking for updates...\n");
  const auto outcome = err.find(" " + c.logLine);
  ASSERT_NE(checking, std::string::npos) << err;
  ASSERT_NE(outcome, std::string::npos) << err;
  EXPECT_LT(checking, outcome);
  EXPECT_LT(outcome, err.find(kStartupWentOn));
  std::size_t checks = 0;
  for (const auto& request : server.Requests()) checks += request.rfind("GET " + kPath + " HTTP/1.1\r\n", 0) == 0;
  EXPECT_EQ(checks, 1u);

  if (c.notifies) {
    // A click on "Download" starts the opener with exactly the download page.
    tp.SendLine(R"({"type":"notificationOptionClicked","notificationId":"update_notification","optionId":"Download"})");
    for (int i = 0; i < 3000 && !std::filesystem::exists(dir / "record"); ++i) std::this_thread::sleep_for(10ms);
    std::stringstream record;
    record << std::ifstream(dir / "record").rdbuf();
    EXPECT_EQ(record.str(), kDownloadUrl + "\n");
  }

  tp.SendLine(R"({"type":"closePlugin","pluginId":"Brindle_StreamerBot"})");
  EXPECT_EQ(plugin.Wait(30s), 0);
  ASSERT_TRUE(tp.WaitForDisconnect(30s));
  std::vector<std::string> notifications;
  for (const auto& line : tp.Lines()) {
    if (line.find("showNotification") != std::string::npos) notifications.push_back(line);
  }
  EXPECT_EQ(notifications,
            c.notifies ? std::vector<std::string>{notificationFor("4.1.0")} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Replies, UpdateE2ETest,
    ::testing::Values(
        Case{"Newer", 4, [](const std::string&) { return kNewer; }, "New Version Available: v4.1.0\n", true},
        Case{"Equal", 5, [](const std::string&) { return kNewer; }, "You're up to date ✅\n", false},
        Case{"Older", 6, [](const std::string&) { return kNewer; },
             "How did you get this version of the plugin?! ⚠️\n", false},
        Case{"NotFound", 4, [](const std::string&) { return Reply::Status(404); },
             "\rThere was an error checking for updates: Code 404\n", false},
        Case{"InvalidJson", 4, [](const std::string&) { return Reply::Json("{\"version_tp\":"); },
             "How did you get this version of the plugin?! ⚠️\n", false},
        Case{"SixteenRedirects", 4, redirects(16, kNewer), "New Version Available: v4.1.0\n", true},
        Case{"SeventeenRedirects", 4, redirects(17, kNewer),
             "\rThere was an error checking for updates: Get \"" + kUrl + "\": stopped after 16 redirects\n", false},
        Case{"NeverAnswers", 4, [](const std::string&) { return Reply::Silent(); },
             "\rThere was an error checking for updates: Get \"" + kUrl + "\": no complete reply within 10 seconds\n",
             false}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
