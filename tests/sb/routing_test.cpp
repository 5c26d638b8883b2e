// Inbound Streamer.bot messages: classification, routing, the event table's states and lines.

#include "modules/streamerbot/routing.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "bridge_fixture.hpp"
#include "common/json.hpp"
#include "support/same_values.hpp"

namespace {

using namespace std::chrono_literals;
using sb::MsgType;
using sbtest::StateLine;

// The rows overlap on purpose to fix the order of the tests. The first carries a request, an id
// with a status and a full event, and the request wins; without the request the id and status win;
// the event decides when neither applies. An event needs both source and type: with the type
// missing the message is unclassified, even though it has an id.
TEST(MessageHandlerTest, ClassifiesByTheFirstMatchAndPrintsWhatItCannot) {
  struct Case {
    const char* text;
    MsgType type;
    const char* line;  // the standard-output line, for Unclassified
  } cases[] = {
      {R"({"request":"Hello","id":"getActions","status":"ok","event":{"source":"a","type":"b"}})", MsgType::Pairing,
       ""},
      {R"({"id":"getActions","status":"ok","event":{"source":"a","type":"b"}})", MsgType::Response, ""},
      {R"({"id":"x","status":"error"})", MsgType::Response, ""},
      {R"({"event":{"source":"Twitch","type":"Cheer"}})", MsgType::Event, ""},
      {R"({"id":"x","event":{"source":"Twitch"},"timeStamp":"2024-01-01"})", MsgType::Unclassified,
       "{ x  {Twitch } <nil> 2024-01-01}\n"},
      {R"({"status":"ok","data":{"b":[1,2.5,null],"a":"<&>"}})", MsgType::Unclassified,
       R"({  ok { } {"b":[1,2.5,null],"a":"\u003c\u0026\u003e"} })"
       "\n"},
      {R"({"data":"text"})", MsgType::Unclassified, "{   { } text }\n"},
      {"not json at all", MsgType::Unclassified, "{   { } <nil> }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sb::SB_Msg_Check msg;
    // The result is dropped because the row that is no JSON has to fail here. Classification then
    // works on whatever members were filled, which for that row is none.
    static_cast<void>(common::json::Decode(c.text, msg));
    EXPECT_EQ(sb::classify(msg.Request, msg.ID, msg.Status, msg.Event), c.type);
    if (c.type == MsgType::Unclassified) {
      // The line lists request, id, status, event, data and timestamp with one blank between them,
      // and empty members keep their blanks. With id "x", source "Twitch" and a date this gives "{
      // x  {Twitch } <nil> 2024-01-01}": two blanks where the status is empty, and <nil> for
      // absent data.
      EXPECT_EQ(sb::UnclassifiedLine(msg), c.line);
    }
  }
}

// The session reads every message into one record: what one message left must never show in
// the next, whatever their kinds and the alert setting.
TEST(MessageHandlerTest, AReusedMessageRecordReadsAsANewOne) {
  // The titles are longer than the 15 characters that common string implementations store inside
  // the object, so the reused record has allocated text to overwrite or clear.
  const std::string poll =
      R"({"event":{"source":"Twitch","type":"PollCreated"},"data":{"id":"p","title":"A title longer than fifteen",)"
      R"("choices":[{"id":"c1","title":"First choice, long"},{"id":"c2","title":"Second choice, long"}]}})";
  const std::string cheer =
      R"({"event":{"source":"Twitch","type":"Cheer"},"data":{"message":{"displayName":"V","bits":5},"user":{"name":"u"}}})";
  const std::string hello = R"({"timestamp":"t","session":"s","request":"Hello","info":{"version":"0.2.6"}})";
  const std::string reply = R"({"id":"getActions","status":"ok","actions":[{"id":"a","name":"Shout Out"}]})";
  const std::string follow =
      R"({"event":{"source":"Twitch","type":"Follow"},"data":{"user_name":"Someone with a long name"}})";
  // The pointers refer to the strings above, which live until the end of the test, so the steps
  // can repeat a message without copying it.
  struct Step {
    const std::string* text;
    sb::AlertGroups alerts;
  };
  // The order mixes the kinds and switches the alert groups between steps. The poll, for instance,
  // comes first with no alerts, then again after a cheer with all of them, and a third time after
  // a Hello without any, so a leftover alert, greeting or choice would differ from the fresh
  // record.
  const std::vector<Step> steps = {
      {&poll, sb::kNoAlertGroups},    {&cheer, sb::kNoAlertGroups},  {&poll, sb::kAllAlertGroups},
      {&follow, sb::kAllAlertGroups}, {&hello, sb::kNoAlertGroups},  {&poll, sb::kNoAlertGroups},
      {&reply, sb::kAllAlertGroups},  {&follow, sb::kNoAlertGroups}, {&cheer, sb::kAllAlertGroups}};
  sb::InboundMessage reused;
  for (const auto& step : steps) {
    SCOPED_TRACE(*step.text);
    // This overload fills the record it is given, while the one below returns a new record for the
    // same text and alert groups. The new one serves as the reference, so the test needs no
    // expected values of its own.
    sb::ReadInbound(*step.text, reused, step.alerts, false, false);
    const sb::InboundMessage fresh = sb::ReadInbound(*step.text, step.alerts);
    using support::Same;
    EXPECT_EQ(reused.Type, fresh.Type);
    EXPECT_TRUE(Same(reused.Head, fresh.Head));
    EXPECT_TRUE(Same(reused.Event, fresh.Event));
    EXPECT_TRUE(Same(reused.Hello, fresh.Hello));
    EXPECT_TRUE(Same(reused.Actions, fresh.Actions));
    EXPECT_TRUE(Same(reused.Alert, fresh.Alert));
  }
}

// Disabled counts the whole catalogue and does not depend on hiding: "Second" adds 1 whether it is
// listed or not. Repeated names and the empty name stay in the list, in catalogue order, so hiding
// turns First, Second, First, "" into First, First, "".
TEST(MessageHandlerTest, HidingRuleLeavesOutDisabledActionsButCountsThem) {
  const std::vector<sb::StreamerBotAction> catalogue = {{"1", "First", "", true, 0, 0},
                                                        {"2", "Second", "", false, 0, 0},
                                                        {"3", "First", "", true, 0, 0},
                                                        {"4", "", "", true, 0, 0}};
  struct Case {
    const char* name;
    std::vector<sb::StreamerBotAction> actions;
    bool hide;
    std::vector<std::string> names;
    std::int64_t disabled;
  } cases[] = {
      {"shown", catalogue, false, {"First", "Second", "First", ""}, 1},
      {"hidden", catalogue, true, {"First", "First", ""}, 1},
      {"all disabled and hidden", {{"1", "a", "", false, 0, 0}, {"2", "b", "", false, 0, 0}}, true, {}, 2},
      {"empty", {}, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto choices = sb::ChoicesFor(c.actions, c.hide);
    EXPECT_EQ(choices.Names, c.names);
    EXPECT_EQ(choices.Disabled, c.disabled);
  }
}

// ---- The event table, against a real Touch Portal client and the fake Touch Portal ----

using States = std::vector<std::pair<std::string, std::string>>;

// The constructor gives the last three values defaults, so a row for an event that logs nothing,
// prints nothing and asks for nothing can end after its states.
struct EventCase {
  EventCase(const char* name_, const char* source_, const char* type_, std::string data_, States states_,
            std::vector<std::string> logs_ = {}, std::string out_ = "",
            sb::EventFollowUp followUp_ = sb::EventFollowUp::None)
      : name(name_), source(source_), type(type_), data(std::move(data_)), states(std::move(states_)),
        logs(std::move(logs_)), out(std::move(out_)), followUp(followUp_) {}
  // The name becomes part of the GoogleTest test name, so it has to be unique in the table and
  // made of letters and digits.
  const char* name;
  const char* source;
  const char* type;
  std::string data;  // JSON text of "data"; empty leaves it out
  // The order counts: the states are joined into one text and compared with the lines as they were
  // written.
  States states;
  std::vector<std::string> logs;
  std::string out;
  // HandleEvent merely reports that the action list has to be fetched again. Sending that request
  // is up to its caller, so here the returned value is all there is to check.
  sb::EventFollowUp followUp;
};

// GoogleTest finds this overload by argument type and prints the case's name in failure messages
// instead of a dump of its members.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

// The five option slots are written for any poll, with empty text where there is no option, so
// that a shorter poll clears what a longer one left. For {"a","b"}, opt1 is "a" with the id
// "id-a", and opt3 to opt5 and their ids are empty. Options past the fifth are ignored.
States PollStates(const std::string& id, const std::string& title, const std::vector<std::string>& options) {
  States s = {{"twitch_poll_id", id}, {"twitch_poll_title", title}, {"twitch_poll_active", "true"}};
  for (int n = 1; n <= 5; ++n) {
    const auto i = static_cast<std::size_t>(n - 1);
    const std::string o = i < options.size() ? options[i] : "";
    s.emplace_back("twitch_poll_opt" + std::to_string(n), o);
    s.emplace_back("twitch_poll_opt" + std::to_string(n) + "_id", o.empty() ? "" : "id-" + o);
  }
  return s;
}

// Predictions have ten slots, and their first three states come in another order than a poll's:
// active, title, id. Since the comparison depends on order, the two helpers cannot share that
// part.
States PredictionStates(const std::string& id, const std::string& title, const std::vector<std::string>& options) {
  States s = {{"twitch_prediction_active", "true"}, {"twitch_prediction_title", title}, {"twitch_prediction_id", id}};
  for (int n = 1; n <= 10; ++n) {
    const auto i = static_cast<std::size_t>(n - 1);
    const std::string o = i < options.size() ? options[i] : "";
    s.emplace_back("twitch_prediction_opt" + std::to_string(n), o);
    s.emplace_back("twitch_prediction_opt" + std::to_string(n) + "_id", o.empty() ? "" : "id-" + o);
  }
  return s;
}

// A JSON list of choices {"id":"id-<t>","title":"<t>",…} with the members Streamer.bot also sends.
std::string ChoiceList(const std::vector<std::string>& titles) {
  std::string out = "[";
  for (const auto& t : titles) {
    // The opening bracket alone has size 1, so the comma is left out before the first entry and an
    // empty list of titles gives "[]". Titles go in unescaped and must not hold quotes or
    // backslashes. The "id-" prefix has to match the one that PollStates and PredictionStates
    // expect.
    if (out.size() > 1) out += ",";
    out += R"({"id":"id-)" + t + R"(","title":")" + t + R"(","votes":0,"channelPointsVotes":0,"users":null})";
  }
  return out + "]";
}

// Counting starts at 1, so Titles(7) is o1 to o7. Its first five equal Titles(5), which lets the
// rows with too many choices state what is kept.
std::vector<std::string> Titles(int count) {
  std::vector<std::string> t;
  for (int i = 1; i <= count; ++i) t.push_back(std::string("o").append(std::to_string(i)));
  return t;
}

// This is a bare member without braces or commas around it, to be spliced into a larger object. It
// has to stay above kEventCases, because constants of one file are initialised in the order of
// their definition and the table reads it.
const std::string kUser =
    R"("user":{"id":"123","login":"viewer","name":"Viewer","type":"twitch","subscribed":true,"role":1,"badges":[{"name":"vip","version":"1"}]})";

// Several rows fix how odd values are shown. Bits sent as the text "100" and a level of 3.5 are no
// whole numbers and give 0. A donation amount keeps its JSON kind: 1000000 becomes "1e+06", the
// text "12.50" stays as it is, and a missing amount reads <nil>, with its angle brackets escaped
// in the state line but not in the log. The blank before the currency stays when there is no
// currency, hence "2.5 ".
const EventCase kEventCases[] = {
    // Twitch
    {"CheerNewServer",
     "Twitch",
     "Cheer",
     R"({"message":{"msgId":"m1","displayName":"Viewer","bits":100,"emotes":[],"isHighlighted":false},)" + kUser +
         R"(,"bits":100,"anonymous":false})",
     {{"twitch_last_cheer", "Viewer"}, {"twitch_cheer_amount", "100"}}},
    {"CheerWithoutData", "Twitch", "Cheer", "", {{"twitch_last_cheer", ""}, {"twitch_cheer_amount", "0"}}},
    {"CheerFlat",  // Streamer.bot's client types: the cheer in "data", "message" its chat text
     "Twitch",
     "Cheer",
     R"({"displayName":"Flat","bits":25,"message":"Cheer25 hi"})",
     {{"twitch_last_cheer", "Flat"}, {"twitch_cheer_amount", "25"}}},
    {"CheerBitsNotWhole",
     "Twitch",
     "Cheer",
     R"({"message":{"displayName":"V","bits":"100"}})",
     {{"twitch_last_cheer", "V"}, {"twitch_cheer_amount", "0"}}},
    {"PollWithTwoChoices",
     "Twitch",
     "PollCreated",
     R"({"id":"p1","title":"Best?","choices":)" + ChoiceList({"a", "b"}) +
         R"(,"duration":60,"startedAt":"2024-03-09T21:32:04Z","bitsVoting":{"enabled":false}})",
     PollStates("p1", "Best?", {"a", "b"}),
     {"Poll Created\n"}},
    {"PollWithSevenChoicesFillsFiveSlots",
     "Twitch",
     "PollCreated",
     R"({"id":"p2","title":"Many","choices":)" + ChoiceList(Titles(7)) + "}",
     PollStates("p2", "Many", Titles(5)),
     {"Poll Created\n"}},
    {"PollWithoutChoices",
     "Twitch",
     "PollCreated",
     R"({"id":"p3","title":"None","choices":null})",
     PollStates("p3", "None", {}),
     {"Poll Created\n"}},
    {"PollCompleted",
     "Twitch",
     "PollCompleted",
     R"({"id":"p1","winningChoice":{"id":"id-a","title":"a","votes":3},"winning_outcome":{"title":"no"}})",
     {{"twitch_poll_active", "false"}, {"twitch_poll_winner", "a"}},
     {"Poll Completed\n"}},
    {"PollTerminatedWithoutWinner",
     "Twitch",
     "PollTerminated",
     R"({"id":"p1"})",
     {{"twitch_poll_active", "false"}, {"twitch_poll_winner", ""}},
     {"Poll Terminated\n"}},
    {"PredictionWithTwoOutcomes",
     "Twitch",
     "PredictionCreated",
     R"({"id":"r1","title":"Win?","outcomes":)" + ChoiceList({"yes", "no"}) + R"(,"predictionWindow":120})",
     PredictionStates("r1", "Win?", {"yes", "no"}),
     {"Prediction Created\n"}},
    {"PredictionWithTenOutcomes",
     "Twitch",
     "PredictionCreated",
     R"({"id":"r2","title":"T","outcomes":)" + ChoiceList(Titles(10)) + "}",
     PredictionStates("r2", "T", Titles(10)),
     {"Prediction Created\n"}},
    {"PredictionWithTwelveOutcomesFillsTenSlots",
     "Twitch",
     "PredictionCreated",
     R"({"id":"r3","title":"T","outcomes":)" + ChoiceList(Titles(12)) + "}",
     PredictionStates("r3", "T", Titles(10)),
     {"Prediction Created\n"}},
    {"PredictionCanceled",
     "Twitch",
     "PredictionCanceled",
     R"({"id":"r1","winning_outcome":{"title":"x"}})",
     {{"twitch_prediction_active", "false"}},
     {"Prediction Cancelled\n"}},
    {"PredictionCompletedReadsOnlyWinningOutcome",
     "Twitch",
     "PredictionCompleted",
     R"({"winningChoice":{"title":"wrong"},"winning_outcome":{"id":"id-yes","title":"yes","users":12}})",
     {{"twitch_prediction_active", "false"}, {"twitch_prediction_winner", "yes"}},
     {"Prediction Solved\n"}},
    {"HypeTrainStart",
     "Twitch",
     "HypeTrainStart",
     R"({"level":2,"percent":0.35,"contributors":[]})",
     {{"twitch_hypetrain_active", "true"}, {"twitch_hypetrain_level", "2"}},
     {"Hype Train Started!\n"}},
    {"HypeTrainLevelUpSetsOnlyTheLevel",
     "Twitch",
     "HypeTrainLevelUp",
     R"({"level":3,"prevLevel":2})",
     {{"twitch_hypetrain_level", "3"}},
     {"Hype Train Leveld Up!\n"}},
    {"HypeTrainLevelWithFraction",
     "Twitch",
     "HypeTrainLevelUp",
     R"({"level":3.5})",
     {{"twitch_hypetrain_level", "0"}},
     {"Hype Train Leveld Up!\n"}},
    {"HypeTrainEndSetsOnlyActive",
     "Twitch",
     "HypeTrainEnd",
     R"({"level":5})",
     {{"twitch_hypetrain_active", "false"}},
     {"Hype Train Ended\n"}},
    {"UnknownTwitchEventGoesToStdout",
     "Twitch",
     "Follow",
     R"({"user_name":"x"})",
     {},
     {},
     R"({"timeStamp":"2024-03-09T21:32:04Z","event":{"source":"Twitch","type":"Follow"},"data":{"user_name":"x"}})"
     "\n"},
    // YouTube
    {"YouTubeMessage",
     "YouTube",
     "Message",
     R"({"eventId":"e","message":"hello there","user":{"id":"UC1","name":"Tuber","isOwner":false}})",
     {{"youtube_last_chat_user", "Tuber"}, {"youtube_last_chat_msg", "hello there"}}},
    {"YouTubeLowerCaseMessageIsIgnored", "YouTube", "message", R"({"message":"x","user":{"name":"y"}})", {}},
    // General
    {"CustomEventLogsTheWholeMessage",
     "General",
     "Custom",
     R"("just text")",
     {},
     {R"(Custom Event Data: {"timeStamp":"2024-03-09T21:32:04Z","event":{"source":"General","type":"Custom"},"data":"just text"})"
      "\n"}},
    {"OtherGeneralEventIsIgnored", "General", "Other", R"({})", {}},
    // Application
    {"ActionAdded",
     "Application",
     "ActionAdded",
     R"({"actionId":"a","name":"n"})",
     {},
     {"Actions updated\n"},
     "",
     sb::EventFollowUp::RequestActions},
    {"ActionUpdated",
     "Application",
     "ActionUpdated",
     "",
     {},
     {"Actions updated\n"},
     "",
     sb::EventFollowUp::RequestActions},
    {"ActionDeleted",
     "Application",
     "ActionDeleted",
     "",
     {},
     {"Actions updated\n"},
     "",
     sb::EventFollowUp::RequestActions},
    {"OtherApplicationEventIsIgnored", "Application", "GlobalVariableUpdated", "", {}},
    // Donations
    {"StreamlabsDonation",
     "Streamlabs",
     "Donation",
     R"({"from":"Donor","username":"wrong","amount":5,"currency":"USD","message":"hi","formattedAmount":"$5.00"})",
     {{"donation_user", "Donor"}, {"donation_amount", "5 USD"}},
     {"Donor donated 5 USD [Streamlabs]\n"}},
    {"StreamlabsAnyTypeWithoutCurrency",
     "Streamlabs",
     "Merch",
     R"({"from":"D","amount":2.5})",
     {{"donation_user", "D"}, {"donation_amount", "2.5 "}},
     {"D donated 2.5  [Streamlabs]\n"}},
    {"StreamlabsWithoutAmount",
     "Streamlabs",
     "Donation",
     R"({"from":"D","currency":"EUR"})",
     {{"donation_user", "D"}, {"donation_amount", R"(\u003cnil\u003e EUR)"}},
     {"D donated <nil> EUR [Streamlabs]\n"}},
    {"StreamElementsTip",
     "StreamElements",
     "Tip",
     R"({"username":"Tipper","from":"wrong","amount":1000000,"currency":"EUR","id":"t1"})",
     {{"donation_user", "Tipper"}, {"donation_amount", "1e+06 EUR"}},
     {"Tipper donated 1e+06 EUR [StreamElements]\n"}},
    {"StreamElementsAmountAsText",
     "StreamElements",
     "Anything",
     R"({"username":"T","amount":"12.50","currency":"GBP"})",
     {{"donation_user", "T"}, {"donation_amount", "12.50 GBP"}},
     {"T donated 12.50 GBP [StreamElements]\n"}},
    // Elsewhere
    {"UnknownSourceIsIgnored", "Kick", "Follow", R"({"user":"x"})", {}},
};

// GoogleTest builds a new fixture for each row, so each starts with its own recorder and the logs
// can be compared as a whole.
class EventTableTest : public ::testing::TestWithParam<EventCase> {
 protected:
  sbtest::LogRecorder m_log;
};

// The handler is called directly, without a connection. It appends its state lines to a string and
// returns the follow-up, while log lines and standard output are caught by the recorder.
TEST_P(EventTableTest, SetsStatesInOrderAndLogs) {
  const EventCase& c = GetParam();
  // The members are put together in the order timeStamp, event, data, because the custom event and
  // the unknown Twitch event echo the raw message and their rows repeat it literally.
  std::string message = R"({"timeStamp":"2024-03-09T21:32:04Z","event":{"source":")" + std::string(c.source) +
                        R"(","type":")" + c.type + "\"}";
  // Without this test a row with empty data would produce "data": followed by nothing, which is no
  // JSON. Left out, it checks what the handler does with a missing member, such as a cheer with no
  // user and amount 0.
  if (!c.data.empty()) message += R"(,"data":)" + c.data;
  message += "}";

  sb::EventEnvelope envelope;
  static_cast<void>(common::json::Decode(message, envelope));  // whatever was filled is used
  std::string lines;
  // The handler receives the message twice: decoded data for the states, and the original text for
  // the events that are logged or printed unchanged.
  EXPECT_EQ(sb::HandleEvent(envelope.Data, message, c.source, c.type, lines), c.followUp);
  std::string expected;
  // Each state is one line closed by a line feed. For an event without states the expected text
  // stays empty, so a stray line fails the comparison too.
  for (const auto& [id, value] : c.states) expected += StateLine(id, value) + "\n";
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(m_log.Lines(), c.logs);
  EXPECT_EQ(m_log.Stdout(), c.out);
}

// The generator turns the row's name into the test's suffix, so a single row can be run with a
// filter such as Events/EventTableTest.SetsStatesInOrderAndLogs/CheerFlat.
INSTANTIATE_TEST_SUITE_P(Events, EventTableTest, ::testing::ValuesIn(kEventCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
