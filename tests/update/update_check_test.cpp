// checkVersion against a real HTTPS server, with a Touch Portal client paired with a fake Touch
// Portal; notifHandler with clicks that come through that client.
#include "main/update_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "main/ids.hpp"
#include "common/signal.hpp"
#include "peers/touch_portal.hpp"
#include "main/build_config.hpp"
#include "support/log_capture.hpp"
#include "update/local_https_server.hpp"

namespace {

using namespace std::chrono_literals;
using updatetest::LocalHttpsServer;
using updatetest::Reply;

const std::string kPath = "/api/check_version/touchportal/streamerbot/latest";

std::string notificationFor(const std::string& version) {
  return R"({"type":"showNotification","notificationId":"update_notification","title":"StreamerBot-Brindle v)" +
         version +
         R"( is available!","msg":"Download the latest version below!","options":[{"id":"Download","title":"Download"}]})";
}

// A Touch Portal client paired with a fake Touch Portal, with notifHandler registered.
class PairedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::Connected().Reset();
    common::Done().Reset();
  }
  void TearDown() override {
    if (m_client) m_client->Close();
  }

  void Pair(std::int64_t installedVersion) {
    m_client = tp::NewClient(std::string(ids::kPluginId), false);
    m_client->Port = std::to_string(m_tp.Port());
    m_client->OnNotificationClicked(app::notifHandler);
    ASSERT_TRUE(m_client->Connect().ok());
    ASSERT_TRUE(m_tp.Pair("[]", installedVersion));
    ASSERT_TRUE(common::Connected().WaitFor(10s));
    m_logFrom = m_log.Lines().size();
  }

  // Log lines since pairing.
  std::vector<std::string> LogSincePairing() const {
    auto lines = m_log.Lines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(m_logFrom), lines.end()};
  }

  // Every notification the client has written so far: a state update written after them marks
  // the end.
  std::vector<std::string> Notifications() {
    m_client->UpdateState("sync", "now");
    EXPECT_TRUE(m_tp.WaitForLine(R"("id":"sync")"));
    std::vector<std::string> out;
    for (auto& line : m_tp.Lines()) {
      if (line.find("showNotification") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  testing_support::LogCapture m_log;
  peers::TouchPortal m_tp;
  std::unique_ptr<tp::TPClient> m_client;
  std::size_t m_logFrom = 0;
};

struct VersionCase {
  const char* name;
  std::int64_t installed;
  Reply reply;
  std::string logLine;  // the line after "Checking for updates..."
  std::vector<std::string> notifications;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class CheckVersionTest : public PairedClientTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(CheckVersionTest, ComparesVersionNumbersAndNotifiesOnlyOfNewerOnes) {
  const VersionCase& c = GetParam();
  LocalHttpsServer server([&](const std::string&) { return c.reply; });
  Pair(c.installed);

  app::checkVersion(*m_client, app::UpdateCheckConfig{server.Url(kPath), updatetest::CaFile()});

  EXPECT_EQ(LogSincePairing(), (std::vector<std::string>{"Checking for updates...\n", c.logLine}));
  EXPECT_EQ(Notifications(), c.notifications);
  EXPECT_EQ(server.Requests().size(), 1u);
}

const std::string kNewer = "New Version Available: v4.1.0\n";
const std::string kUpToDate = "You're up to date ✅\n";
const std::string kOlder = "How did you get this version of the plugin?! ⚠️\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, CheckVersionTest,
    ::testing::Values(
        VersionCase{"Newer",
                    4,
                    Reply::Json(R"({"version":"4.1.0","version_tp":5,"changelog":["x"]})"),
                    kNewer,
                    {notificationFor("4.1.0")}},
        VersionCase{"Equal", 5, Reply::Json(R"({"version":"9.9.9","version_tp":5})"), kUpToDate, {}},
        VersionCase{"Older", 6, Reply::Json(R"({"version":"4.1.0","version_tp":5})"), kOlder, {}},
        // Only the integer decides: what does not decode as one counts as 0.
        VersionCase{"NumberAsText", 4, Reply::Json(R"({"version":"4.1.0","version_tp":"5"})"), kOlder, {}},
        VersionCase{"NumberWithFraction", 4, Reply::Json(R"({"version":"4.1.0","version_tp":5.0})"), kOlder, {}},
        VersionCase{"InvalidJsonAboveZero", 4, Reply::Json(R"({"version":"4.1.0","version_tp":5)"), kOlder, {}},
        VersionCase{"InvalidJsonAtZero", 0, Reply::Json("<html>"), kUpToDate, {}},
        VersionCase{
            "InvalidJsonBelowZero", -1, Reply::Json("<html>"), "New Version Available: v\n", {notificationFor("")}},
        // Any status but 200 ends the check before the body is read.
        VersionCase{"NotFound",
                    4,
                    Reply::Status(404, R"({"version":"4.1.0","version_tp":5})"),
                    "\rThere was an error checking for updates: Code 404\n",
                    {}},
        VersionCase{"Created",
                    4,
                    Reply::Status(201, R"({"version":"4.1.0","version_tp":5})"),
                    "\rThere was an error checking for updates: Code 201\n",
                    {}}),
    [](const auto& param) { return std::string(param.param.name); });

using CheckVersionFailureTest = PairedClientTest;

TEST_F(CheckVersionFailureTest, ServerThatNeverAnswersEndsTheCheckAfterTenSeconds) {
  LocalHttpsServer server([](const std::string&) { return Reply::Silent(); });
  Pair(4);

  app::checkVersion(*m_client, app::UpdateCheckConfig{server.Url(kPath), updatetest::CaFile()});

  EXPECT_EQ(LogSincePairing(),
            (std::vector<std::string>{"Checking for updates...\n", "\rThere was an error checking for updates: Get \"" +
                                                                       server.Url(kPath) +
                                                                       "\": no complete reply within 10 seconds\n"}));
  EXPECT_TRUE(Notifications().empty());
}

TEST_F(CheckVersionFailureTest, BodyLongerThanSixteenKibibytesIsAnError) {
  // A valid reply that announces a newer version, padded past the bound: it is not read at all.
  const std::string body = R"({"version":"4.1.0","version_tp":5,"changelog":[")" + std::string(16 * 1024, 'x') + "\"]}";
  LocalHttpsServer server([&](const std::string&) { return Reply::Json(body); });
  Pair(4);

  app::checkVersion(*m_client, app::UpdateCheckConfig{server.Url(kPath), updatetest::CaFile()});

  EXPECT_EQ(LogSincePairing(),
            (std::vector<std::string>{"Checking for updates...\n", "\rThere was an error checking for updates: Get \"" +
                                                                       server.Url(kPath) +
                                                                       "\": reply body longer than 16384 bytes\n"}));
  EXPECT_TRUE(Notifications().empty());
}

// PATH for the length of a test.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) : m_old(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", m_old.c_str(), 1); }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string m_old;
};

