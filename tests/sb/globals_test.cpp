// Global variables as live states: the "Globals" setting, what a value shows, the reply shapes,
// and, through the real client against the Streamer.bot and Touch Portal stand-ins, the reading
// on every connection, the live events, the bounds and settings changes.
#include "modules/streamerbot/globals.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "bridge_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using sbtest::BridgeTest;
using sbtest::StateLine;
using Lines = std::vector<std::string>;

// SettingsFor returns a closed JSON array, so the last bracket is taken off, one more object
// appended and the array closed again. `globals` goes in unescaped: it must hold no quote or
// backslash.
std::string WithGlobals(unsigned short port, std::string_view globals) {
  std::string settings = sbtest::SettingsFor(port);
  settings.pop_back();
  return settings + R"(,{"Globals":")" + std::string(globals) + R"("}])";
}

// The name serves as both the id's suffix and the description. The default value is empty, so a
// new global takes two lines: this one, then the stateUpdate of `Global` with the value.
std::string Create(std::string_view name) {
  return R"({"type":"createState","id":"streamerbot_global.)" + std::string(name) + R"(","desc":")" +
         std::string(name) + R"(","defaultValue":"","parentGroup":"Streamer.bot globals"})";
}
// StateLine does not escape, so a value with quotes must be passed the way it looks on the wire,
// as the array in the live test is.
std::string Global(std::string_view name, std::string_view value) {
  return StateLine("streamerbot_global." + std::string(name), value);
}

constexpr std::string_view kGetEvents = R"({"request":"GetEvents","id":"getEvents"})";
constexpr std::string_view kGetGlobals = R"({"request":"GetGlobals","id":"getGlobals","persisted":true})";
// The default subscription with the global-variable events added.
constexpr std::string_view kSubscribeWithGlobals =
    R"({"request":"Subscribe","id":"Subscribe","events":{"Twitch":["Cheer","PollCreated","PollCompleted",)"
    R"("PollTerminated","PredictionCreated","PredictionCompleted","PredictionCanceled","HypeTrainStart",)"
    R"("HypeTrainLevelUp","HypeTrainEnd"],"YouTube":["Message"],"Application":["ActionAdded","ActionUpdated",)"
    R"("ActionDeleted"],"StreamElements":["Tip"],"Streamlabs":["Donation"],"General":["Custom"],)"
    R"("Misc":["GlobalVariableUpdated","GlobalVariableCreated","GlobalVariableDeleted"]}})";
// Only the members of a reply, without the outer braces. "deaths" holds a string and "wins" a
// number, so both kinds are read; "other" is never watched by the tests that use this, and must
// never show up in their lines.
constexpr std::string_view kTwoGlobals =
    R"("variables":{"deaths":{"name":"deaths","value":"4","lastWrite":"t"},)"
    R"("wins":{"name":"wins","value":3,"lastWrite":"t"},"other":{"name":"other","value":1}},"count":3)";

// ---- Pieces that need no connection ----

