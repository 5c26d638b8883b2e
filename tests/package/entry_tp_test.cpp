// entry.tp (generated from the catalogue and packaging/entry.tp.in) against the code: Touch Portal
// only offers what entry.tp declares and only sends ids from it, so every id the plugin reads or
// writes has to be declared there, under the same spelling, and every action declared there has
// to be routed. Events watch states: each has to name a declared state and offer what that state
// can hold. The generator makes it from the catalogue; these tests hold the catalogue to the code
// that uses it (the routing, the alert table, the states set) and to Touch Portal's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "main/ids.hpp"
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "main/actions.hpp"
#include "modules/streamerbot/alerts.hpp"

namespace {

using Value = boost::json::value;

const Value& Parsed() {
  static const Value root = [] {
    std::ifstream in(BRINDLE_ENTRY_TP, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    Value value = boost::json::parse(text.str(), ec);
    if (!in || ec || !value.is_object()) {
      ADD_FAILURE() << BRINDLE_ENTRY_TP << " is not a JSON object: " << ec.message();
      return Value{};
    }
    return value;
  }();
  return root;
}

// The member `key` of `object` when it has that kind, else nullptr.
const Value* Member(const Value& object, std::string_view key, boost::json::kind kind) {
  const auto* members = object.if_object();
  const Value* v = members ? members->if_contains(key) : nullptr;
  return v && v->kind() == kind ? v : nullptr;
}

std::string Str(const Value& text) { return std::string(text.get_string()); }

std::string Text(const Value& object, std::string_view key) {
  const Value* v = Member(object, key, boost::json::kind::string);
  return v ? Str(*v) : "<no text member \"" + std::string(key) + "\">";
}

// The members named `key` of every category, each an array of objects.
std::vector<const Value*> FromCategories(std::string_view key) {
  std::vector<const Value*> out;
  const Value* categories = Member(Parsed(), "categories", boost::json::kind::array);
  if (!categories) {
    ADD_FAILURE() << "entry.tp has no \"categories\" array";
    return out;
  }
  for (const auto& category : categories->get_array()) {
    const Value* list = Member(category, key, boost::json::kind::array);
    if (!list) continue;
    for (const auto& item : list->get_array()) out.push_back(&item);
  }
  return out;
}

std::map<std::string, const Value*> ById(const std::vector<const Value*>& items) {
  std::map<std::string, const Value*> byId;
  for (const Value* item : items) {
    const std::string id = Text(*item, "id");
    EXPECT_TRUE(byId.emplace(id, item).second) << "\"" << id << "\" is declared twice";
  }
  return byId;
}

template <class Map>
std::set<std::string> Keys(const Map& map) {
  std::set<std::string> keys;
  for (const auto& [key, value] : map) keys.insert(key);
  return keys;
}

TEST(EntryTpTest, DeclaresThePluginIdAndTheReleaseVersion) {
  const Value& root = Parsed();
  EXPECT_EQ(Text(root, "id"), ids::kPluginId);
  EXPECT_EQ(Text(root, "id"), "Brindle_StreamerBot");
  const Value* version = Member(root, "version", boost::json::kind::int64);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->get_int64(), 4);
}

TEST(EntryTpTest, DeclaresExactlyTheActionsTheRoutingKnows) {
  const auto declared = ById(FromCategories("actions"));
  std::set<std::string> routed;
  for (auto id : ids::kActions) routed.emplace(id);
  EXPECT_EQ(Keys(declared), routed);

  // Each declared action, with its data items filled in the order entry.tp gives them, reaches
  // the routing: the target is the first item, arguments the second.
  for (const auto& [id, action] : declared) {
    SCOPED_TRACE(id);
    tp::TP_Action sent{std::string(ids::kPluginId), id, "action", {}};
    const Value* data = Member(*action, "data", boost::json::kind::array);
    ASSERT_NE(data, nullptr);
    const std::vector<std::string> values = {"Target", "a=1", "hello"};
    ASSERT_LE(data->get_array().size(), values.size());
    for (std::size_t i = 0; i < data->get_array().size(); ++i)
      sent.Data.push_back({Text(data->get_array()[i], "id"), values[i]});

    const auto result = app::RouteAction(sent);
    EXPECT_NE(result.logLine, "") << "not routed";
    if (id == ids::kActionClearCredits) {
      EXPECT_EQ(result.kind, app::RoutedAction::Kind::ClearCredits);
      continue;
    }
    if (id == ids::kActionChatMessage) {
      // Its first item is a platform: the declared choices are each routed.
      for (const auto& choice : Member(data->get_array()[0], "valueChoices", boost::json::kind::array)->get_array()) {
        sent.Data[0].Value = Str(choice);
        EXPECT_EQ(app::RouteAction(sent).kind, app::RoutedAction::Kind::ChatMessage) << Str(choice);
      }
      continue;
    }
    if (id == ids::kActionTestCredits) {
      EXPECT_EQ(result.kind, app::RoutedAction::Kind::TestCredits);
      continue;
    }
    if (id == ids::kActionCodeTrigger) {
      EXPECT_EQ(result.kind, app::RoutedAction::Kind::CodeTrigger);
      EXPECT_EQ(result.trigger, "Target");
      EXPECT_EQ(result.args, (std::map<std::string, std::string>{{"a", "1"}}));
      EXPECT_EQ(Text(data->get_array()[0], "id"), ids::kChoiceCodeTriggers) << "the list the plugin fills";
      EXPECT_EQ(Text(data->get_array()[0], "type"), "choice");
      continue;
    }
    EXPECT_EQ(result.kind, app::RoutedAction::Kind::Trigger);
    EXPECT_EQ(result.request.Action.ID + result.request.Action.Name, "Target");
    if (data->get_array().size() == 2) {
      EXPECT_EQ(result.request.Args, (std::map<std::string, std::string>{{"a", "1"}}));
    }

    // Touch Portal shows the items inline where the format names them.
    const std::string format = Text(*action, "format");
    for (const auto& item : data->get_array()) {
      EXPECT_NE(format.find("{$" + Text(item, "id") + "$}"), std::string::npos)
          << "format \"" << format << "\" lacks " << Text(item, "id");
    }
  }
}

TEST(EntryTpTest, ListActionsChooseFromTheListThePluginFills) {
  const auto declared = ById(FromCategories("actions"));
  for (auto id : {ids::kActionList, ids::kActionListArgs}) {
    SCOPED_TRACE(std::string(id));
    const auto it = declared.find(std::string(id));
    ASSERT_NE(it, declared.end());
    const Value* data = Member(*it->second, "data", boost::json::kind::array);
    ASSERT_NE(data, nullptr);
    ASSERT_FALSE(data->get_array().empty());
    EXPECT_EQ(Text(data->get_array()[0], "id"), ids::kChoiceActionList);
    EXPECT_EQ(Text(data->get_array()[0], "id"), "actionList");
    EXPECT_EQ(Text(data->get_array()[0], "type"), "choice");
  }
}

TEST(EntryTpTest, DeclaresEveryStateThePluginSets) {
  const auto declared = ById(FromCategories("states"));
  const std::vector<std::string> all = ids::AllStates();
  std::set<std::string> set(all.begin(), all.end());
  EXPECT_EQ(set.size(), all.size()) << "a state id appears twice in ids::AllStates()";
  // And the "last …" states of the alert table (some of them today's donation states).
  for (const auto& alert : sb::AlertTable()) {
    for (const auto& value : alert.values) {
      if (!value.state.empty()) set.emplace(value.state);
    }
  }
  EXPECT_EQ(Keys(declared), set);
}

// The text members of an array member, in order.
std::vector<std::string> Texts(const Value& object, std::string_view key) {
  std::vector<std::string> out;
  const Value* list = Member(object, key, boost::json::kind::array);
  if (!list) return out;
  for (const auto& item : list->get_array()) out.push_back(item.is_string() ? Str(item) : "<not text>");
  return out;
}

TEST(EntryTpTest, EventsWatchDeclaredStatesAndOfferWhatTheyCanHold) {
  const auto states = ById(FromCategories("states"));
  const auto events = ById(FromCategories("events"));
  ASSERT_FALSE(events.empty());
  std::set<std::string> watched;
  for (const auto& [id, event] : events) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Text(*event, "type"), "communicate");
    // Alerts fire by the plugin's word, not on a state: the next test holds them.
    if (Member(*event, "localstates", boost::json::kind::array)) continue;
    EXPECT_NE(Text(*event, "format").find("$val"), std::string::npos) << "the format shows no value to compare";
    const std::string stateId = Text(*event, "valueStateId");
    watched.insert(stateId);
    const auto state = states.find(stateId);
    ASSERT_NE(state, states.end()) << "valueStateId \"" << stateId << "\" is not a declared state";

