// Touch Portal actions routed to Streamer.bot requests, and their log lines.

#include "main/actions.hpp"

#include <gtest/gtest.h>

namespace {

using Kind = app::RoutedAction::Kind;
using Args = std::map<std::string, std::string>;

// Builds an action whose data items get the ids item0, item1 and so on, in the order of `values`:
// {"Shout", "a=1"} becomes item0 = "Shout" and item1 = "a=1". The ids say nothing about an item's
// role, so a route that depended on them would fail these tests.
tp::TP_Action Make(std::string id, std::vector<std::string> values) {
  tp::TP_Action a{"Brindle_StreamerBot", std::move(id), "action", {}};
  int n = 0;
  // `values` is the function's own copy, so moving out of it leaves the caller's vector intact;
  // the chat test relies on that when it passes its table data.
  for (auto& v : values) a.Data.push_back({"item" + std::to_string(n++), std::move(v)});
  return a;
}

// Each row gives an action and the kind, log line, action name, action id and arguments expected
// from it. The arguments text is split at commas with the space after them dropped, so "b=2, a=1"
// yields a = 1 and b = 2, while a text without an equals sign yields no arguments. A third data
// item is ignored: {"S", "a=1", "c=3"} gives only a = 1.
TEST(ActionsTest, RoutesEachActionIdByTheTable) {
  struct Case {
    tp::TP_Action action;
    Kind kind;
    std::string log;
    std::string name, id;
    // A trailing {} in a row means no arguments at all, not an empty map.
    std::optional<Args> args;
  } cases[] = {
      {Make("streamerbot_clearCredits", {}), Kind::ClearCredits, "Clear Credits Triggered", "", "", {}},
      {Make("streamerbot_clearCredits", {"x", "a=1"}), Kind::ClearCredits, "Clear Credits Triggered", "", "", {}},
      {Make("streamerbot_testCredits", {}), Kind::TestCredits, "Test Credits Triggered", "", "", {}},
      {Make("streamerbot_chatMessage", {"Twitch", "bot"}),
       Kind::Nothing,
       "Action \"streamerbot_chatMessage\" arrived without its three data items; nothing was sent to StreamerBot",
       "",
       "",
       {}},
      {Make("streamerbot_chatMessage", {"TikTok", "bot", "hi"}),
       Kind::Nothing,
       "Chat message for the unknown platform \"TikTok\"; nothing was sent to StreamerBot",
       "",
       "",
       {}},
      {Make("streamerbot_id", {"abc-123"}), Kind::Trigger, "Triggered \"abc-123\"", "", "abc-123", {}},
      {Make("streamerbot_id_ad", {"abc", "a=1"}), Kind::Trigger, "Triggered \"abc\"", "", "abc", Args{{"a", "1"}}},
      {Make("streamerbot_name", {"Shout", ""}), Kind::Trigger, "Triggered \"Shout\"", "Shout", "", {}},
      {Make("streamerbot_name", {"Shout", "no equals"}), Kind::Trigger, "Triggered \"Shout\"", "Shout", "", {}},
      {Make("streamerbot_list", {"Shout", "k=v"}), Kind::Trigger, "Triggered \"Shout\"", "Shout", "", Args{{"k", "v"}}},
      {Make("streamerbot_list_ad", {"Q&A", "b=2, a=1"}), Kind::Trigger, "Triggered \"Q&A\"", "Q&A", "",
       Args{{"a", "1"}, {"b", "2"}}},
      {Make("streamerbot_name_ad", {"S", "a=1", "c=3"}), Kind::Trigger, "Triggered \"S\"", "S", "", Args{{"a", "1"}}},
      {Make("streamerbot_name_ad", {"", "foo"}), Kind::Trigger, "Triggered \"\"", "", "", {}},
      // Positions decide, not the items' ids: a swapped pair sends the arguments text as the name.
      {Make("streamerbot_name_ad", {"a=1", "Shout"}), Kind::Trigger, "Triggered \"a=1\"", "a=1", "", {}},
      // Any other id, letter case included: an empty line and an empty request.
      {Make("streamerbot_Name", {"Shout", "a=1"}), Kind::Trigger, "", "", "", {}},
      {Make("other", {}), Kind::Trigger, "", "", "", {}},
      // Id and name actions without data send nothing.
      {Make("streamerbot_id", {}),
       Kind::Nothing,
       "Action \"streamerbot_id\" arrived without data items; nothing was sent to StreamerBot",
       "",
       "",
       {}},
  };
  for (const auto& c : cases) {
    // Several rows share an action id, so the number of data items is added to narrow down which
    // row failed.
    SCOPED_TRACE(c.action.ActionID + " " + testing::PrintToString(c.action.Data.size()));
    auto r = app::RouteAction(c.action);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.logLine, c.log);
    EXPECT_EQ(r.request.Action.Name, c.name);
    EXPECT_EQ(r.request.Action.ID, c.id);
    // An empty optional equals only another empty optional, so a route that returned an empty map
    // for "no equals" would fail here.
    EXPECT_EQ(r.request.Args, c.args);
    // Routing leaves the request's own name and id empty for every row; this ID is not Action.ID,
    // which holds the id of the action to run.
    EXPECT_EQ(r.request.Request, "");
    EXPECT_EQ(r.request.ID, "");
  }
}

