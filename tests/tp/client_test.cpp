// The Touch Portal client against a loopback Touch Portal: pairing, settings, actions, writes.

#include "sdk/tp/client.hpp"
#include "sdk/tp/line_framer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include <condition_variable>
#include <deque>
#include <thread>

#include "common/signal.hpp"
#include "peers/touch_portal.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;

// Hands values from the reader thread to the test.
template <class T>
class Inbox {
 public:
  void Put(T value) {
    {
      std::lock_guard lock(m_mutex);
      m_items.push_back(std::move(value));
    }
    m_cv.notify_all();
  }
  std::optional<T> Take(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait_for(lock, timeout, [this] { return !m_items.empty(); })) return std::nullopt;
    T v = std::move(m_items.front());
    m_items.pop_front();
    return v;
  }
  std::size_t Size() {
    std::lock_guard lock(m_mutex);
    return m_items.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<T> m_items;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::Connected().Reset();
    common::Done().Reset();
  }
  void TearDown() override {
    if (m_client) m_client->Close();
  }

  // Connect a client (with `logging`, and the outbound queue's bounds) to the fake and check the
  // pairing request's bytes.
  void Start(bool logging = false, std::size_t maxQueuedBytes = 1024 * 1024, std::chrono::milliseconds sendWait = 10s) {
    m_client = tp::NewClient("Brindle_StreamerBot", logging);
    m_client->Port = std::to_string(m_tp.Port());
    m_client->MaxQueuedBytes = maxQueuedBytes;
    m_client->SendWait = sendWait;
    m_client->SetExitHandler([this](int status) { m_exits.Put(status); });
    m_client->SetSecretSettings({"Password"});
    m_client->OnAction([this](tp::TP_Action a) { m_actions.Put(std::move(a)); });
    m_client->OnSettings([this] { m_settingsCalls.Put(m_client->Settings()); });
    m_client->OnBroadcast([this](tp::TP_Broadcast b) { m_broadcasts.Put(std::move(b)); });
    m_client->OnNotificationClicked([this](tp::NotificationResponse n) { m_clicks.Put(std::move(n)); });
    ASSERT_TRUE(m_client->Connect().ok());
    EXPECT_EQ(m_tp.NextLine(), R"({"type":"pair","id":"Brindle_StreamerBot"})");
  }

  // Send a message and a marker action after it, and wait until the marker arrives: by then
  // the message has been handled.
  void SendAndSync(std::string_view line) {
    m_tp.SendLine(line);
    m_tp.SendLine(R"({"type":"action","pluginId":"Brindle_StreamerBot","actionId":"sync"})");
    auto a = m_actions.Take();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->ActionID, "sync");
  }

  testing_support::LogCapture m_log;
  peers::TouchPortal m_tp;
  std::unique_ptr<tp::TPClient> m_client;
  Inbox<tp::TP_Action> m_actions;
  Inbox<std::shared_ptr<const tp::TP_Settings>> m_settingsCalls;
  Inbox<tp::TP_Broadcast> m_broadcasts;
  Inbox<tp::NotificationResponse> m_clicks;
  Inbox<int> m_exits;
};

TEST_F(ClientTest, PairingStoresVersionAndSettingsBeforeSignalling) {
  Start(true);
  m_tp.SendLine(
      R"({"type":"info","status":"paired","pluginVersion":4,"settings":[{"b":"2"},{"a":"1"},{"Password":"hunter2"}]})");
  ASSERT_TRUE(common::Connected().WaitFor(10s));
  EXPECT_EQ(m_client->Plugin_Version(), 4);
  EXPECT_EQ(m_client->Setting("a"), "1");
  EXPECT_EQ(m_client->Setting("missing"), "");
  EXPECT_TRUE(m_log.Contains("Paired with Touch Portal ✅\n"));
  EXPECT_TRUE(m_log.Contains("Settings:  map[Password:******** a:1 b:2]\n"));
  EXPECT_EQ(m_log.All().find("hunter2"), std::string::npos);
}

