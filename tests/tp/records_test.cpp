// The Touch Portal records read from and written as JSON.

#include "sdk/tp/client.hpp"

#include <gtest/gtest.h>

namespace {

using common::json::Decode;
using common::json::Encode;

TEST(RecordsTest, OutboundMessagesByteForByte) {
  EXPECT_EQ(Encode(tp::PairRequest{"pair", "Brindle_StreamerBot"}), R"({"type":"pair","id":"Brindle_StreamerBot"})");
  EXPECT_EQ(Encode(tp::StateUpdatePayload{"stateUpdate", "s", "", "<x>"}),
            R"({"type":"stateUpdate","id":"s","name":"","value":"\u003cx\u003e"})");
  EXPECT_EQ(Encode(tp::ChoiceUpdatePayload{"choiceUpdate", "actionList", "", {}}),
            R"({"type":"choiceUpdate","id":"actionList","name":"","value":null})");
  EXPECT_EQ(Encode(tp::ChoiceUpdatePayload{"choiceUpdate", "actionList", "", {"a", "b"}}),
            R"({"type":"choiceUpdate","id":"actionList","name":"","value":["a","b"]})");
  EXPECT_EQ(
      Encode(tp::Notification{"showNotification", "n", "t", "m", {{"Download", "Download"}}}),
      R"({"type":"showNotification","notificationId":"n","title":"t","msg":"m","options":[{"id":"Download","title":"Download"}]})");
  EXPECT_EQ(Encode(tp::Notification{"showNotification", "n", "t", "m", {}}),
            R"({"type":"showNotification","notificationId":"n","title":"t","msg":"m","options":null})");
}

TEST(RecordsTest, LinesAreTheRecordsEncodingWhereverAnEscapeFalls) {
  // Plain texts are copied whole and the others escaped: every length around the sizes copied in
  // one piece, with each kind of byte that needs escaping (and some that do not) at every place,
  // in the id and in the value; an event's states each quoted on their own.
  const auto quoted = [](std::string_view text) {
    std::string out;
    common::json::WriteString(out, text);
    return out;
  };
  const std::string specials[] = {"\"", "\\", "<", ">", "&", "\x1f", "\n", "\x7f", "\xc3\xa9", "\xff", " ", "~"};
  for (std::size_t size = 0; size <= 40; ++size) {
    for (const auto& special : specials) {
      for (std::size_t at = 0; at <= size; ++at) {
        const std::string plain(size, 'v');
        const std::string odd = plain.substr(0, at) + special + plain.substr(at);
        for (const auto& [id, value] : {std::pair{plain + "id", odd}, std::pair{odd, plain}}) {
          SCOPED_TRACE(testing::PrintToString(id) + " " + testing::PrintToString(value));
          std::string line = "before\n";
          tp::AppendStateUpdate(line, id, value);
          ASSERT_EQ(line, "before\n" + Encode(tp::StateUpdatePayload{"stateUpdate", id, "", value}) + "\n");
          const tp::LocalState states[] = {{id, value}, {"plain", value}, {id, "plain"}};
          line = "before\n";
          tp::AppendTriggerEvent(line, id, states);
          ASSERT_EQ(line, "before\n{\"type\":\"triggerEvent\",\"eventId\":" + quoted(id) + ",\"states\":{" +
                              quoted(id) + ":" + quoted(value) + ",\"plain\":" + quoted(value) + "," + quoted(id) +
                              ":\"plain\"}}\n");
        }
      }
    }
  }
}

TEST(RecordsTest, PairingReplyIsUndecodableWhenAnyMemberHasTheWrongType) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {R"({"type":"info","status":"paired","pluginVersion":4})", true},
      {R"({"type":"info","status":"paired","pluginVersion":"4"})", false},
      {R"({"type":"info","status":"paired","tpVersionCode":1.5})", false},
      {R"({"type":"info","status":"paired","settings":[{"a":1}]})", false},
      {R"({"type":"info","status":"paired","currentPagePathSecondaryDevices":[{"tpDeviceId":7}]})", false},
      {R"({"type":"info","status":"paired","settings":[{"a":null}]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    tp::TP_Pairing_Response r;
    EXPECT_EQ(Decode(c.in, r).ok(), c.ok);
  }
}

TEST(RecordsTest, SettingsListPresentEmptyOrAbsent) {
  tp::TP_Pairing_Response absent, null, empty;
  ASSERT_TRUE(Decode(R"({"status":"paired"})", absent).ok());
  ASSERT_TRUE(Decode(R"({"status":"paired","settings":null})", null).ok());
  ASSERT_TRUE(Decode(R"({"status":"paired","settings":[]})", empty).ok());
  EXPECT_FALSE(absent.Settings);
  EXPECT_FALSE(null.Settings);
  ASSERT_TRUE(empty.Settings);
  EXPECT_TRUE(empty.Settings->empty());
}

TEST(RecordsTest, NormalizeSettingsLaterObjectWins) {
  tp::Raw_TP_Settings raw{{{"a", "1"}}, {{"b", "2"}, {"a", "3"}}};
  EXPECT_EQ(tp::normalizeSettings(raw), (tp::TP_Settings{{"a", "3"}, {"b", "2"}}));
}

}  // namespace