    // A state with a fixed set of values gets a drop-down of some of them; any other state a
    // text box whose text Touch Portal compares with the state's value.
    const std::vector<std::string> choices = Texts(*event, "valueChoices");
    ASSERT_NE(Member(*event, "valueChoices", boost::json::kind::array), nullptr)
        << "Touch Portal requires valueChoices";
    if (Text(*state->second, "type") == "choice") {
      EXPECT_EQ(Text(*event, "valueType"), "choice");
      EXPECT_FALSE(choices.empty());
      const std::vector<std::string> held = Texts(*state->second, "valueChoices");
      for (const auto& choice : choices) {
        EXPECT_NE(std::find(held.begin(), held.end(), choice), held.end())
            << "\"" << choice << "\" is not a value of " << stateId;
      }
    } else {
      EXPECT_EQ(Text(*event, "valueType"), "text");
      EXPECT_TRUE(choices.empty());
    }
  }

  // The moments streamers build on each have an event.
  const std::set<std::string> expected = {
      std::string(ids::kStateConnected),       std::string(ids::kStateCheerAmount),
      std::string(ids::kStatePollActive),      std::string(ids::kStatePredictionActive),
      std::string(ids::kStateHypeTrainActive), std::string(ids::kStateHypeTrainLevel),
      std::string(ids::kStateYouTubeMessage),  std::string(ids::kStateDonationAmount),
      "streamerbot_twitch_stream_live"};
  EXPECT_EQ(watched, expected);
}

