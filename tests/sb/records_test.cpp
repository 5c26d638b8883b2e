// The Streamer.bot records read from and written as JSON.

#include "modules/streamerbot/records.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/json.hpp"
#include "modules/streamerbot/alerts.hpp"
#include "modules/streamerbot/client.hpp"
#include "modules/streamerbot/globals.hpp"

namespace {

using common::json::Decode;
using common::json::Encode;

// Both requests are compared byte for byte, so the order of the members and of the event names
// counts as much as their presence. Encode stops at the closing brace; the line feed that ends a
// request on the wire is no part of the record.
TEST(SbRecordsTest, SubscribeAndGetActionsAreWrittenExactlyWithoutLineFeed) {
  const std::string subscribe = Encode(sb::SubscribeRequest{});
  EXPECT_EQ(subscribe,
            R"({"request":"Subscribe","id":"Subscribe","events":{"Twitch":["Cheer","PollCreated","PollCompleted",)"
            R"("PollTerminated","PredictionCreated","PredictionCompleted","PredictionCanceled","HypeTrainStart",)"
            R"("HypeTrainLevelUp","HypeTrainEnd"],"YouTube":["Message"],"Application":["ActionAdded",)"
            R"("ActionUpdated","ActionDeleted"],"StreamElements":["Tip"],"Streamlabs":["Donation"],)"
            R"("General":["Custom"]}})");
  // A trailing line feed would make this 388. The number also catches an edit to the literal above
  // that was made along with the code.
  EXPECT_EQ(subscribe.size(), 387u);

  const std::string getActions = Encode(sb::PlainRequest{"GetActions", "getActions"});
  EXPECT_EQ(getActions, R"({"request":"GetActions","id":"getActions"})");
  EXPECT_EQ(getActions.size(), 42u);
}

// Subscribe and UnSubscribe requests beyond the default one, as the alerts and globals write them.
TEST(SbRecordsTest, SubscriptionRequestsAreWrittenExactly) {
  const std::string misc = R"("Misc":["GlobalVariableUpdated","GlobalVariableCreated","GlobalVariableDeleted"])";
  const std::string kick =
      R"("Kick":["Follow","Subscription","Resubscription","GiftSubscription","MassGiftSubscription"])";
  const std::string defaults = Encode(sb::SubscribeRequest{});
  // What the globals add to a Subscribe record, written out.
  const auto withGlobalEvents = [](sb::SubscribeRequest request) {
    // The lambda takes its request by value, so the events are added to a copy and the caller's
    // record keeps its own list.
    sb::AddGlobalEvents(request.Events);
    return Encode(request);
  };
  // The got texts are computed while the array is built. To put the global events behind the
  // default ones, the second row cuts the final "}}" from the 387 bytes, leaving 385, appends a
  // comma and the Misc group, and closes both objects again. The row that dereferences
  // AlertSubscriptionRequest relies on the Kick group yielding a request. The last row expects
  // empty text, not a request with an empty events object.
  const struct {
    const char* name;
    std::string got;
    std::string expected;
  } cases[] = {
      {"global events alone", sb::GlobalEventsRequest("UnSubscribe"),
       R"({"request":"UnSubscribe","id":"UnSubscribe","events":{)" + misc + "}}"},
      {"default events with the global events", withGlobalEvents(sb::SubscribeRequest{}),
       defaults.substr(0, defaults.size() - 2) + "," + misc + "}}"},
      {"one alert group without the defaults",
       sb::AlertSubscription("UnSubscribe", "UnSubscribe", static_cast<sb::AlertGroups>(sb::AlertGroup::Kick), nullptr,
                             false),
       R"({"request":"UnSubscribe","id":"UnSubscribe","events":{)" + kick + "}}"},
      {"the same with the global events",
       withGlobalEvents(*sb::AlertSubscriptionRequest(
           "Subscribe", "Subscribe", static_cast<sb::AlertGroups>(sb::AlertGroup::Kick), nullptr, false)),
       R"({"request":"Subscribe","id":"Subscribe","events":{)" + kick + "," + misc + "}}"},
      {"no event left", sb::AlertSubscription("Subscribe", "Subscribe", sb::kNoAlertGroups, nullptr, true), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(SbRecordsTest, DoActionWritesEveryMember) {
  struct Case {
    const char* name;
    sb::ActionRequest request;
    const char* json;
  } cases[] = {
      {"by name, no arguments",
       {"DoAction", {"Q&A", ""}, std::nullopt, "id1"},
       R"({"request":"DoAction","action":{"name":"Q\u0026A","id":""},"args":null,"id":"id1"})"},
      {"by id, arguments in key order",
       {"DoAction", {"", "a1"}, std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}, "id2"},
       R"({"request":"DoAction","action":{"name":"","id":"a1"},"args":{"a":"1","b":"2"},"id":"id2"})"},
      {"empty argument map",
       {"DoAction", {"x", ""}, std::map<std::string, std::string>{}, "id3"},
       R"({"request":"DoAction","action":{"name":"x","id":""},"args":{},"id":"id3"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.request), c.json);
  }
}

// A member of the wrong type makes the result fail but does not stop the others: the number 5
// leaves the id empty while status, event and timestamp are still filled. Keys match in either
// letter case and the later duplicate wins, so "Request" then "REQUEST" ends as "Hi". A second
// value after the first spoils the whole text, and not even the id "a" is kept.
TEST(SbRecordsTest, EnvelopeIsFilledMemberByMember) {
  struct Case {
    const char* text;
    bool ok;
    std::string request, id, status, source, type, timestamp;
    bool hasData;
  } cases[] = {
      {R"({"id":5,"status":"ok","event":{"source":"Twitch","type":"Cheer"},"timeStamp":"t"})", false, "", "", "ok",
       "Twitch", "Cheer", "t", false},
      {R"({"Request":"Hello","REQUEST":"Hi","data":{"a":[1,null]}})", true, "Hi", "", "", "", "", "", true},
      {R"({"event":"Twitch","data":null,"id":"x"})", false, "", "x", "", "", "", "", false},
      {R"(not json)", false, "", "", "", "", "", "", false},
      {R"({"id":"a"} {"id":"b"})", false, "", "", "", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sb::SB_Msg_Check msg;
    EXPECT_EQ(Decode(c.text, msg).ok(), c.ok);
    EXPECT_EQ(msg.Request, c.request);
    EXPECT_EQ(msg.ID, c.id);
    EXPECT_EQ(msg.Status, c.status);
    EXPECT_EQ(msg.Event.Source, c.source);
    EXPECT_EQ(msg.Event.Type, c.type);
    EXPECT_EQ(msg.Timestamp, c.timestamp);
    EXPECT_EQ(!msg.Data.IsNull(), c.hasData);
  }
}

TEST(SbRecordsTest, CatalogueEntriesReadAsDeclared) {
  sb::ActionsReply reply;
  ASSERT_TRUE(Decode(R"({"count":2,"actions":[{"id":"i","name":"n","group":"g","subaction_count":4},)"
                     R"({"enabled":true,"trigger_count":1,"extra":{"x":[1]}}],"status":"ok","id":"getActions"})",
                     reply)
                  .ok());
  ASSERT_EQ(reply.Actions.size(), 2u);
  EXPECT_FALSE(reply.Actions[0].Enabled);  // no "enabled": disabled
  EXPECT_EQ(reply.Actions[0].Subaction_Count, 4);
  EXPECT_EQ(reply.Actions[0].Trigger_Count, 0);
  EXPECT_TRUE(reply.Actions[1].Enabled);

  sb::ActionsReply bad;
  // The error names the JSON kind that was found, the member's key and the kind that was expected.
  // The client logs this same text when a catalogue cannot be decoded.
  const auto result = Decode(R"({"actions":[{"name":"a","enabled":"yes"}]})", bad);
  EXPECT_EQ(result.error(), R"(cannot read string into "enabled" (bool expected))");
}

TEST(SbRecordsTest, RequestIdsAreFreshVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id;
    ASSERT_TRUE(sb::NewRequestId(id).ok());
    ASSERT_EQ(id.size(), 36u) << id;
    // The groups are 8-4-4-4-12 digits long, which puts the dashes at 8, 13, 18 and 23. The length
    // was asserted first, so the fixed positions 14 and 19 below exist.
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(id[p], '-') << id;
      } else {
        ASSERT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;                                          // version 4
    // The variant keeps the top two bits of this digit at 10, so it ranges from binary 1000 to
    // 1011, which is 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