TEST_F(ClientTest, PairingRepliesThatDoNotPair) {
  Start(true);
  // Absent settings: version stored, no settings line.
  m_tp.SendLine(R"({"type":"info","status":"paired","pluginVersion":7})");
  ASSERT_TRUE(common::Connected().WaitFor(10s));
  EXPECT_EQ(m_client->Plugin_Version(), 7);
  EXPECT_FALSE(m_log.Contains("Settings:"));

  SendAndSync(R"({"type":"info","status":"denied","pluginVersion":9})");
  SendAndSync(R"({"type":"info","status":"paired","pluginVersion":"9"})");
  EXPECT_FALSE(common::Connected().WaitFor(0ms));
  EXPECT_EQ(m_client->Plugin_Version(), 7);
  EXPECT_TRUE(m_log.Contains("Failed to parse response as JSON: "));

  SendAndSync(R"({"type":"info","status":"paired","settings":[]})");
  EXPECT_TRUE(m_log.Contains("Settings:  map[]\n"));
}

TEST_F(ClientTest, FramesMessagesByLineWhateverTheReadsLookLike) {
  Start();
  // Two messages in one write, one split across writes, CRLF endings, blank lines.
  m_tp.SendRaw(R"({"type":"action","pluginId":"Brindle_StreamerBot","actionId":"one"})"
               "\n"
               R"({"type":"action","pluginId":"Brindle_StreamerBot","actionId":"two"})"
               "\r\n\n");
  m_tp.SendRaw(R"({"type":"action","pluginId":"Brindle_Str)");
  std::this_thread::sleep_for(50ms);
  m_tp.SendRaw("eamerBot\",\"actionId\":\"three\"}\r\n");
  // A message of several megabytes (a base64 image in a data item).
  std::string big(3 * 1024 * 1024, 'x');
  m_tp.SendLine(R"({"type":"action","pluginId":"Brindle_StreamerBot","actionId":"big","data":[{"id":"img","value":")" +
                big + "\"}]}");
  for (const char* id : {"one", "two", "three", "big"}) {
    auto a = m_actions.Take();
    ASSERT_TRUE(a) << id;
    EXPECT_EQ(a->ActionID, id);
  }
  // Two objects on one line are not one valid JSON value: neither is handled.
  SendAndSync(R"({"type":"closePlugin"} {"type":"closePlugin"})");
  EXPECT_FALSE(m_exits.Take(0ms));
}

TEST_F(ClientTest, OverlongLineIsDroppedAndReadingGoesOn) {
  Start();
  std::string huge = R"({"type":"action","pluginId":"Brindle_StreamerBot","actionId":"huge","x":")" +
                     std::string(tp::kMaxLineBytes, 'y') + "\"}\n";
  m_tp.SendRaw(huge);
  SendAndSync(R"({"type":"broadcast","event":"pageChange"})");
  EXPECT_EQ(m_actions.Size(), 0u);
  EXPECT_TRUE(m_log.Contains("Discarding a message from Touch Portal longer than 16777216 bytes"));
}

TEST_F(ClientTest, SettingsMessagesReplaceTheMapWholeAndRunTheCallback) {
  Start();
  m_tp.SendLine(R"({"type":"settings","values":[{"Address":"a"},{"Websocket Port":"1"},{"Address":"b"}]})");
  auto s = m_settingsCalls.Take();
  ASSERT_TRUE(s);
  EXPECT_EQ(**s, (tp::TP_Settings{{"Address", "b"}, {"Websocket Port", "1"}}));
  m_tp.SendLine(R"({"type":"settings","VALUES":[{"Address":"c"}]})");
  s = m_settingsCalls.Take();
  ASSERT_TRUE(s);
  EXPECT_EQ(**s, (tp::TP_Settings{{"Address", "c"}}));
  m_tp.SendLine(R"({"type":"settings"})");
  s = m_settingsCalls.Take();
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->empty());
  // Undecodable: logged, the map stays, no callback.
  m_tp.SendLine(R"({"type":"settings","values":[{"Address":"d"}]})");
  ASSERT_TRUE(m_settingsCalls.Take());
  SendAndSync(R"({"type":"settings","values":[{"Address":5}]})");
  EXPECT_EQ(m_client->Setting("Address"), "d");
  EXPECT_EQ(m_settingsCalls.Size(), 0u);
  EXPECT_TRUE(m_log.Contains("Failed to parse message as JSON: "));
  EXPECT_TRUE(m_log.Contains("Plugin Settings Updated\n"));
}