// The sub-category of an alert group's events, and the parent group of its states.
std::string GroupSubCategory(sb::AlertGroup group) {
  switch (group) {
    case sb::AlertGroup::Twitch: return "Brindle_StreamerBot_main.twitch_alerts";
    case sb::AlertGroup::YouTube: return "Brindle_StreamerBot_main.youtube_alerts";
    case sb::AlertGroup::Kick: return "Brindle_StreamerBot_main.kick_alerts";
    case sb::AlertGroup::Donations: return "Brindle_StreamerBot_main.donation_alerts";
    case sb::AlertGroup::Stream: return "Brindle_StreamerBot_main.stream";
    case sb::AlertGroup::Chat: return "Brindle_StreamerBot_main.chat";
  }
  return {};
}

// entry.tp against the alert table, both ways: every alert's event with its name, local states
// (ids and names, in the table's order) and sub-category, and no event with local states that
// the table does not fire; the state events of alert states; the API version local states need.
TEST(EntryTpTest, AlertEventsAndStatesAreTheAlertTables) {
  const Value* api = Member(Parsed(), "api", boost::json::kind::int64);
  ASSERT_NE(api, nullptr);
  EXPECT_GE(api->get_int64(), 10) << "local states need API 10";

  const auto events = ById(FromCategories("events"));
  const auto states = ById(FromCategories("states"));
  std::set<std::string> fired;
  std::set<std::string> allIds;  // events, states and local states share no id
  for (const auto& [id, state] : states) allIds.insert(id);
  for (const auto& alert : sb::AlertTable()) {
    for (const auto& value : alert.values) {
      if (!value.state.empty()) {
        const auto state = states.find(std::string(value.state));
        ASSERT_NE(state, states.end()) << value.state;
        // Today's donation states keep their group; the others sit with their alert group.
        if (value.state.rfind("donation_", 0) != 0) {
          const std::string group = Text(*state->second, "parentGroup");
          EXPECT_NE(group.find(alert.group == sb::AlertGroup::Stream ? "stream" : "alerts"), std::string::npos)
              << value.state << " in " << group;
        }
      }
    }
    if (alert.event.empty()) continue;
    SCOPED_TRACE(std::string(alert.event));
    fired.emplace(alert.event);
    const auto it = events.find(std::string(alert.event));
    ASSERT_NE(it, events.end()) << "not declared";
    const Value& event = *it->second;
    EXPECT_EQ(Text(event, "name"), alert.eventName);
    EXPECT_EQ(Text(event, "subCategoryId"), GroupSubCategory(alert.group));
    EXPECT_EQ(Text(event, "valueStateId"), "");
    const Value* locals = Member(event, "localstates", boost::json::kind::array);
    ASSERT_NE(locals, nullptr);
    std::vector<std::pair<std::string, std::string>> declared;
    for (const auto& local : locals->get_array()) declared.emplace_back(Text(local, "id"), Text(local, "name"));
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& value : alert.values) {
      if (value.local.empty()) continue;
      expected.emplace_back(value.local, value.localName);
      EXPECT_TRUE(allIds.emplace(value.local).second) << value.local << " is used twice";
    }
    EXPECT_EQ(declared, expected);
  }
  // Polls, predictions and hype trains fire theirs on every occurrence.
  for (const catalogue::LocalEvent* moment : catalogue::MomentEvents()) {
    fired.emplace(moment->id);
    for (const auto& local : moment->locals) EXPECT_TRUE(allIds.emplace(local.id).second) << local.id;
  }
  // The error event is fired by the plugin's health, with the error text.
  {
    const auto it = events.find(std::string(ids::kEventError));
    ASSERT_NE(it, events.end()) << ids::kEventError << " is not declared";
    fired.emplace(ids::kEventError);
    EXPECT_EQ(Text(*it->second, "valueStateId"), "");
    EXPECT_EQ(Text(*it->second, "subCategoryId"), "Brindle_StreamerBot_main.health");
    const Value* locals = Member(*it->second, "localstates", boost::json::kind::array);
    ASSERT_NE(locals, nullptr);
    ASSERT_EQ(locals->get_array().size(), 1u);
    EXPECT_EQ(Text(locals->get_array()[0], "id"), ids::kLocalErrorText);
    EXPECT_TRUE(allIds.emplace(ids::kLocalErrorText).second);
  }
  // The ad break's end is fired by its countdown, with no local state.
  {
    const auto it = events.find(std::string(ids::kEventAdEnded));
    ASSERT_NE(it, events.end()) << ids::kEventAdEnded << " is not declared";
    fired.emplace(ids::kEventAdEnded);
    EXPECT_EQ(Text(*it->second, "subCategoryId"), "Brindle_StreamerBot_main.stream");
    const Value* locals = Member(*it->second, "localstates", boost::json::kind::array);
    ASSERT_NE(locals, nullptr);
    EXPECT_TRUE(locals->get_array().empty());
  }
  for (const auto& [id, event] : events) {
    if (Member(*event, "localstates", boost::json::kind::array)) {
      EXPECT_EQ(fired.count(id), 1u) << id << " is declared with local states but no alert fires it";
    }
  }
  for (const auto& stateEvent : catalogue::AlertStateEvents()) {
    SCOPED_TRACE(std::string(stateEvent.id));
    const auto it = events.find(std::string(stateEvent.id));
    ASSERT_NE(it, events.end()) << "not declared";
    EXPECT_EQ(Text(*it->second, "name"), stateEvent.name);
    EXPECT_EQ(Text(*it->second, "valueStateId"), stateEvent.state->id);
    EXPECT_EQ(Text(*it->second, "subCategoryId"), GroupSubCategory(sb::AlertGroup::Stream));
  }
}