TEST(GlobalsSettingTest, ExactNamesTrimmedOrEveryOne) {
  // A lone "*" anywhere in the list means every global and leaves the names empty, while "a*" is
  // an ordinary name and no pattern. Blanks and tabs go from the ends of a name but stay inside
  // it, and a repeated name is kept once.
  struct Case {
    const char* text;
    bool all;
    std::vector<std::string> names;
  } cases[] = {
      {"", false, {}},
      {" , ,", false, {}},
      {"deaths", false, {"deaths"}},
      {" deaths ,Wins,\tqueue length ", false, {"deaths", "Wins", "queue length"}},
      {"deaths,deaths", false, {"deaths"}},
      {"*", true, {}},
      {"deaths, * ", true, {}},
      {"a*", false, {"a*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto watch = sb::ParseGlobals(c.text);
    EXPECT_EQ(watch.All, c.all);
    EXPECT_EQ(watch.Names, c.names);
    EXPECT_EQ(watch.Empty(), !c.all && c.names.empty());
  }
  // Names are matched with their case: watching "deaths" does not watch "Deaths".
  EXPECT_FALSE(sb::ParseGlobals("deaths").Watches("Deaths"));
  EXPECT_TRUE(sb::ParseGlobals("*").Watches("anything"));
}

TEST(GlobalsValueTest, EachJsonTypeShowsAsText) {
  // A string shows without its quotes, while null and the empty string both show as nothing.
  // Arrays and objects are written again without spaces, so [1, "a"] becomes [1,"a"].
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through floating point
  // would change its last digit.
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"("4")", "4"},
      {"3", "3"},
      {"-12", "-12"},
      {"2.5", "2.5"},
      {"true", "true"},
      {"false", "false"},
      {"null", ""},
      {R"("")", ""},
      {"[1, \"a\"]", R"([1,"a"])"},
      {R"({"a" : {"b":null}})", R"({"a":{"b":null}})"},
      {"9007199254740993", "9007199254740993"},
      {R"("caf\u00e9")", "café"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const boost::json::value value = boost::json::parse(c.json);
    EXPECT_EQ(sb::GlobalValueText(value), c.text);
  }
}

TEST(GlobalsValueTest, CutNeverSplitsACharacter) {
  // "é" is two bytes, "€" three, "😀" four.
  struct Case {
    std::string text;
    // Counted in bytes, not characters. "a€b" is 1 + 3 + 1 bytes: a limit of 3 ends inside the "€"
    // and leaves "a", a limit of 4 ends right after it and leaves "a€". When the first character
    // does not fit, nothing is left.
    std::size_t limit;
    std::string cut;
  } cases[] = {
      {"abc", 3, "abc"}, {"abcd", 3, "abc"}, {"aé", 2, "a"}, {"aé", 3, "aé"},
      {"a€b", 3, "a"},   {"a€b", 4, "a€"},   {"😀", 3, ""},   {"x😀y", 5, "x😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.limit));
    EXPECT_EQ(sb::CutAtCharacter(c.text, c.limit), c.cut);
  }
}

TEST(GlobalsReplyTest, EveryReplyShapeGivesNamesAndValues) {
  // In the keyed object the key stands in for a missing "name". A list entry has no key, so one
  // without a string name is dropped. A global without a "value" is still reported, with empty
  // text.
  struct Case {
    const char* name;
    const char* reply;
    std::vector<std::pair<std::string, std::string>> globals;
  } cases[] = {
      {"ObjectKeyedByName",
       R"({"variables":{"a":{"name":"a","value":"4"},"b":{"name":"b","value":3}},"count":2})",
       {{"a", "4"}, {"b", "3"}}},
      {"ObjectWithoutNames", R"({"variables":{"a":{"value":true}}})", {{"a", "true"}}},
      {"List",
       R"({"variables":[{"name":"a","value":null},{"name":"b","value":[1]}],"count":2})",
       {{"a", ""}, {"b", "[1]"}}},
      {"SingleVariable", R"({"variable":{"name":"a","value":"x","lastWrite":"t"}})", {{"a", "x"}}},
      {"NoValue", R"({"variables":[{"name":"a"}]})", {{"a", ""}}},
      {"NamelessAndWrongTypesPassedOver", R"({"variables":[{"value":1},"a",3,{"name":5,"value":1}],"variable":7})", {}},
      {"NoVariables", R"({"status":"ok"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const boost::json::value reply = boost::json::parse(c.reply);
    std::vector<std::pair<std::string, std::string>> got;
    // The value is dereferenced without a check, so even the NoValue case must come with something
    // to point at.
    for (const auto& [name, value] : sb::GlobalsOfReply(reply)) got.emplace_back(name, sb::GlobalValueText(*value));
    EXPECT_EQ(got, c.globals);
  }
}

// ---- Through the client ----

class GlobalsTest : public BridgeTest {
 protected:
  // The exact sequences below leave out the health requests and lines, which NextRequest and
  // LinesUntilSync then skip. Received() still counts them.
  GlobalsTest() { m_passOverHealth = true; }
  // Connect with `globals` watched (and "Alerts" absent), through the second Subscribe and the
  // GetGlobals request.
  void Connect(std::string_view globals) {
    // Set before connecting, because the client sends GetEvents as part of the greeting.
    m_sbFake.SetEventsReply(peers::StreamerBot::EventsReply::List, R"({"General":["Custom"]})");
    ConnectAndGreet(WithGlobals(m_sbFake.Port(), globals));
    ASSERT_EQ(NextRequest(), kGetEvents);
    ASSERT_EQ(NextRequest(), kSubscribeWithGlobals);
    ASSERT_EQ(NextRequest(), kGetGlobals);
  }
  // `valueJson` is pasted in as raw JSON, so a string has to bring its own quotes. The event is
  // marked persisted, since one for a temporary global is ignored.
  void Update(std::string_view name, std::string_view valueJson) {
    ASSERT_TRUE(m_sbFake.SendEvent("Misc", "GlobalVariableUpdated",
                                   R"({"name":")" + std::string(name) + R"(","oldValue":0,"newValue":)" +
                                       std::string(valueJson) + R"(,"persisted":true,"lastWrite":"t"})"));
  }
};

TEST_F(GlobalsTest, EachReplyShapeCreatesTheWatchedStatesOnly) {
  // data() can serve as a C string here because kTwoGlobals views a whole literal, which ends in a
  // null character.
  const std::pair<const char*, const char*> shapes[] = {
      {"ObjectKeyedByName", kTwoGlobals.data()},
      {"List", R"("variables":[{"name":"other","value":1},{"name":"wins","value":3},)"
               R"({"name":"deaths","value":"4"}],"count":3)"},
  };
  for (const auto& [shape, members] : shapes) {
    SCOPED_TRACE(shape);
    m_sbFake.SetGlobals(members);
    // The first shape builds the client and the second reuses it over a reconnect, so the second
    // pass meets states that were created already. "missing" is in neither reply and must get no
    // state.
    if (!m_client) {
      Connect("wins, deaths, missing");
    } else {
      m_sbFake.Drop();  // every connection reads them again
      ASSERT_EQ(NextRequest(), sbtest::kSubscribe);
      ASSERT_EQ(NextRequest(), sbtest::kGetActions);
      ASSERT_EQ(NextRequest(), kGetEvents);
      ASSERT_EQ(NextRequest(), kSubscribeWithGlobals);
      ASSERT_EQ(NextRequest(), kGetGlobals);
    }
    Lines lines = LinesUntilSync();
    // The reconnect's own lines ("Disconnected", "Connected", the choices) come first.
    std::erase_if(lines, [](const std::string& line) { return line.find("streamerbot_global.") == std::string::npos; });
    if (std::string_view(shape) == "List") {
      // The states exist already: only their values are written.
      EXPECT_EQ(lines, (Lines{Global("wins", "3"), Global("deaths", "4")}));
    } else {
      // The lines follow the order of the reply, not of the setting, which names "wins" first.
      EXPECT_EQ(lines, (Lines{Create("deaths"), Global("deaths", "4"), Create("wins"), Global("wins", "3")}));
    }
    // The count is of watched globals found, not of the three in the reply. The recorder keeps the
    // first pass's line, so the second pass waits for two.
    EXPECT_TRUE(m_log.WaitFor("Got 2 SB globals ✅\n", std::string_view(shape) == "List" ? 2 : 1));
  }
}

TEST_F(GlobalsTest, UpdatesCreationsAndDeletionsFollowLive) {
  m_sbFake.SetGlobals(std::string(kTwoGlobals));
  Connect("deaths,queue");
  // "queue" is watched but not in the reply, so its state is created only when its creation event
  // comes.
  EXPECT_EQ(LinesUntilSync(), (Lines{Create("deaths"), Global("deaths", "4")}));

  Update("deaths", "5");
  Update("deaths", R"("six")");
  Update("wins", "9");  // not watched
  // A creation carries its value under "value", an update under "newValue".
  ASSERT_TRUE(m_sbFake.SendEvent("Misc", "GlobalVariableCreated",
                                 R"({"name":"queue","value":["a","b"],"persisted":true,"lastWrite":"t"})"));
  ASSERT_TRUE(m_sbFake.SendEvent("Misc", "GlobalVariableUpdated",
                                 R"({"name":"deaths","newValue":99,"persisted":false})"));  // a temporary global
  // A deletion does not remove the state: it only empties it, which is the Global("deaths", "")
  // expected below.
  ASSERT_TRUE(m_sbFake.SendEvent("Misc", "GlobalVariableDeleted", R"({"name":"deaths","persisted":true})"));
  // Payloads that cannot be read are passed over.
  ASSERT_TRUE(m_sbFake.SendEvent("Misc", "GlobalVariableUpdated", R"("deaths")"));
  ASSERT_TRUE(m_sbFake.SendEvent("Misc", "GlobalVariableUpdated", R"({"name":7,"newValue":1})"));
  ASSERT_TRUE(m_sbFake.SendEvent("Misc", "GlobalVariableUpdated", ""));
  Update("queue", "null");
  // Neither the unwatched "wins", the temporary 99 nor the unreadable payloads leave a line. The
  // array is JSON text inside a JSON string, hence its escaped quotes.
  EXPECT_EQ(LinesUntilSync(), (Lines{Global("deaths", "5"), Global("deaths", "six"), Create("queue"),
                                     Global("queue", R"([\"a\",\"b\"])"), Global("deaths", ""), Global("queue", "")}));
  EXPECT_EQ(m_log.Stdout(), "");
}

TEST_F(GlobalsTest, ValuesAndStatesAreBoundedAndEachRefusalLoggedOnceWithTheName) {
  // One value a byte over the limit, ending in a character that would be split, and more
  // globals than get states.
  const std::string longValue = std::string(sb::kMaxGlobalValueBytes - 1, 'x') + "é";
  // With the limit at 4096, the value is 4095 + 2 = 4097 bytes. A cut at 4096 would split the "é",
  // so only the 4095 x's remain.
  std::string members = R"("variables":{"long":{"name":"long","value":")" + longValue + R"("})";
  // Adds g0 to g1000, which with "long" makes 1002 globals for 1000 states.
  for (std::size_t i = 0; i < sb::kMaxGlobalStates + 1; ++i) {
    const std::string number = std::to_string(i);
    members.append(R"(,"g)").append(number).append(R"(":{"name":"g)").append(number).append(R"(","value":1})");
  }
  members += "}";
  m_sbFake.SetGlobals(members);
  Connect("*");
  Lines lines = LinesUntilSync();
  // Two lines for each state, its creation and its value.
  ASSERT_EQ(lines.size(), 2 * sb::kMaxGlobalStates);
  EXPECT_EQ(lines[0], Create("long"));
  EXPECT_EQ(lines[1], Global("long", std::string(sb::kMaxGlobalValueBytes - 1, 'x')));
  // "long" takes the first place, so the 1000th state is g998 and g999 is the first one refused.
  EXPECT_EQ(lines.back(), Global("g998", "1"));
  // This text and the next spell out the limits and names: they must change along with the
  // constants.
  const std::string full = "StreamerBot global g999 is not shown: at most 1000 globals get a state\n";
  const std::string cut = "StreamerBot global long is longer than 4096 bytes: its state shows the beginning\n";
  EXPECT_TRUE(m_log.WaitFor(full));
  EXPECT_TRUE(m_log.WaitFor(cut));

  // Again: a state for neither, and nothing logged twice.
  Update("g1000", "2");
  // Update pastes raw JSON, so the quotes are added here.
  std::string quoted = "\"";
  quoted += longValue;
  quoted += '"';
  Update("long", quoted);
  EXPECT_EQ(LinesUntilSync(), (Lines{Global("long", std::string(sb::kMaxGlobalValueBytes - 1, 'x'))}));
  // Counted only after the sync, when both updates have been handled; earlier, a second log line
  // could still be on its way.
  EXPECT_EQ(m_log.Count(full), 1u);
  EXPECT_EQ(m_log.Count(cut), 1u);
}

TEST_F(GlobalsTest, SettingsChangesApplyOnTheOpenConnection) {
  m_sbFake.SetGlobals(std::string(kTwoGlobals));
  m_sbFake.SetEventsReply(peers::StreamerBot::EventsReply::List, R"({"General":["Custom"]})");
  // None watched: today's greeting and nothing more.
  ConnectAndGreet(WithGlobals(m_sbFake.Port(), ""));
  EXPECT_EQ(LinesUntilSync(), Lines{});
  // Seven requests follow: GetEvents, Subscribe and GetGlobals for "wins", GetGlobals for
  // "deaths", UnSubscribe for none, then Subscribe and GetGlobals for "deaths" again.
  const std::size_t received = m_sbFake.Received().size();

  // Only "Globals" differs between the calls, and each returns once the settings callback has run,
  // so the requests checked next belong to that change.
  const auto settings = [&](std::string_view globals) { ChangeSettings(WithGlobals(m_sbFake.Port(), globals)); };
  settings("wins");
  EXPECT_EQ(NextRequest(), kGetEvents);
  EXPECT_EQ(NextRequest(), kSubscribeWithGlobals);
  EXPECT_EQ(NextRequest(), kGetGlobals);
  EXPECT_EQ(LinesUntilSync(), (Lines{Create("wins"), Global("wins", "3")}));

  // A name added: read again; a name removed: no longer updated, its state stays.
  settings("deaths");
  // The events are subscribed already, so only the values are requested.
  EXPECT_EQ(NextRequest(), kGetGlobals);
  Update("wins", "4");
  Update("deaths", "5");
  // The 4 comes from the reply and the 5 from the live event; the update of "wins" leaves no line.
  EXPECT_EQ(LinesUntilSync(), (Lines{Create("deaths"), Global("deaths", "4"), Global("deaths", "5")}));

  // None again: the events are unsubscribed and followed no more.
  settings("");
  EXPECT_EQ(NextRequest(), R"({"request":"UnSubscribe","id":"UnSubscribe","events":{"Misc":[)"
                           R"("GlobalVariableUpdated","GlobalVariableCreated","GlobalVariableDeleted"]}})");
  Update("deaths", "6");
  EXPECT_EQ(LinesUntilSync(), Lines{});
  settings("deaths");
  // Only the global-variable events are subscribed again, and GetEvents is not repeated on this
  // connection.
  EXPECT_EQ(NextRequest(), R"({"request":"Subscribe","id":"Subscribe","events":{"Misc":[)"
                           R"("GlobalVariableUpdated","GlobalVariableCreated","GlobalVariableDeleted"]}})");
  EXPECT_EQ(NextRequest(), kGetGlobals);
  EXPECT_EQ(LinesUntilSync(), (Lines{Global("deaths", "4")}));
  // Seven, and the two requests that read the session's health.
  EXPECT_EQ(m_sbFake.Received().size(), received + 7 + 2);
}

TEST_F(GlobalsTest, RefusedGetGlobalsIsLoggedAsAnyRefusal) {
  m_sbFake.SetGlobals(std::nullopt);
  m_sbFake.SetEventsReply(peers::StreamerBot::EventsReply::List, R"({"General":["Custom"]})");
  Connect("deaths");
  // The stand-in leaves GetGlobals unanswered unless told: a server that refuses it instead.
  ASSERT_TRUE(m_sbFake.SendText(R"({"status":"error","id":"getGlobals","error":"Request not allowed"})"));
  EXPECT_TRUE(m_log.WaitFor("StreamerBot refused request getGlobals: Request not allowed\n"));
  // States are created from a reply or an event, not from the setting, so after a refusal "deaths"
  // has none.
  EXPECT_EQ(LinesUntilSync(), Lines{});
}

}  // namespace