TEST_F(ClientTest, ActionsForOtherPluginsAreDroppedAndDataKeepsItsOrder) {
  Start();
  m_tp.SendLine(R"({"type":"action","pluginId":"Other","actionId":"x"})");
  m_tp.SendLine(R"({"type":"action","pluginId":"brindle_streamerbot","actionId":"x"})");
  m_tp.SendLine(
      R"({"type":"action","pluginId":"Brindle_StreamerBot","actionId":"streamerbot_name","data":[{"id":"b","value":"2"},{"id":"a","value":"1"}]})");
  m_tp.SendLine(R"({"type":"action","pluginId":"Brindle_StreamerBot","actionId":"nodata"})");
  auto a = m_actions.Take();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ActionID, "streamerbot_name");
  ASSERT_EQ(a->Data.size(), 2u);
  EXPECT_EQ(a->Data[0].ID, "b");
  EXPECT_EQ(a->Data[1].Value, "1");
  a = m_actions.Take();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ActionID, "nodata");
  EXPECT_TRUE(a->Data.empty());
}

TEST_F(ClientTest, BroadcastsAndNotificationClicksReachTheirCallbacks) {
  Start();
  m_tp.SendLine(
      R"({"type":"broadcast","event":"pageChange","pageName":"p","previousPageName":"q","deviceIp":"1.2.3.4","deviceName":"Phone","deviceId":"d1"})");
  auto b = m_broadcasts.Take();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->DeviceName, "Phone");
  EXPECT_EQ(b->DeviceID, "d1");
  EXPECT_EQ(b->Event, "pageChange");
  EXPECT_EQ(b->PreviousPageName, "q");
  EXPECT_EQ(b->DeviceIP, "1.2.3.4");
  // A wrong-typed member still reaches the callback with what was filled, without a log line.
  m_tp.SendLine(R"({"type":"notificationOptionClicked","notificationId":"update_notification","optionId":5})");
  auto n = m_clicks.Take();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->NotificationID, "update_notification");
  EXPECT_EQ(n->OptionID, "");
  EXPECT_FALSE(m_log.Contains("Failed"));
}

TEST_F(ClientTest, ClosePluginEndsWithStatusZeroAndUnknownTypesAreIgnored) {
  Start();
  SendAndSync(R"({"type":"Info","status":"paired"})");
  SendAndSync(R"({"type":"closeplugin"})");
  SendAndSync("not json");
  EXPECT_FALSE(m_exits.Take(0ms));
  m_tp.SendLine(R"({"type":"closePlugin","pluginId":"Brindle_StreamerBot"})");
  EXPECT_EQ(m_exits.Take(), 0);
  EXPECT_TRUE(m_log.Contains("Touch Portal requested to close the plugin\n"));
  EXPECT_FALSE(common::Done().WaitFor(0ms));
}

TEST_F(ClientTest, AMessageWhoseCallbackThrowsIsDroppedAndReadingGoesOn) {
  Start();
  m_client->OnBroadcast([](tp::TP_Broadcast) { throw std::runtime_error("no memory left"); });
  m_tp.SendLine(R"({"type":"broadcast","event":"pageChange"})");
  m_tp.SendLine(R"({"type":"closePlugin","pluginId":"Brindle_StreamerBot"})");
  EXPECT_EQ(m_exits.Take(), 0);
  EXPECT_TRUE(m_log.Contains("Dropped a message from Touch Portal: no memory left\n"));
}

TEST(LineFramerTest, SplitsLinesWhateverTheChunksLookLike) {
  const std::string stream = "{\"a\":1}\n\r\n{\"b\":2}\r\n\n" + std::string(20, 'x') + "\n{\"c\":3}\n";
  const std::vector<std::string> expected = {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"};
  for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), stream.size()}) {
    SCOPED_TRACE(chunk);
    tp::LineFramer framer(10);  // the 20-byte line is too long
    std::vector<std::string> lines;
    int overflows = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      framer.Feed(
          std::string_view(stream).substr(at, chunk), [&](std::string_view line) { lines.emplace_back(line); },
          [&] { ++overflows; });
    }
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(overflows, 1);
  }
}

