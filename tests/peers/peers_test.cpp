// The loopback peers themselves, where the tests that use them would not notice a fault: how the
// process runner reports an ending and splits output, the Streamer.bot stand-in's raw path next to
// its own answers, and the Touch Portal stand-in's check mode finding a wrong byte.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/framing.hpp"
#include "peers/process.hpp"
#include "peers/sockets.hpp"
#include "peers/streamerbot.hpp"
#include "peers/touch_portal.hpp"
#include "peers/traffic.hpp"

namespace {

using namespace std::chrono_literals;

// ---- Process ----

struct EndingCase {
  const char* name;
  std::vector<std::string> argv;
  int status;
  bool started;
};

const EndingCase kEndings[] = {
    {"ExitStatus", {"sh", "-c", "exit 3"}, 3, true},
    {"Signal", {"sh", "-c", "kill -TERM $$"}, 128 + 15, true},
    {"NotOnPath", {"brindle-no-such-program"}, 127, false},
    {"NotExecutable", {"/dev/null"}, 127, false},
};

class ProcessEndingTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(ProcessEndingTest, ReportsHowItEnded) {
  const EndingCase& c = GetParam();
  peers::Process process(c.argv);
  EXPECT_EQ(process.Error().empty(), c.started) << process.Error();
  EXPECT_EQ(process.Wait(10s), c.status);
  EXPECT_FALSE(process.Running());
}

INSTANTIATE_TEST_SUITE_P(Endings, ProcessEndingTest, ::testing::ValuesIn(kEndings),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ProcessTest, SplitsOutputIntoLinesForTheCallbackAndForWaitForLine) {
  std::mutex mutex;
  std::vector<std::pair<peers::Output, std::string>> seen;
  peers::Process::Options options;
  options.env = {{"BRINDLE_PEERS_TEST", "42"}};
  options.onLine = [&](peers::Output output, std::string_view line) {
    std::lock_guard lock(mutex);
    seen.emplace_back(output, std::string(line));
  };
  // Windows line ends, an environment entry of ours, and a last line without a line feed.
  peers::Process process({"sh", "-c", R"(printf 'one\r\ntwo\n'; echo "$BRINDLE_PEERS_TEST" >&2; printf 'tail')"},
                         options);
  ASSERT_EQ(process.Wait(10s), 0);
  EXPECT_EQ(process.Stdout(), "one\r\ntwo\ntail");
  EXPECT_EQ(process.WaitForLine(
                peers::Output::Stdout, [](const std::string& l) { return l == "two"; }, 0s),
            "two");
  // "one" was passed over on the way to "two".
  EXPECT_EQ(process.WaitForLine(
                peers::Output::Stdout, [](const std::string& l) { return l == "one"; }, 0s),
            std::nullopt);
  EXPECT_EQ(process.WaitForLine(
                peers::Output::Stderr, [](const std::string&) { return true; }, 0s),
            "42");
  std::lock_guard lock(mutex);
  std::vector<std::string> out, err;
  for (const auto& [output, line] : seen) (output == peers::Output::Stdout ? out : err).push_back(line);
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "tail"}));
  EXPECT_EQ(err, (std::vector<std::string>{"42"}));
}

TEST(ProcessTest, AppendsOutputToAFileInsteadOfCapturing) {
  const auto path = std::filesystem::temp_directory_path() / ("brindle-peers-test-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  for (const char* word : {"first", "second"}) {
    peers::Process::Options options;
    options.outputFile = path.string();
    peers::Process process({"sh", "-c", std::string("echo ") + word + "; echo " + word + " >&2"}, options);
    ASSERT_EQ(process.Wait(10s), 0);
    EXPECT_EQ(process.Stdout(), "");
  }
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "first\nfirst\nsecond\nsecond\n");
  std::filesystem::remove(path);
}

// ---- Streamer.bot: the raw path and the stand-in's own frames ----

