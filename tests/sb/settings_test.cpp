// How the client reads the plugin settings, through the real settings path: a Touch Portal
// "settings" message, the settings callback, UpdateSettings.
#include <gtest/gtest.h>

#include <limits>

#include "bridge_fixture.hpp"

namespace {

using sbtest::BridgeTest;

class SbSettingsTest : public BridgeTest {};

TEST_F(SbSettingsTest, ReconnectDelayIsASignedWholeNumberOrZero) {
  PairTouchPortal(R"([])");
  BuildClient();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* values;
    std::int64_t delay;
  } cases[] = {
      {R"x([{"Reconnect Delay (seconds)":"5"}])x", 5},
      {R"([])", 0},
      {R"x([{"Reconnect Delay (seconds)":""}])x", 0},
      {R"x([{"Reconnect Delay (seconds)":"abc"}])x", 0},
      {R"x([{"Reconnect Delay (seconds)":" 5"}])x", 0},
      {R"x([{"Reconnect Delay (seconds)":"5 "}])x", 0},
      {R"x([{"Reconnect Delay (seconds)":"1.5"}])x", 0},
      {R"x([{"Reconnect Delay (seconds)":"-"}])x", 0},
      {R"x([{"Reconnect Delay (seconds)":"-3"}])x", -3},
      {R"x([{"Reconnect Delay (seconds)":"+7"}])x", 7},
      {R"x([{"Reconnect Delay (seconds)":"007"}])x", 7},
      {R"x([{"Reconnect Delay (seconds)":"9223372036854775807"}])x", max},
      {R"x([{"Reconnect Delay (seconds)":"9223372036854775808"}])x", max},
      {R"x([{"Reconnect Delay (seconds)":"123456789012345678901234567890"}])x", max},
      {R"x([{"Reconnect Delay (seconds)":"-9223372036854775808"}])x", min},
      {R"x([{"Reconnect Delay (seconds)":"-99999999999999999999"}])x", min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    ChangeSettings(c.values);
    EXPECT_EQ(m_client->Settings().Reconnect_Delay, c.delay);
  }
}

TEST_F(SbSettingsTest, HideDisabledActionsOnlyForTrueInAnyLetterCase) {
  PairTouchPortal(R"([])");
  BuildClient();
  struct Case {
    const char* value;
    bool hide;
  } cases[] = {{"true", true}, {"True", true},   {"TRUE", true},   {"tRuE", true}, {"yes", false},
               {"1", false},   {" true", false}, {"true ", false}, {"", false},    {"false", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ChangeSettings(R"([{"Hide disabled actions":")" + std::string(c.value) + R"("}])");
    EXPECT_EQ(m_client->Settings().Ignored_Disabled_Actions, c.hide);
  }
}

TEST_F(SbSettingsTest, AddressPortAndEndpointAreTakenVerbatimAndTogether) {
  PairTouchPortal(R"([{"Address":" 10.0.0.2 "},{"Websocket Port":"80a"},{"Websocket Endpoint":"ws"},)"
                  R"x({"Reconnect Delay (seconds)":"4"},{"Hide disabled actions":"TRUE"}])x");
  BuildClient();  // reads the settings of the pairing reply
  auto s = m_client->Settings();
  EXPECT_EQ(s.Host, " 10.0.0.2 ");
  EXPECT_EQ(s.WS_Port, "80a");
  EXPECT_EQ(s.Endpoint, "ws");
  EXPECT_EQ(s.Reconnect_Delay, 4);
  EXPECT_TRUE(s.Ignored_Disabled_Actions);

  // A settings message carries every setting; one that is missing reads as empty.
  ChangeSettings(R"([{"Address":"localhost"}])");
  s = m_client->Settings();
  EXPECT_EQ(s.Host, "localhost");
  EXPECT_EQ(s.WS_Port, "");
  EXPECT_EQ(s.Endpoint, "");
  EXPECT_EQ(s.Reconnect_Delay, 0);
  EXPECT_FALSE(s.Ignored_Disabled_Actions);
}

}  // namespace