TEST_F(ClientTest, PeerCloseLogsAndSignalsDoneOnce) {
  Start();
  m_tp.CloseClient();
  ASSERT_TRUE(common::Done().WaitFor(10s));
  EXPECT_TRUE(m_log.WaitFor("Connection closed: "));
  EXPECT_FALSE(common::Done().WaitFor(100ms));
}

TEST_F(ClientTest, DebugLinesEchoEachMessageOnceWithSecretsMasked) {
  Start(true);
  const std::string action = R"({"type":"action","pluginId":"Brindle_StreamerBot","actionId":"sync"})";
  m_tp.SendLine(R"({"type":"settings","values":[{"PASSWORD":"hunter2"},{"Address":"x"}]})");
  m_tp.SendLine(R"({"type":"settings","values":[{"password":"hunter2")");  // broken: withheld
  SendAndSync(R"({"type":"broadcast","event":"pageChange"})");
  auto lines = m_log.Lines();
  std::vector<std::string> tpLines;
  for (const auto& l : lines) {
    if (l.rfind("TP: ", 0) == 0) tpLines.push_back(l);
  }
  ASSERT_EQ(tpLines.size(), 4u);
  EXPECT_EQ(tpLines[0], "TP: {\"type\":\"settings\",\"values\":[{\"PASSWORD\":\"********\"},{\"Address\":\"x\"}]}\n");
  EXPECT_EQ(tpLines[2], "TP: {\"type\":\"broadcast\",\"event\":\"pageChange\"}\n");
  EXPECT_EQ(tpLines[3], "TP: " + action + "\n");
  EXPECT_EQ(m_log.All().find("hunter2"), std::string::npos);
}

TEST_F(ClientTest, ConcurrentSendsProduceWholeLines) {
  Start();
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        m_client->UpdateState("state" + std::to_string(t), std::string(1000, static_cast<char>('a' + t)) + "&");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto line = m_tp.NextLine();
    ASSERT_TRUE(line);
    tp::StateUpdatePayload p;
    ASSERT_TRUE(common::json::Decode(*line, p).ok()) << *line;
    ASSERT_EQ(p.Value.size(), 1001u);
    EXPECT_EQ(p.Value, std::string(1000, p.ID.back() - '0' + 'a') + "&");
  }
}

TEST_F(ClientTest, OutboundOperationsWriteExactLines) {
  Start();
  m_client->UpdateState("twitch_last_cheer", "");
  m_client->UpdateChoice("actionList", {});
  m_client->UpdateChoice("actionList", {"a", "b", "c"});
  m_client->SendNotifcation("update_notification", "T", "M", {{"Download", "Download"}});
  m_client->SendNotifcation("n", "T", "M", {});
  EXPECT_EQ(m_tp.NextLine(), R"({"type":"stateUpdate","id":"twitch_last_cheer","name":"","value":""})");
  // Touch Portal requires a list: no choices are an empty one, never null.
  EXPECT_EQ(m_tp.NextLine(), R"({"type":"choiceUpdate","id":"actionList","name":"","value":[]})");
  EXPECT_EQ(m_tp.NextLine(), R"({"type":"choiceUpdate","id":"actionList","name":"","value":["a","b","c"]})");
  EXPECT_EQ(
      m_tp.NextLine(),
      R"({"type":"showNotification","notificationId":"update_notification","title":"T","msg":"M","options":[{"id":"Download","title":"Download"}]})");
  EXPECT_EQ(m_tp.NextLine(), R"({"type":"showNotification","notificationId":"n","title":"T","msg":"M","options":[]})");
}

// ---- The outbound queue while Touch Portal takes no data ----

std::size_t CountSendErrors(const std::vector<std::string>& lines) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("There was an error sending payload (dropped)", 0) == 0;
  }));
}