// A WebSocket client on plain sockets that collects every frame it gets, on a thread of its own.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    m_fd = peers::ConnectLoopback(port, 5s);
    std::string error;
    m_ok = m_fd.Valid() && peers::ClientHandshake(m_fd.Get(), port, peers::Clock::now() + 5s, m_leftover, error);
    if (m_ok) m_reader = std::thread([this] { read(); });
  }
  ~RawClient() {
    m_stop = true;
    if (m_reader.joinable()) m_reader.join();
  }

  bool Ok() const { return m_ok; }
  bool Send(std::uint8_t opcode, std::string_view payload) {
    return peers::WriteAll(m_fd.Get(), peers::ClientFrame(opcode, payload, 0x12345678), peers::Clock::now() + 5s);
  }
  // Wait until `count` data messages came; false after `timeout` or a framing error.
  bool WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = peers::Clock::now() + timeout;
    while (peers::Clock::now() < deadline) {
      {
        std::lock_guard lock(m_mutex);
        if (!m_error.empty()) return false;
        if (m_messages.size() >= count) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(m_mutex);
    return m_messages;
  }
  std::size_t Pongs() {
    std::lock_guard lock(m_mutex);
    return m_pongs;
  }
  std::string Error() {
    std::lock_guard lock(m_mutex);
    return m_error;
  }

 private:
  void read() {
    peers::FrameParser parser;
    const auto handler = [&](std::uint8_t opcode, std::string_view payload) {
      std::lock_guard lock(m_mutex);
      if (opcode == peers::kPong) ++m_pongs;
      if (opcode == peers::kText) m_messages.emplace_back(payload);
    };
    std::vector<char> buffer(1 << 16);
    bool ok = parser.Feed(m_leftover.data(), m_leftover.size(), handler);
    while (ok && !m_stop) {
      const long n = peers::ReadSome(m_fd.Get(), buffer.data(), buffer.size(), 50);
      if (n < 0) break;
      ok = parser.Feed(buffer.data(), static_cast<std::size_t>(n), handler);
    }
    std::lock_guard lock(m_mutex);
    if (!ok) m_error = parser.Error();
  }

  peers::Fd m_fd;
  bool m_ok = false;
  std::string m_leftover;
  std::thread m_reader;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<std::string> m_messages;
  std::size_t m_pongs = 0;
  std::string m_error;
};

TEST(StreamerBotRawTest, AnswersGoOutBetweenBatchesAndNeverInsideOne) {
  peers::StreamerBot::Options options;
  options.helloOnConnect = false;
  options.answerRequests = true;
  peers::StreamerBot sb(options);
  RawClient client(sb.Port());
  ASSERT_TRUE(client.Ok());
  ASSERT_TRUE(sb.WaitConnected(5s));

  const peers::Workload w = peers::CheerSmall();
  peers::FrameBatcher batcher(w, 500);
  constexpr std::size_t kBatches = 40;
  std::size_t sent = 0;
  for (std::size_t b = 0; b < kBatches; ++b) {
    // A request and a ping while the raw path holds the socket: their answers must wait for a
    // batch boundary.
    if (b == kBatches / 2) {
      ASSERT_TRUE(client.Send(peers::kText, R"({"request":"GetInfo","id":"info-1"})"));
      ASSERT_TRUE(client.Send(peers::kPing, "p"));
      ASSERT_TRUE(sb.WaitForMessage([](const std::string& m) { return m.find("GetInfo") != std::string::npos; }, 5s));
    }
    ASSERT_TRUE(sb.SendRaw(batcher.Fill(sent, batcher.Capacity()), 10s));
    sent += batcher.Capacity();
  }
  // The stand-in's own frames take the socket back from the raw path.
  ASSERT_TRUE(sb.SendText("last"));
  ASSERT_TRUE(client.WaitForMessages(sent + 2, 20s)) << client.Error() << " " << client.Messages().size();
  EXPECT_EQ(client.Pongs(), 1u);

  std::size_t events = 0;
  for (const auto& m : client.Messages()) {
    if (m.find(R"("id":"info-1")") != std::string::npos || m == "last") continue;
    ASSERT_EQ(m.size(), w.message.size());
    EXPECT_EQ(peers::ReadSeq(m.data() + w.messageSlot), events++);
  }
  EXPECT_EQ(events, sent);
  EXPECT_EQ(client.Messages().back(), "last");
}

// ---- Touch Portal: check mode ----

TEST(TouchPortalCheckTest, NamesTheFirstWrongByteAndKeepsLineModeApart) {
  peers::TouchPortal tp;
  peers::Fd plugin = peers::ConnectLoopback(tp.Port(), 5s);
  ASSERT_TRUE(plugin.Valid());
  ASSERT_TRUE(tp.WaitForClient());
  const auto deadline = peers::Clock::now() + 5s;
  ASSERT_TRUE(peers::WriteAll(plugin.Get(), "hello\n", deadline));
  EXPECT_EQ(tp.NextLine(), "hello");

  const peers::Workload w = peers::CheerSmall();
  peers::ExpectStream expect(w, 0, 4, false);
  tp.Expect(&expect);
  peers::LineBatcher lines(w, 4);
  std::string bytes(lines.Fill(0, 4));
  const std::size_t wrong = w.lines.size() * 2 + 5;  // in the third event's first line
  bytes[wrong] = static_cast<char>(bytes[wrong] ^ 1);
  ASSERT_TRUE(peers::WriteAll(plugin.Get(), bytes, deadline));
  EXPECT_FALSE(tp.WaitExpected(5s));
  EXPECT_NE(tp.ExpectError().find("event 2 of 4"), std::string::npos) << tp.ExpectError();
  EXPECT_NE(tp.ExpectError().find("line 1 of 2"), std::string::npos) << tp.ExpectError();
  tp.Unexpect();
  // What came in check mode never shows up as lines.
  EXPECT_EQ(tp.Lines(), (std::vector<std::string>{"hello"}));
}

}  // namespace