TEST(EntryTpTest, ChoiceStatesStartAtOneOfTheirValues) {
  for (const auto& [id, state] : ById(FromCategories("states"))) {
    if (Text(*state, "type") != "choice") continue;
    SCOPED_TRACE(id);
    const std::vector<std::string> held = Texts(*state, "valueChoices");
    EXPECT_NE(std::find(held.begin(), held.end(), Text(*state, "default")), held.end());
  }
}

// Touch Portal shows events and actions under the sub-category they name, and states under their
// parent group; a sub-category id that is not declared would hide the item.
TEST(EntryTpTest, ItemsNameDeclaredSubCategoriesAndStatesHaveAGroup) {
  const auto subCategories = ById(FromCategories("subCategories"));
  for (std::string_view kind : {"events", "actions"}) {
    for (const auto& [id, item] : ById(FromCategories(kind))) {
      const Value* sub = Member(*item, "subCategoryId", boost::json::kind::string);
      if (!sub) continue;
      EXPECT_EQ(subCategories.count(Str(*sub)), 1u) << id << " names the undeclared sub-category " << Str(*sub);
    }
  }
  for (const auto& [id, state] : ById(FromCategories("states"))) {
    const Value* group = Member(*state, "parentGroup", boost::json::kind::string);
    EXPECT_TRUE(group && !group->get_string().empty()) << id << " has no parent group";
  }
}

