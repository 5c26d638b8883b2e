// The slider: moves from Touch Portal to DoAction requests, values as numbers or texts, the short
// ids Touch Portal gives connectors, and coalescing while Streamer.bot does not read.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"

namespace {

using namespace sbtest;

// A connectorChange of our slider, with the value as raw JSON.
std::string Move(std::string_view valueJson, std::string_view action, std::string_view arg) {
  return R"({"type":"connectorChange","pluginId":"Brindle_StreamerBot","connectorId":"streamerbot_slider","value":)" +
         std::string(valueJson) + R"(,"data":[{"id":"streamerbot_slider_action","value":")" + std::string(action) +
         R"("},{"id":"streamerbot_slider_arg","value":")" + std::string(arg) + R"("}]})";
}

// What a DoAction of the slider carries after its request name, up to its id.
std::string SliderRequest(std::string_view action, std::string_view arg, std::string_view value) {
  return R"({"request":"DoAction","action":{"name":")" + std::string(action) + R"(","id":""},"args":{")" +
         std::string(arg) + R"(":")" + std::string(value) + R"("},"id":")";
}

bool IsDoAction(const std::string& message) { return message.rfind(R"({"request":"DoAction")", 0) == 0; }

class SliderTest : public BridgeTest {
 protected:
  void Connect() {
    ConnectAndGreet();
    m_tp->OnConnectorChange([this](tp::ConnectorChange change) { m_client->MoveSlider(change); });
  }
};

TEST_F(SliderTest, ValuesAsNumbersOrTextsRunTheActionWithTheValueAsItsArgument) {
  Connect();
  struct Case {
    const char* value;  // as JSON
    const char* arg;
    const char* sent;  // the argument's value; nullptr: nothing is sent
  };
  const Case cases[] = {
      {"42", "level", "42"},      {R"("57")", "level", "57"}, {"33.6", "level", "34"}, {R"(" 7 ")", "level", "7"},
      {"150", "level", "100"},    {"-3", "level", "0"},       {"0", "", "0"},          {R"("loud")", "level", nullptr},
      {"null", "level", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(m_tpFake.SendLine(Move(c.value, "Volume", c.arg)));
    if (!c.sent) {
      EXPECT_TRUE(m_log.WaitFor("Slider moved without a value; nothing was sent to StreamerBot\n"));
      continue;
    }
    const auto message = m_sbFake.WaitForMessage(IsDoAction, 10s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->rfind(SliderRequest("Volume", *c.arg ? c.arg : "value", c.sent), 0), 0u) << *message;
  }
  // A move without an action sends nothing either.
  ASSERT_TRUE(m_tpFake.SendLine(Move("5", "", "level")));
  EXPECT_TRUE(m_log.WaitFor("Slider moved without an action; nothing was sent to StreamerBot\n"));
}

TEST_F(SliderTest, TheShortIdOfAConnectorIsKept) {
  Connect();
  const std::string longId = "pc_Brindle_StreamerBot_streamerbot_slider|streamerbot_slider_action=Volume";
  ASSERT_TRUE(m_tpFake.SendLine(R"({"type":"shortConnectorIdNotification","pluginId":"Brindle_StreamerBot",)"
                                R"("shortId":"abc123","connectorId":")" +
                                longId + R"("})"));
  // Another plugin's connector is not ours.
  ASSERT_TRUE(m_tpFake.SendLine(R"({"type":"shortConnectorIdNotification","pluginId":"Other",)"
                                R"("shortId":"zzz","connectorId":"other"})"));
  // Lines are handled in order: once the move that follows has arrived, both were handled.
  ASSERT_TRUE(m_tpFake.SendLine(Move("1", "Volume", "level")));
  ASSERT_TRUE(m_sbFake.WaitForMessage(IsDoAction, 10s));
  EXPECT_EQ(m_tp->ShortConnectorIdOf(longId), "abc123");
  EXPECT_EQ(m_tp->ShortConnectorIdOf("other"), "");
}

TEST_F(SliderTest, WhileStreamerBotDoesNotReadEachSliderQueuesOneRequestAndTheLastValueArrives) {
  Connect();
  m_sbFake.SetReading(false);
  // Requests far larger than both ends' socket buffers hold the write queue up.
  sb::ActionRequest big;
  big.Action.Name = "Big";
  big.Args = std::map<std::string, std::string>{{"big", std::string(12 * 1024 * 1024, 'b')}};
  m_client->TriggerAction(big);  // the read the stand-in still had pending takes the first
  m_client->TriggerAction(big);  // and the second stalls
  const auto move = [this](const char* action, int value) {
    tp::ConnectorChange change;
    change.PluginID = "Brindle_StreamerBot";
    change.Value.kind = common::json::Any::Kind::Number;
    change.Value.number = value;
    change.Data = {{"streamerbot_slider_action", action}, {"streamerbot_slider_arg", "v"}};
    m_client->MoveSlider(change);
  };
  for (int value = 1; value <= 60; ++value) {
    move("Volume", value);
    move("Music", 100 - value);
  }
  m_sbFake.SetReading(true);
  std::vector<std::string> volume;
  std::vector<std::string> music;
  while (volume.size() + music.size() < 4) {
    const auto message = m_sbFake.WaitForMessage(IsDoAction, 30s);
    ASSERT_TRUE(message);
    if (message->find(R"("name":"Big")") != std::string::npos) continue;
    (message->find(R"("name":"Volume")") != std::string::npos ? volume : music).push_back(*message);
  }
  // The first move of each slider was queued; the 59 after it were one request, the last value.
  ASSERT_EQ(volume.size(), 2u);
  ASSERT_EQ(music.size(), 2u);
  EXPECT_EQ(volume[0].rfind(SliderRequest("Volume", "v", "1"), 0), 0u) << volume[0];
  EXPECT_EQ(volume[1].rfind(SliderRequest("Volume", "v", "60"), 0), 0u) << volume[1];
  EXPECT_EQ(music[0].rfind(SliderRequest("Music", "v", "99"), 0), 0u) << music[0];
  EXPECT_EQ(music[1].rfind(SliderRequest("Music", "v", "40"), 0), 0u) << music[1];
  // Nothing more follows.
  EXPECT_FALSE(m_sbFake.WaitForMessage(IsDoAction, 300ms));
}

}  // namespace