// The platform is matched in any of the letter cases listed and comes out in lower case, so "KICK"
// gives "kick". "broadcaster" selects the broadcaster account with or without a capital, and an
// empty account text falls back to the bot.
TEST(ActionsTest, ChatMessagesNameThePlatformAsStreamerBotDoesAndPickTheAccount) {
  struct Case {
    std::vector<std::string> data;
    std::string platform;
    bool bot;
  } cases[] = {
      {{"Twitch", "bot", "hi"}, "twitch", true},
      {{"YouTube", "broadcaster", "hi"}, "youtube", false},
      {{"KICK", "Broadcaster", "hi"}, "kick", false},
      {{"kick", "", "hi"}, "kick", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data[0] + " " + c.data[1]);
    const auto r = app::RouteAction(Make("streamerbot_chatMessage", c.data));
    EXPECT_EQ(r.kind, Kind::ChatMessage);
    EXPECT_EQ(r.platform, c.platform);
    EXPECT_EQ(r.bot, c.bot);
    EXPECT_EQ(r.message, "hi");
    // The log line carries the lower-case platform and not the text received: the "KICK" row
    // expects "Chat Message Triggered (kick)".
    EXPECT_EQ(r.logLine, "Chat Message Triggered (" + c.platform + ")");
  }
}

}  // namespace

namespace {

// An empty trigger name and missing data are refused alike, with the same log line, whereas a name
// action with an empty name is still routed as a trigger. A missing arguments item is no reason to
// refuse: {"Channel Created"} alone is routed with no arguments.
TEST(ActionsTest, CodeTriggersCarryTheChoiceAndArgumentsAndNeedATrigger) {
  struct Case {
    std::vector<std::string> data;
    Kind kind;
    std::string log;
    std::string trigger;
    // A plain map here, not an optional: a missing arguments item and one without an equals sign
    // both come out as an empty map.
    Args args;
  } cases[] = {
      {{"Channel Created", "name=general, id=5"},
       Kind::CodeTrigger,
       "Triggered code trigger \"Channel Created\"",
       "Channel Created",
       {{"id", "5"}, {"name", "general"}}},
      {{"Channel Created", "no equals"},
       Kind::CodeTrigger,
       "Triggered code trigger \"Channel Created\"",
       "Channel Created",
       {}},
      {{"Channel Created"}, Kind::CodeTrigger, "Triggered code trigger \"Channel Created\"", "Channel Created", {}},
      {{"", "a=1"},
       Kind::Nothing,
       "Action \"streamerbot_codeTrigger\" arrived without a code trigger; nothing was sent to StreamerBot",
       "",
       {}},
      {{},
       Kind::Nothing,
       "Action \"streamerbot_codeTrigger\" arrived without a code trigger; nothing was sent to StreamerBot",
       "",
       {}},
  };
  for (const auto& c : cases) {
    // Every row uses the same action id, so the data itself is printed to identify the failing
    // one.
    SCOPED_TRACE(testing::PrintToString(c.data));
    const auto r = app::RouteAction(Make("streamerbot_codeTrigger", c.data));
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.logLine, c.log);
    EXPECT_EQ(r.trigger, c.trigger);
    EXPECT_EQ(r.args, c.args);
  }
}

}  // namespace