TEST(EntryTpTest, SettingsCarryTheNamesThePluginReads) {
  const Value* settings = Member(Parsed(), "settings", boost::json::kind::array);
  ASSERT_NE(settings, nullptr);
  std::map<std::string, const Value*> byName;
  for (const auto& setting : settings->get_array()) {
    EXPECT_TRUE(byName.emplace(Text(setting, "name"), &setting).second) << Text(setting, "name") << " twice";
  }

  struct Expected {
    std::string_view name;
    bool password;
  } expected[] = {
      {ids::kSettingAddress, false},        {ids::kSettingPort, false},         {ids::kSettingEndpoint, false},
      {ids::kSettingReconnectDelay, false}, {ids::kSettingHideDisabled, false}, {ids::kSettingPassword, true},
      {ids::kSettingAlerts, false},         {ids::kSettingGlobals, false},
  };
  std::set<std::string> names;
  for (const auto& e : expected) {
    SCOPED_TRACE(std::string(e.name));
    names.emplace(e.name);
    const auto it = byName.find(std::string(e.name));
    ASSERT_NE(it, byName.end()) << "not declared";
    const Value& setting = *it->second;
    EXPECT_EQ(Text(setting, "type"), "text");
    const Value* isPassword = Member(setting, "isPassword", boost::json::kind::bool_);
    EXPECT_EQ(isPassword && isPassword->get_bool(), e.password);
    // No password is shipped: the field starts empty.
    if (e.password) {
      EXPECT_EQ(Text(setting, "default"), "");
    }
    // A new install gets every alert without reading anything.
    if (e.name == ids::kSettingAlerts) {
      EXPECT_EQ(Text(setting, "default"), "all");
    }
  }
  EXPECT_EQ(Keys(byName), names);
}

}  // namespace

// Every "id" member anywhere below `value`.
void CollectIds(const Value& value, std::vector<std::string>& out) {
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      if (member.key() == "id" && member.value().is_string()) out.push_back(Str(member.value()));
      CollectIds(member.value(), out);
    }
  } else if (const auto* array = value.if_array()) {
    for (const auto& item : *array) CollectIds(item, out);
  }
}

// Touch Portal asks for ids unique across all plugins. The ids of the plugin's first declaration
// keep their names, since users' pages store them; every id added since carries the plugin's
// prefix "streamerbot_" (sub-categories sit under the plugin's own category id).
TEST(EntryTpTest, IdsAddedSinceTheFirstDeclarationCarryThePluginPrefix) {
  std::set<std::string> original = {
      "Brindle_StreamerBot", "Brindle_StreamerBot_main", "actionList", "update_notification",
      // States
      "twitch_last_cheer", "twitch_cheer_amount", "twitch_poll_active", "twitch_poll_title", "twitch_poll_id",
      "twitch_poll_winner", "twitch_prediction_active", "twitch_prediction_title", "twitch_prediction_id",
      "twitch_prediction_winner", "twitch_hypetrain_active", "twitch_hypetrain_level", "youtube_last_chat_user",
      "youtube_last_chat_msg", "donation_user", "donation_amount",
      // Events on those states
      "brindle_sb_event_connection", "brindle_sb_event_cheer", "brindle_sb_event_poll", "brindle_sb_event_prediction",
      "brindle_sb_event_hypetrain", "brindle_sb_event_hypetrain_level", "brindle_sb_event_youtube_chat",
      "brindle_sb_event_donation"};
  for (int n = 1; n <= 5; ++n) {
    original.insert("twitch_poll_opt" + std::to_string(n));
    original.insert("twitch_poll_opt" + std::to_string(n) + "_id");
  }
  for (int n = 1; n <= 10; ++n) {
    original.insert("twitch_prediction_opt" + std::to_string(n));
    original.insert("twitch_prediction_opt" + std::to_string(n) + "_id");
  }
  std::vector<std::string> all;
  CollectIds(Parsed(), all);
  // The notifications are shown at run time, not declared.
  all.emplace_back(ids::kUpdateNotification);
  all.emplace_back(ids::kPasswordNotification);
  EXPECT_GT(all.size(), 200u);
  for (const auto& id : all) {
    const bool prefixed = id.rfind("streamerbot_", 0) == 0 || id.rfind("Brindle_StreamerBot_main.", 0) == 0;
    EXPECT_TRUE(prefixed || original.count(id) == 1) << id;
  }
}
