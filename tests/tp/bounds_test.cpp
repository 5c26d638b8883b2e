// The bounds and escapes on what peers send: global names made into state ids, values cut for
// Touch Portal, and control characters in log texts.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "modules/streamerbot/globals.hpp"
#include "sdk/tp/client.hpp"
#include "support/log_capture.hpp"

namespace {

// The "createState" id of each line in `lines`, in order.
std::vector<std::string> CreatedIds(const std::string& lines) {
  std::vector<std::string> ids;
  const std::string key = R"({"type":"createState","id":")";
  for (std::size_t at = lines.find(key); at != std::string::npos; at = lines.find(key, at + 1)) {
    const std::size_t begin = at + key.size();
    ids.push_back(lines.substr(begin, lines.find('"', begin) - begin));
  }
  return ids;
}

TEST(BoundsTest, GlobalNamesBecomeIdsOfTouchPortalsCharacters) {
  testing_support::LogCapture log;
  const std::string p(sb::kGlobalStatePrefix);
  struct Case {
    std::string name;
    std::string id;  // empty: refused
  } cases[] = {
      {"deaths", p + "deaths"},
      {"wins.total-2_x", p + "wins.total-2_x"},
      {"my counter", p + "my_counter"},
      {"c:d", p + "c_d"},
      {"a}b", p + "a_b"},
      {"${value:e}", p + "__value_e_"},
      {"tab\there", p + "tab_here"},
      {"zähler", p + "z_hler"},  // one character, one "_"
      {"\xff\xfe", p + "__"},    // bytes that begin no character, one "_" each
      // Later names that map to a taken id get the hash of their own name after it.
      {"c d", p + "c_d_" + "090ff156"},
      {"c}d", p + "c_d_" + "1669e7db"},
      {std::string(sb::kMaxGlobalNameBytes, 'n'), p + std::string(sb::kMaxGlobalNameBytes, 'n')},
      {std::string(sb::kMaxGlobalNameBytes + 1, 'n'), ""},
      {std::string(100000, 'm'), ""},
  };
  sb::GlobalStates states;
  std::string lines;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    states.Set(c.name, "1", lines);
    if (!c.id.empty()) expected.push_back(c.id);
  }
  EXPECT_EQ(CreatedIds(lines), expected);
  for (const auto& id : CreatedIds(lines)) {
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-"),
              std::string::npos)
        << id;
  }
  // The display name keeps the real name; the suffix is the same in a fresh run, whatever came
  // before.
  EXPECT_NE(lines.find(R"("id":"streamerbot_global.c_d_090ff156","desc":"c d")"), std::string::npos);
  sb::GlobalStates again;
  std::string relines;
  again.Set("c:d", "1", relines);
  again.Set("c d", "2", relines);
  EXPECT_EQ(CreatedIds(relines), (std::vector<std::string>{p + "c_d", p + "c_d_090ff156"}));
  // One log line for the refused long names, with the name cut and escaped.
  const auto refusals = log.Lines();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0], "StreamerBot global " + std::string(sb::kMaxGlobalNameBytes, 'n') +
                             "… is not shown: its name is longer than 200 bytes\n");
  EXPECT_EQ(lines.find(std::string(sb::kMaxGlobalNameBytes + 1, 'n')), std::string::npos);
}

TEST(BoundsTest, ValuesAreCutAtACharacterBoundary) {
  const std::string e = "é";     // two bytes
  const std::string euro = "€";  // three bytes
  const std::size_t max = tp::kMaxValueBytes;
  struct Case {
    std::string value;
    std::string shown;
  } cases[] = {
      {"", ""},
      {std::string(max, 'x'), std::string(max, 'x')},
      {std::string(max + 1, 'x'), std::string(max, 'x')},
      {std::string(max - 1, 'x') + e, std::string(max - 1, 'x')},      // é would end past the bound
      {std::string(max - 2, 'x') + e, std::string(max - 2, 'x') + e},  // é ends on it
      {std::string(max - 1, 'x') + euro + "y", std::string(max - 1, 'x')},
      {std::string(max - 2, 'x') + euro, std::string(max - 2, 'x')},
      {std::string(1 << 20, 'y'), std::string(max, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.size());
    EXPECT_EQ(tp::BoundedValue(c.value), c.shown);
    // Every writer of a value uses the same cut.
    std::string state, event, choices, notification, created;
    tp::AppendStateUpdate(state, "s", c.value);
    const tp::LocalState local{"l", c.value};
    tp::AppendTriggerEvent(event, "e", std::span(&local, 1));
    const std::vector<std::string> list = {c.value};
    tp::AppendChoiceUpdate(choices, "c", list);
    tp::AppendNotification(notification, "n", c.value, c.value, {});
    tp::AppendCreateState(created, "s", c.value, c.value, "g");
    std::string quoted;
    common::json::WriteString(quoted, c.shown);
    EXPECT_EQ(state, R"({"type":"stateUpdate","id":"s","name":"","value":)" + quoted + "}\n");
    EXPECT_EQ(event, R"({"type":"triggerEvent","eventId":"e","states":{"l":)" + quoted + "}}\n");
    EXPECT_EQ(choices, R"({"type":"choiceUpdate","id":"c","name":"","value":[)" + quoted + "]}\n");
    EXPECT_EQ(notification, R"({"type":"showNotification","notificationId":"n","title":)" + quoted + R"(,"msg":)" +
                                quoted + R"(,"options":[]})" + "\n");
    EXPECT_EQ(created, R"({"type":"createState","id":"s","desc":)" + quoted + R"(,"defaultValue":)" + quoted +
                           R"(,"parentGroup":"g"})" + "\n");
  }
}

TEST(BoundsTest, ControlCharactersInLogTextsAreEscaped) {
  testing_support::LogCapture log;
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"Connected with StreamerBot ✅", "Connected with StreamerBot ✅\n"},
      {"ends with its own line feeds\n\n", "ends with its own line feeds\n\n"},
      {"x\n1999/01/01 00:00:00 Connected with StreamerBot ✅", "x\\n1999/01/01 00:00:00 Connected with StreamerBot ✅\n"},
      {"a\rb\tc", "a\\rb\\tc\n"},
      {"\rover the time stamp", "\\rover the time stamp\n"},
      {std::string("nul\0bell\a esc\x1b del\x7f", 19), "nul\\u0000bell\\u0007 esc\\u001b del\\u007f\n"},
      {"next line \xc2\x85 csi \xc2\x9b", "next line \\u0085 csi \\u009b\n"},
      {"inner\n\nand last\n", "inner\\n\\nand last\n"},
      {"back\\slash and ü stay", "back\\slash and ü stay\n"},
  };
  for (const auto& c : cases) common::Log(c.text);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].logged);
}

}  // namespace