TEST_F(ClientTest, TheReaderNeverWaitsForAFullQueueAndClosePluginStillEndsTheProcess) {
#ifdef _WIN32
  // Winsock's shutdown does not end a send that another thread is blocked in, so the fixture's
  // Close cannot join the writer while Touch Portal reads nothing (the plugin itself ends through
  // ExitProcess and joins nothing).
  GTEST_SKIP() << "the writer's blocked send outlives shutdown on Windows";
#endif
  Start(false, 64 * 1024);
  m_tp.SetReading(false);
  // A press whose handling writes far more than the socket and the queue hold.
  constexpr int kSends = 5000;
  m_client->OnAction([this](tp::TP_Action a) {
    if (a.ActionID == "flood") {
      for (int i = 0; i < kSends; ++i) m_client->UpdateState("s", std::string(4096, 'f'));
    }
    m_actions.Put(std::move(a));
  });
  m_tp.SendLine(R"({"type":"action","pluginId":"Brindle_StreamerBot","actionId":"flood"})");
  ASSERT_TRUE(m_actions.Take(60s));
  m_tp.SendLine(R"({"type":"closePlugin","pluginId":"Brindle_StreamerBot"})");
  EXPECT_EQ(m_exits.Take(60s), 0);
  // Drops are told, once for a run of them rather than once each.
  const std::size_t errors = CountSendErrors(m_log.Lines());
  EXPECT_GE(errors, 1u);
  EXPECT_LT(errors, static_cast<std::size_t>(kSends) / 10);
}

TEST_F(ClientTest, OtherSendersWaitOnlyAsLongAsAllowedAndWhatIsQueuedGoesOutWholeAndInOrder) {
  Start(false, 64 * 1024, 20ms);
  m_tp.SetReading(false);
  constexpr int kSends = 5000;
  std::thread sender([this] {
    for (int i = 0; i < kSends; ++i)
      m_client->UpdateState(std::string("s").append(std::to_string(i)), std::string(4096, 'f'));
  });
  sender.join();  // returns although Touch Portal read nothing
  EXPECT_GE(CountSendErrors(m_log.Lines()), 1u);

  m_tp.SetReading(true);
  // Senders drop until the writer has finished a write, so the marker is sent again until the
  // queue takes it.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!m_client->SendLines("{\"type\":\"stateUpdate\",\"id\":\"after\",\"name\":\"\",\"value\":\"x\"}\n").ok()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  int last = -1;
  for (;;) {
    auto line = m_tp.NextLine(60s);
    ASSERT_TRUE(line);
    tp::StateUpdatePayload p;
    ASSERT_TRUE(common::json::Decode(*line, p).ok()) << line->substr(0, 100);
    if (p.ID == "after") break;
    ASSERT_EQ(p.Value.size(), 4096u);
    const int n = std::stoi(p.ID.substr(1));
    EXPECT_GT(n, last);  // in order; the dropped ones leave gaps
    last = n;
  }
  EXPECT_GE(last, 0);
}

TEST_F(ClientTest, SendersAcrossAStallKeepEachLineWholeAndEachSendersOrder) {
  // Senders write for themselves while the socket takes their lines, and queue behind one whose
  // line it took only in part; nothing is dropped while the queue has room.
  Start(false, 64 * 1024 * 1024);
  m_tp.SetReading(false);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        m_client->UpdateState(std::string("s").append(std::to_string(t)).append("_").append(std::to_string(i)),
                              std::string(4000, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  m_tp.SetReading(true);
  int next[kThreads] = {};
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto line = m_tp.NextLine(60s);
    ASSERT_TRUE(line);
    tp::StateUpdatePayload p;
    ASSERT_TRUE(common::json::Decode(*line, p).ok()) << line->substr(0, 100);
    const int t = p.ID[1] - '0';
    ASSERT_EQ(p.ID, std::string("s").append(std::to_string(t)).append("_").append(std::to_string(next[t])));
    ASSERT_EQ(p.Value, std::string(4000, static_cast<char>('a' + t)));
    ++next[t];
  }
  EXPECT_EQ(CountSendErrors(m_log.Lines()), 0u);
}

TEST(ClientStandaloneTest, SendWithoutConnectionLogsOneLineAndFails) {
  testing_support::LogCapture log;
  auto client = tp::NewClient("Brindle_StreamerBot", false);
  auto result = client->Send("{}");
  EXPECT_FALSE(result.ok());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("There was an error sending payload ", 0), 0u);
}

TEST(ClientStandaloneTest, ConnectFailsWhenNothingListens) {
  auto client = tp::NewClient("Brindle_StreamerBot", false);
  client->Port = "1";  // a privileged port nothing listens on
  EXPECT_FALSE(client->Connect().ok());
}

}  // namespace
