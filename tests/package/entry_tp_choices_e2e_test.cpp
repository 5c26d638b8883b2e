// The drop-downs entry.tp offers, against the built program: for every choice state, and every
// event watching one, the values declared are exactly the values the plugin sets while it runs
// between the fake Touch Portal on 127.0.0.1:12136 and the fake Streamer.bot. A value the plugin
// sets but entry.tp does not declare can never be picked in an event; a declared value the plugin
// never sets is an event that never fires.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "peers/streamerbot.hpp"
#include "peers/touch_portal.hpp"
#include "peers/process.hpp"

namespace {

using namespace std::chrono_literals;
using Value = boost::json::value;
using Values = std::map<std::string, std::set<std::string>>;  // state id -> values

std::optional<Value> Parse(std::string_view text) {
  boost::system::error_code ec;
  Value value = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

std::optional<Value> ParseFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

// The member `key` of `object`, or nullptr.
const Value* Find(const Value& object, std::string_view key) {
  const auto* members = object.if_object();
  return members ? members->if_contains(key) : nullptr;
}

std::string TextOf(const Value& object, std::string_view key) {
  const Value* v = Find(object, key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// The items of the array member `key` of `object`; none when it is not an array.
const boost::json::array& Items(const Value& object, std::string_view key) {
  static const boost::json::array none;
  const Value* v = Find(object, key);
  return v && v->is_array() ? v->get_array() : none;
}

std::set<std::string> ChoicesOf(const Value& object) {
  std::set<std::string> out;
  for (const auto& item : Items(object, "valueChoices"))
    out.insert(item.is_string() ? std::string(item.get_string()) : "");
  return out;
}

std::string Show(const std::set<std::string>& values) {
  std::string out = "{";
  for (const auto& v : values) out += (out.size() > 1 ? ", \"" : "\"") + v + "\"";
  return out + "}";
}

// Reads the plugin's lines until the state `id` is set to `value`, recording every state update.
bool RecordUntil(peers::TouchPortal& touchPortal, Values& seen, std::string_view id, std::string_view value) {
  while (auto line = touchPortal.NextLine(30s)) {
    auto message = Parse(*line);
    if (!message || TextOf(*message, "type") != "stateUpdate") continue;
    const std::string state = TextOf(*message, "id");
    const std::string set = TextOf(*message, "value");
    seen[state].insert(set);
    if (state == id && set == value) return true;
  }
  return false;
}

TEST(EntryTpChoicesE2ETest, ChoiceStatesAndTheirEventsOfferExactlyTheValuesThePluginSets) {
  const auto entry = ParseFile(BRINDLE_ENTRY_TP);
  ASSERT_TRUE(entry && entry->is_object()) << BRINDLE_ENTRY_TP;

  peers::StreamerBot streamerBot;
  streamerBot.SetReply("GetBroadcaster", R"("platforms":{},"connected":[],"disconnected":[],"status":"ok")");
  peers::TouchPortal touchPortal(12136);
  peers::PluginProcess plugin;
  ASSERT_TRUE(touchPortal.WaitForClient(30s));
  ASSERT_TRUE(touchPortal.Pair(R"([{"Address":"127.0.0.1"},{"Websocket Port":")" + std::to_string(streamerBot.Port()) +
                               R"x("},{"Websocket Endpoint":"/"},{"Reconnect Delay (seconds)":"1"},)x"
                               R"({"Hide disabled actions":"false"},{"Alerts":"stream"}])"));
  ASSERT_TRUE(streamerBot.WaitForConnections(1, 60s)) << plugin.Stderr();

  // A session that starts and ends each thing a choice state follows, then loses Streamer.bot.
  Values seen;
  ASSERT_TRUE(RecordUntil(touchPortal, seen, "streamerbot_connected", "Connected")) << plugin.Stderr();
  const std::string choices = R"([{"id":"c1","title":"Yes"},{"id":"c2","title":"No"}])";
  ASSERT_TRUE(streamerBot.SendEvent("Twitch", "PollCreated", R"({"id":"p","title":"Poll","choices":)" + choices + "}"));
  ASSERT_TRUE(streamerBot.SendEvent("Twitch", "PollCompleted", R"({"winningChoice":{"title":"Yes"}})"));
  ASSERT_TRUE(
      streamerBot.SendEvent("Twitch", "PredictionCreated", R"({"id":"r","title":"Win?","outcomes":)" + choices + "}"));
  ASSERT_TRUE(streamerBot.SendEvent("Twitch", "PredictionCompleted", R"({"winning_outcome":{"title":"No"}})"));
  ASSERT_TRUE(streamerBot.SendEvent("Twitch", "HypeTrainStart", R"({"level":1})"));
  ASSERT_TRUE(streamerBot.SendEvent("Twitch", "HypeTrainEnd", R"({"level":2})"));
  ASSERT_TRUE(RecordUntil(touchPortal, seen, "twitch_hypetrain_active", "false")) << plugin.Stderr();
  ASSERT_TRUE(streamerBot.SendEvent("Twitch", "StreamOnline", "{}"));
  ASSERT_TRUE(streamerBot.SendEvent("Twitch", "StreamOffline", "{}"));
  ASSERT_TRUE(RecordUntil(touchPortal, seen, "streamerbot_twitch_stream_live", "false")) << plugin.Stderr();
  // An ad break of no length ends as it starts.
  ASSERT_TRUE(streamerBot.SendEvent("Twitch", "AdRun", R"({"length_seconds":0})"));
  ASSERT_TRUE(RecordUntil(touchPortal, seen, "streamerbot_twitch_ad_running", "false")) << plugin.Stderr();
  // Each platform connected in one session and not in the next.
  ASSERT_TRUE(RecordUntil(touchPortal, seen, "streamerbot_kick_broadcaster", "")) << plugin.Stderr();
  streamerBot.SetReply("GetBroadcaster",
                       R"("platforms":{"twitch":{"broadcastUser":"T"},"youtube":{"broadcastUserName":"Y"},)"
                       R"("kick":{"broadcasterUserName":"K"}},"connected":["twitch","youtube","kick"],)"
                       R"("disconnected":[],"status":"ok")");
  streamerBot.Drop();
  ASSERT_TRUE(RecordUntil(touchPortal, seen, "streamerbot_connected", "Disconnected")) << plugin.Stderr();
  ASSERT_TRUE(RecordUntil(touchPortal, seen, "streamerbot_kick_broadcaster", "K")) << plugin.Stderr();

  std::map<std::string, std::set<std::string>> declared;  // choice state id -> its valueChoices
  std::size_t events = 0;
  for (const auto& category : Items(*entry, "categories")) {
    for (const auto& state : Items(category, "states")) {
      if (TextOf(state, "type") == "choice") declared[TextOf(state, "id")] = ChoicesOf(state);
    }
  }
  ASSERT_FALSE(declared.empty());
  for (const auto& [id, values] : declared) {
    EXPECT_EQ(Show(values), Show(seen[id])) << "state " << id << ": declared, then set by the plugin";
  }
  for (const auto& category : Items(*entry, "categories")) {
    for (const auto& event : Items(category, "events")) {
      if (TextOf(event, "valueType") != "choice") continue;
      ++events;
      const std::string state = TextOf(event, "valueStateId");
      EXPECT_EQ(Show(ChoicesOf(event)), Show(seen[state]))
          << "event " << TextOf(event, "id") << " on " << state << ": offered, then set by the plugin";
    }
  }
  EXPECT_GT(events, 0u);

  touchPortal.SendLine(R"({"type":"closePlugin","pluginId":"Brindle_StreamerBot"})");
  EXPECT_EQ(plugin.Wait(30s), 0);
}

}  // namespace