std::filesystem::path freshDir(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / (name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string click(const std::string& notificationId, const std::string& optionId) {
  return R"({"type":"notificationOptionClicked","notificationId":")" + notificationId + R"(","optionId":")" + optionId +
         R"("})";
}

using NotifHandlerTest = PairedClientTest;

TEST_F(NotifHandlerTest, OnlyDownloadOfTheUpdateNotificationOpensThePage) {
  // No opener on PATH: a click that tries to open the page logs at once, on the reader thread,
  // so the clicks before the last one provably did nothing.
  ScopedPath path(freshDir("no-opener").string());
  Pair(4);

  m_tp.SendLine(click("update_notification", "download"));
  m_tp.SendLine(click("update_notification", "Download "));
  m_tp.SendLine(click("Update_notification", "Download"));
  m_tp.SendLine(click("other_notification", "Download"));
  m_tp.SendLine(click("update_notification", "Download"));
  ASSERT_TRUE(m_log.WaitFor("Error opening browser"));

  EXPECT_EQ(LogSincePairing(),
            std::vector<std::string>{"Error opening browser: cannot start \"xdg-open\": No such file or directory\n"});
}

TEST_F(NotifHandlerTest, DownloadStartsTheOpenerWithThePageAndReapsIt) {
  // The fake opener writes its arguments, how many sockets it holds and its process id.
  const auto dir = freshDir("fake-opener");
  const auto opener = dir / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\n"
                           "dir=$(dirname \"$0\")\n"
                           "{\n"
                           "  printf '%s\\n' \"$#\" \"$@\"\n"
                           "  ls -l /proc/$$/fd | grep -c socket:\n"
                           "  echo $$\n"
                           "} > \"$dir/record.tmp\"\n"
                           "mv \"$dir/record.tmp\" \"$dir/record\"\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  ScopedPath path(dir.string() + ":/usr/bin:/bin");
  Pair(4);

  m_tp.SendLine(click("update_notification", "Download"));

  const auto record = dir / "record";
  for (int i = 0; i < 1000 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(record));
  std::stringstream text;
  text << std::ifstream(record).rdbuf();
  std::string pid;
  const std::string expected = "1\n" + std::string(app::kDownloadUrl) + "\n0\n";
  ASSERT_EQ(text.str().substr(0, expected.size()), expected);
  pid = text.str().substr(expected.size());
  pid.pop_back();

  // Once it has ended it is reaped: no zombie is left behind.
  const auto proc = std::filesystem::path("/proc") / pid;
  for (int i = 0; i < 1000 && std::filesystem::exists(proc); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(proc)) << "process " << pid << " was not reaped";
  EXPECT_TRUE(LogSincePairing().empty());
}

}  // namespace
