#pragma once
// The catalogue: every Touch Portal id the plugin declares and every Streamer.bot (source, type)
// it reads, each written once. entry.tp is generated from these rows at build time
// (packaging/make_entry_tp.cpp); the alert table, the event table, the default Subscribe and the
// id constants of tp_ids.hpp and main/ids.hpp are read from them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace catalogue {

// ---- Touch Portal ----

inline constexpr std::string_view kPluginId = "Brindle_StreamerBot";
inline constexpr std::string_view kCategoryId = "Brindle_StreamerBot_main";

// A sub-category of the plugin's category: its id after "<category id>.", the name Touch Portal
// shows for it, and the group its states are listed under.
struct SubCategory {
  std::string_view key;
  std::string_view name;
  std::string_view stateGroup;
};

inline constexpr SubCategory kSubConnection{"connection", "Streamer.bot connection", "Streamer.bot connection"};
inline constexpr SubCategory kSubCheers{"cheers", "Twitch cheers", "Twitch cheers"};
inline constexpr SubCategory kSubPolls{"polls", "Twitch polls", "Twitch polls"};
inline constexpr SubCategory kSubPredictions{"predictions", "Twitch predictions", "Twitch predictions"};
inline constexpr SubCategory kSubHypeTrain{"hypetrain", "Twitch hype train", "Twitch hype train"};
inline constexpr SubCategory kSubYouTube{"youtube", "YouTube chat", "YouTube chat"};
inline constexpr SubCategory kSubDonations{"donations", "Donations", "Donations"};
inline constexpr SubCategory kSubTwitchAlerts{"twitch_alerts", "Twitch alerts", "Twitch alerts"};
inline constexpr SubCategory kSubYouTubeAlerts{"youtube_alerts", "YouTube alerts", "YouTube alerts"};
inline constexpr SubCategory kSubKickAlerts{"kick_alerts", "Kick alerts", "Kick alerts"};
inline constexpr SubCategory kSubDonationAlerts{"donation_alerts", "Donation alerts", "Donation alerts"};
inline constexpr SubCategory kSubStream{"stream", "Twitch stream status", "Twitch stream status"};
inline constexpr SubCategory kSubHealth{"health", "Streamer.bot health and errors", "Streamer.bot health"};

// Every sub-category, in the order Touch Portal lists them.
std::span<const SubCategory* const> SubCategories();

// The values of a choice state, or of a choice field of an action.
inline constexpr std::string_view kTrueFalse[] = {"true", "false"};
inline constexpr std::string_view kConnectedChoices[] = {"Connected", "Disconnected"};

// A state: its id, how Touch Portal describes it, its value before the plugin sets it, its
// group, and its values when it is a choice state (empty: a text state).
struct State {
  std::string_view id;
  std::string_view desc;
  std::string_view defaultValue;
  const SubCategory* group;
  std::span<const std::string_view> choices = {};
};

// A numbered set of states, "<prefix><n>" and "<prefix><n>_id" for n from 1 to `count`: the
// title and the id of each slot of a poll or prediction.
struct SlotStates {
  std::string_view prefix;
  int count;
  std::string_view titleDesc;  // "<titleDesc> <n>"
  std::string_view idDesc;     // "<idDesc> <n>"
  const SubCategory* group;

  std::string Title(int n) const { return std::string(prefix) + std::to_string(n); }
  std::string Id(int n) const { return Title(n) + "_id"; }
};

// Connection
inline constexpr State kConnected{"streamerbot_connected", "Streamer.bot: connection (Connected or Disconnected)",
                                  "Disconnected", &kSubConnection, kConnectedChoices};
// Cheers
inline constexpr State kLastCheer{"twitch_last_cheer", "Twitch: name of the last cheerer", "", &kSubCheers};
inline constexpr State kCheerAmount{"twitch_cheer_amount", "Twitch: bits of the last cheer", "0", &kSubCheers};
// Polls
inline constexpr State kPollActive{"twitch_poll_active", "Twitch poll: running (true or false)", "false", &kSubPolls,
                                   kTrueFalse};
inline constexpr State kPollTitle{"twitch_poll_title", "Twitch poll: title of the last poll", "", &kSubPolls};
inline constexpr State kPollId{"twitch_poll_id", "Twitch poll: id of the last poll", "", &kSubPolls};
inline constexpr SlotStates kPollOptions{"twitch_poll_opt", 5, "Twitch poll: choice", "Twitch poll: id of choice",
                                         &kSubPolls};
inline constexpr State kPollWinner{"twitch_poll_winner", "Twitch poll: winning choice of the last poll", "",
                                   &kSubPolls};
// Predictions
inline constexpr State kPredictionActive{"twitch_prediction_active", "Twitch prediction: running (true or false)",
                                         "false", &kSubPredictions, kTrueFalse};
inline constexpr State kPredictionTitle{"twitch_prediction_title", "Twitch prediction: title of the last prediction",
                                        "", &kSubPredictions};
inline constexpr State kPredictionId{"twitch_prediction_id", "Twitch prediction: id of the last prediction", "",
                                     &kSubPredictions};
inline constexpr SlotStates kPredictionOptions{"twitch_prediction_opt", 10, "Twitch prediction: outcome",
                                               "Twitch prediction: id of outcome", &kSubPredictions};
inline constexpr State kPredictionWinner{
    "twitch_prediction_winner", "Twitch prediction: winning outcome of the last prediction", "", &kSubPredictions};
// Hype train
inline constexpr State kHypeTrainActive{"twitch_hypetrain_active", "Twitch hype train: running (true or false)",
                                        "false", &kSubHypeTrain, kTrueFalse};
inline constexpr State kHypeTrainLevel{"twitch_hypetrain_level",
                                       "Twitch hype train: level (0 before the first hype train)", "0", &kSubHypeTrain};
// YouTube chat
inline constexpr State kYouTubeUser{"youtube_last_chat_user", "YouTube: author of the last chat message", "",
                                    &kSubYouTube};
inline constexpr State kYouTubeMessage{"youtube_last_chat_msg", "YouTube: text of the last chat message", "",
                                       &kSubYouTube};
// Donations
inline constexpr State kDonationUser{
    "donation_user", "Donations: name of the last donor (Streamlabs, StreamElements; Ko-fi with donation alerts on)",
    "", &kSubDonations};
inline constexpr State kDonationAmount{"donation_amount", "Donations: amount and currency of the last donation", "",
                                       &kSubDonations};
// Health
inline constexpr State kVersion{"streamerbot_version", "Streamer.bot: version", "", &kSubHealth};
inline constexpr State kLastError{"streamerbot_last_error", "Streamer.bot: last error", "", &kSubHealth};
inline constexpr State kLastErrorTime{"streamerbot_last_error_time",
                                      "Streamer.bot: time of the last error (HH:MM:SS, local)", "", &kSubHealth};
inline constexpr State kTwitchConnected{
    "streamerbot_twitch_connected", "Streamer.bot: Twitch connected (true or false)", "false", &kSubHealth, kTrueFalse};
inline constexpr State kTwitchBroadcaster{"streamerbot_twitch_broadcaster", "Streamer.bot: Twitch broadcaster", "",
                                          &kSubHealth};
inline constexpr State kYouTubeConnected{"streamerbot_youtube_connected",
                                         "Streamer.bot: YouTube connected (true or false)", "false", &kSubHealth,
                                         kTrueFalse};
inline constexpr State kYouTubeBroadcaster{"streamerbot_youtube_broadcaster", "Streamer.bot: YouTube broadcaster", "",
                                           &kSubHealth};
inline constexpr State kKickConnected{"streamerbot_kick_connected", "Streamer.bot: Kick connected (true or false)",
                                      "false", &kSubHealth, kTrueFalse};
inline constexpr State kKickBroadcaster{"streamerbot_kick_broadcaster", "Streamer.bot: Kick broadcaster", "",
                                        &kSubHealth};

// Ad breaks (the "stream" alerts): set by the ad break countdown.
inline constexpr State kTwitchAdRunning{"streamerbot_twitch_ad_running", "Twitch ad break: running (true or false)",
                                        "false", &kSubStream, kTrueFalse};
inline constexpr State kTwitchAdSecondsLeft{"streamerbot_twitch_ad_seconds_left",
                                            "Twitch ad break: seconds left of the ad break running", "0", &kSubStream};
inline constexpr State kTwitchNextAdIn{"streamerbot_twitch_next_ad_in",
                                       "Twitch ad break: time until the next ad break (m:ss)", "", &kSubStream};

// One entry of the state list: a state, or a set of slots.
struct StateEntry {
  const State* state = nullptr;
  const SlotStates* slots = nullptr;
};

// Every state the plugin declares, in the order Touch Portal lists them: the states above and the
// alerts' "last …" states.
std::span<const StateEntry> States();

// An event that fires when a state changes to the value picked in the event: its value is the
// state's, a choice among the state's values or a text.
struct StateEvent {
  std::string_view id;
  std::string_view name;
  std::string_view format;  // "$val" stands for the value picked
  const State* state;
  const SubCategory* group;
};

// The events on today's states, then those on the alerts' states.
std::span<const StateEvent> StateEvents();
std::span<const StateEvent> AlertStateEvents();

// A local state of an event: set with each "triggerEvent".
struct LocalState {
  std::string_view id;
  std::string_view name;
};

// An event fired by the plugin with local states (the alerts' events are the alert table's).
struct LocalEvent {
  std::string_view id;
  std::string_view name;
  const SubCategory* group;
  std::span<const LocalState> locals;
};

inline constexpr LocalState kErrorText{"streamerbot_error_text", "Error"};
inline constexpr LocalState kErrorLocals[] = {kErrorText};
// Fired on every error, with the error text.
inline constexpr LocalEvent kErrorEvent{"streamerbot_error", "When something goes wrong with Streamer.bot", &kSubHealth,
                                        kErrorLocals};
// Fired when the countdown of a Twitch ad break reaches 0.
inline constexpr LocalEvent kAdEndedEvent{
    "streamerbot_twitch_ad_ended", "When a Twitch ad break ends", &kSubStream, {}};

// ---- Actions ----

// A field of an action. A choice field offers `choices`, or a list the plugin fills when it has
// none.
struct ActionData {
  std::string_view id;
  bool choice;
  std::string_view label;
  std::string_view defaultValue;
  std::span<const std::string_view> choices = {};
};

// An action: `format` names its fields as {0}, {1}, … in the order of `data`.
struct Action {
  std::string_view id;
  std::string_view name;
  std::string_view format;
  std::span<const ActionData* const> data;
};

inline constexpr std::string_view kArgumentsLabel = "Arguments (name=value, name2=value2)";
inline constexpr ActionData kActionListData{"actionList", true, "Action", ""};
inline constexpr ActionData kListArgs{"streamerbot_list_ad_args", false, kArgumentsLabel, ""};
inline constexpr ActionData kNameAction{"streamerbot_name_action", false, "Action name", ""};
inline constexpr ActionData kNameArgsAction{"streamerbot_name_ad_action", false, "Action name", ""};
inline constexpr ActionData kNameArgs{"streamerbot_name_ad_args", false, kArgumentsLabel, ""};
inline constexpr ActionData kIdAction{"streamerbot_id_action", false, "Action id", ""};
inline constexpr ActionData kIdArgsAction{"streamerbot_id_ad_action", false, "Action id", ""};
inline constexpr ActionData kIdArgs{"streamerbot_id_ad_args", false, kArgumentsLabel, ""};
inline constexpr std::string_view kChatPlatforms[] = {"Twitch", "YouTube", "Kick"};
inline constexpr std::string_view kChatAccounts[] = {"bot", "broadcaster"};
inline constexpr ActionData kChatPlatform{"streamerbot_chatMessage_platform", true, "Platform", "Twitch",
                                          kChatPlatforms};
inline constexpr ActionData kChatAccount{"streamerbot_chatMessage_account", true, "Account", "bot", kChatAccounts};
inline constexpr ActionData kChatText{"streamerbot_chatMessage_text", false, "Message", ""};
inline constexpr ActionData kCodeTriggerName{"streamerbot_codeTrigger_name", true, "Code trigger", ""};
inline constexpr ActionData kCodeTriggerArgs{"streamerbot_codeTrigger_args", false, "Arguments (name=value, ...)", ""};

inline constexpr const ActionData* kListData[] = {&kActionListData};
inline constexpr const ActionData* kListArgsData[] = {&kActionListData, &kListArgs};
inline constexpr const ActionData* kNameData[] = {&kNameAction};
inline constexpr const ActionData* kNameArgsData[] = {&kNameArgsAction, &kNameArgs};
inline constexpr const ActionData* kIdData[] = {&kIdAction};
inline constexpr const ActionData* kIdArgsData[] = {&kIdArgsAction, &kIdArgs};
inline constexpr const ActionData* kChatData[] = {&kChatPlatform, &kChatAccount, &kChatText};
inline constexpr const ActionData* kCodeTriggerData[] = {&kCodeTriggerName, &kCodeTriggerArgs};

inline constexpr Action kRunFromList{"streamerbot_list", "Run an action from the list", "Run Streamer.bot action {0}",
                                     kListData};
inline constexpr Action kRunFromListArgs{"streamerbot_list_ad", "Run an action from the list, with arguments",
                                         "Run Streamer.bot action {0} with arguments {1}", kListArgsData};
inline constexpr Action kRunByName{"streamerbot_name", "Run an action by name", "Run the Streamer.bot action named {0}",
                                   kNameData};
inline constexpr Action kRunByNameArgs{"streamerbot_name_ad", "Run an action by name, with arguments",
                                       "Run the Streamer.bot action named {0} with arguments {1}", kNameArgsData};
inline constexpr Action kRunById{"streamerbot_id", "Run an action by id", "Run the Streamer.bot action with id {0}",
                                 kIdData};
inline constexpr Action kRunByIdArgs{"streamerbot_id_ad", "Run an action by id, with arguments",
                                     "Run the Streamer.bot action with id {0} with arguments {1}", kIdArgsData};
inline constexpr Action kClearCredits{
    "streamerbot_clearCredits", "Clear credits", "Clear the Streamer.bot credits", {}};
inline constexpr Action kTestCredits{
    "streamerbot_testCredits", "Fill the credits with test data", "Fill the Streamer.bot credits with test data", {}};
inline constexpr Action kChatMessage{"streamerbot_chatMessage", "Send a chat message",
                                     "Send to the {0} chat as {1}: {2}", kChatData};
inline constexpr Action kCodeTrigger{"streamerbot_codeTrigger", "Run a code trigger",
                                     "Run Streamer.bot code trigger {0} with arguments {1}", kCodeTriggerData};

// Every action, in the order Touch Portal lists them.
std::span<const Action* const> Actions();

// ---- Connectors (sliders) ----

// A connector is declared as an action is: its id, its name, its format and its fields. Touch
// Portal sends its value (0 to 100) with the fields' values as the user set them.
using Connector = Action;

// The slider: runs the action picked from the list (filled as the action list is) with one
// argument, named by the second field, that holds the slider's value.
inline constexpr ActionData kSliderAction{"streamerbot_slider_action", true, "Action", ""};
inline constexpr ActionData kSliderArg{"streamerbot_slider_arg", false, "Argument name", "value"};
inline constexpr const ActionData* kSliderData[] = {&kSliderAction, &kSliderArg};
inline constexpr Connector kSlider{"streamerbot_slider", "Run a Streamer.bot action with the slider's value",
                                   "Run Streamer.bot action {0} with the value as argument {1}", kSliderData};

// Every connector, in the order Touch Portal lists them.
std::span<const Connector* const> Connectors();

// ---- Settings ----

struct Setting {
  std::string_view name;
  std::string_view defaultValue;
  int maxLength;
  bool isPassword;
  std::string_view tooltip;
};

inline constexpr Setting kAddress{
    "Address", "127.0.0.1", 255, false,
    "The computer that runs Streamer.bot: 127.0.0.1 when it is this computer, otherwise its host name or IP address "
    "on your network (for example 192.168.1.20; an IPv6 address goes in brackets, [::1]). Streamer.bot's WebSocket "
    "Server must listen on an address this computer can reach."};
inline constexpr Setting kPort{"Websocket Port", "8080", 5, false,
                               "The Port of Streamer.bot's WebSocket Server (Servers/Clients > WebSocket Server), a "
                               "whole number from 1 to 65535. Streamer.bot's default is 8080."};
inline constexpr Setting kEndpoint{"Websocket Endpoint", "/", 255, false,
                                   "The Endpoint of Streamer.bot's WebSocket Server. It starts with / and is / unless "
                                   "you changed it in Streamer.bot."};
inline constexpr Setting kReconnectDelay{
    "Reconnect Delay (seconds)", "5", 6, false,
    "Whole seconds to wait before trying Streamer.bot again after a failed attempt or a lost connection: 1 or more. "
    "0, a negative number or anything that is not a whole number waits 1 second."};
inline constexpr Setting kHideDisabled{"Hide disabled actions", "false", 5, false,
                                       "true: the action list leaves out actions that are disabled in Streamer.bot. "
                                       "false: it lists them all. Capital letters do not matter; anything other than "
                                       "true counts as false."};
inline constexpr Setting kPassword{"Password", "", 255, true,
                                   "Only when authentication is turned on in Streamer.bot's WebSocket Server: the same "
                                   "password as there. Leave it empty otherwise. It never appears in the log."};
inline constexpr Setting kAlerts{
    "Alerts", "all", 255, false,
    "Which alerts reach Touch Portal, each time they happen: a comma-separated list of twitch, youtube, kick, "
    "donations and stream, or all for every group; chat (Twitch and Kick chat, first-time chatters, at most 10 "
    "a second) only when named, as in all, chat. Empty: none (the plugin then only sets its older states). Capital "
    "letters and spaces do not matter."};
inline constexpr Setting kGlobals{
    "Globals", "", 1024, false,
    "Streamer.bot global variables shown as live states (group \"Streamer.bot globals\"): a comma-separated list of "
    "exact names, or * for every persisted global. Empty: none."};

// Every setting, in the order Touch Portal shows them.
std::span<const Setting* const> Settings();

// ---- Notifications (shown at run time, not declared in entry.tp) ----

inline constexpr std::string_view kUpdateNotification = "update_notification";
inline constexpr std::string_view kDownloadOption = "Download";
inline constexpr std::string_view kPasswordNotification = "streamerbot_password_refused";
inline constexpr std::string_view kPasswordNotificationOption = "ok";

// ---- Streamer.bot ----

// A Streamer.bot event: its source and type as the wire names them.
struct SbEvent {
  std::string_view source;
  std::string_view type;
};

inline constexpr std::string_view kSourceTwitch = "Twitch";
inline constexpr std::string_view kSourceYouTube = "YouTube";
inline constexpr std::string_view kSourceKick = "Kick";
inline constexpr std::string_view kSourceApplication = "Application";
inline constexpr std::string_view kSourceStreamElements = "StreamElements";
inline constexpr std::string_view kSourceStreamlabs = "Streamlabs";
inline constexpr std::string_view kSourceKofi = "Kofi";
inline constexpr std::string_view kSourceGeneral = "General";
inline constexpr std::string_view kSourceMisc = "Misc";

// The events of the default Subscribe, in its wire order. The event table acts on each.
inline constexpr SbEvent kCheer{kSourceTwitch, "Cheer"};
inline constexpr SbEvent kPollCreated{kSourceTwitch, "PollCreated"};
inline constexpr SbEvent kPollCompleted{kSourceTwitch, "PollCompleted"};
inline constexpr SbEvent kPollTerminated{kSourceTwitch, "PollTerminated"};
inline constexpr SbEvent kPredictionCreated{kSourceTwitch, "PredictionCreated"};
inline constexpr SbEvent kPredictionCompleted{kSourceTwitch, "PredictionCompleted"};
inline constexpr SbEvent kPredictionCanceled{kSourceTwitch, "PredictionCanceled"};
inline constexpr SbEvent kHypeTrainStart{kSourceTwitch, "HypeTrainStart"};
inline constexpr SbEvent kHypeTrainLevelUp{kSourceTwitch, "HypeTrainLevelUp"};
inline constexpr SbEvent kHypeTrainEnd{kSourceTwitch, "HypeTrainEnd"};
// Streamer.bot names the YouTube chat event "Message" on the wire.
inline constexpr SbEvent kYouTubeChat{kSourceYouTube, "Message"};
inline constexpr SbEvent kActionAdded{kSourceApplication, "ActionAdded"};
inline constexpr SbEvent kActionUpdated{kSourceApplication, "ActionUpdated"};
inline constexpr SbEvent kActionDeleted{kSourceApplication, "ActionDeleted"};
inline constexpr SbEvent kStreamElementsTip{kSourceStreamElements, "Tip"};
inline constexpr SbEvent kStreamlabsDonation{kSourceStreamlabs, "Donation"};
inline constexpr SbEvent kCustom{kSourceGeneral, "Custom"};

// Ad breaks: read by the ad break part (parts/ad_breaks.hpp) while the "stream" alerts are on.
inline constexpr SbEvent kAdRun{kSourceTwitch, "AdRun"};
inline constexpr SbEvent kUpcomingAd{kSourceTwitch, "UpcomingAd"};

inline constexpr SbEvent kDefaultSubscription[] = {kCheer,
                                                   kPollCreated,
                                                   kPollCompleted,
                                                   kPollTerminated,
                                                   kPredictionCreated,
                                                   kPredictionCompleted,
                                                   kPredictionCanceled,
                                                   kHypeTrainStart,
                                                   kHypeTrainLevelUp,
                                                   kHypeTrainEnd,
                                                   kYouTubeChat,
                                                   kActionAdded,
                                                   kActionUpdated,
                                                   kActionDeleted,
                                                   kStreamElementsTip,
                                                   kStreamlabsDonation,
                                                   kCustom};

// The global-variable events, asked for while "Globals" is set.
inline constexpr SbEvent kGlobalEvents[] = {{kSourceMisc, "GlobalVariableUpdated"},
                                            {kSourceMisc, "GlobalVariableCreated"},
                                            {kSourceMisc, "GlobalVariableDeleted"}};

// ---- The stream as it happens: polls, predictions and hype trains per occurrence; session counters ----

inline constexpr SubCategory kSubSession{"session", "Session counters", "Session counters"};

// Fired on every occurrence while the twitch alert group is on, after the poll, prediction and
// hype train states of the same event. (A prediction being locked sets no state of its own: it is
// a row of the alert table.)
inline constexpr LocalState kPollStartedLocals[] = {{"streamerbot_twitch_poll_started_title", "Title"}};
inline constexpr LocalState kPollEndedLocals[] = {{"streamerbot_twitch_poll_ended_title", "Title"},
                                                  {"streamerbot_twitch_poll_ended_winner", "Winning choice"}};
inline constexpr LocalState kPredictionStartedLocals[] = {{"streamerbot_twitch_prediction_started_title", "Title"}};
inline constexpr LocalState kPredictionEndedLocals[] = {
    {"streamerbot_twitch_prediction_ended_title", "Title"},
    {"streamerbot_twitch_prediction_ended_winner", "Winning outcome (empty when canceled)"}};
inline constexpr LocalState kHypeTrainLevelLocals[] = {{"streamerbot_twitch_hype_train_level_level", "Level"}};
inline constexpr LocalState kHypeTrainEndedLocals[] = {{"streamerbot_twitch_hype_train_ended_level", "Level"}};

inline constexpr LocalEvent kPollStarted{"streamerbot_twitch_poll_started", "When a Twitch poll starts (every poll)",
                                         &kSubPolls, kPollStartedLocals};
inline constexpr LocalEvent kPollEnded{"streamerbot_twitch_poll_ended", "When a Twitch poll ends (every poll)",
                                       &kSubPolls, kPollEndedLocals};
inline constexpr LocalEvent kPredictionStarted{"streamerbot_twitch_prediction_started",
                                               "When a Twitch prediction starts (every prediction)", &kSubPredictions,
                                               kPredictionStartedLocals};
inline constexpr LocalEvent kPredictionEnded{"streamerbot_twitch_prediction_ended",
                                             "When a Twitch prediction ends or is canceled (every prediction)",
                                             &kSubPredictions, kPredictionEndedLocals};
inline constexpr LocalEvent kHypeTrainStarted{
    "streamerbot_twitch_hype_train_started", "When a Twitch hype train starts (every hype train)", &kSubHypeTrain, {}};
inline constexpr LocalEvent kHypeTrainLevelEvent{"streamerbot_twitch_hype_train_level",
                                                 "When a Twitch hype train reaches a new level (every level)",
                                                 &kSubHypeTrain, kHypeTrainLevelLocals};
inline constexpr LocalEvent kHypeTrainEnded{"streamerbot_twitch_hype_train_ended",
                                            "When a Twitch hype train ends (every hype train)", &kSubHypeTrain,
                                            kHypeTrainEndedLocals};

// The events above and the chat's (below), in the order Touch Portal lists them.
std::span<const LocalEvent* const> MomentEvents();

// The session counters: set from Streamer.bot's credits on every connection, then one more per
// alert, while any alert group is on.
inline constexpr State kSessionFollows{"streamerbot_session_follows", "Session: Twitch follows", "0", &kSubSession};
inline constexpr State kSessionSubs{"streamerbot_session_subs", "Session: Twitch subs", "0", &kSubSession};
inline constexpr State kSessionResubs{"streamerbot_session_resubs", "Session: Twitch resubs", "0", &kSubSession};
inline constexpr State kSessionGiftSubs{"streamerbot_session_gift_subs", "Session: Twitch gift subs", "0",
                                        &kSubSession};
inline constexpr State kSessionGiftBombs{"streamerbot_session_gift_bombs", "Session: Twitch gift bombs", "0",
                                         &kSubSession};
inline constexpr State kSessionCheers{"streamerbot_session_cheers", "Session: Twitch cheers", "0", &kSubSession};
inline constexpr State kSessionRaids{"streamerbot_session_raids", "Session: Twitch raids", "0", &kSubSession};
inline constexpr State kSessionRedemptions{"streamerbot_session_redemptions",
                                           "Session: Twitch channel point redemptions", "0", &kSubSession};

// ---- Chat: the "chat" alert group, outside "all" ----

inline constexpr SubCategory kSubChat{"chat", "Chat", "Chat"};

// The newest message of each platform's chat, and how many chat events the flood cap held back.
inline constexpr State kTwitchLastChatter{"streamerbot_twitch_last_chatter",
                                          "Twitch: author of the newest chat message", "", &kSubChat};
inline constexpr State kTwitchLastChatMessage{"streamerbot_twitch_last_chat_message",
                                              "Twitch: text of the newest chat message", "", &kSubChat};
inline constexpr State kKickLastChatter{"streamerbot_kick_last_chatter", "Kick: author of the newest chat message", "",
                                        &kSubChat};
inline constexpr State kKickLastChatMessage{"streamerbot_kick_last_chat_message",
                                            "Kick: text of the newest chat message", "", &kSubChat};
inline constexpr State kChatSkipped{"streamerbot_chat_skipped",
                                    "Chat: messages not fired as events because of the flood cap (since start)", "0",
                                    &kSubChat};

inline constexpr LocalState kTwitchChatLocals[] = {{"streamerbot_twitch_chat_user", "Author"},
                                                   {"streamerbot_twitch_chat_message", "Message"}};
inline constexpr LocalState kKickChatLocals[] = {{"streamerbot_kick_chat_user", "Author"},
                                                 {"streamerbot_kick_chat_message", "Message"}};
inline constexpr LocalState kFirstWordsLocals[] = {
    {"streamerbot_first_words_platform", "Platform (twitch, kick or youtube)"},
    {"streamerbot_first_words_user", "Chatter"},
    {"streamerbot_first_words_message", "Message"}};

inline constexpr LocalEvent kTwitchChat{"streamerbot_twitch_chat", "When a Twitch chat message arrives (flood-capped)",
                                        &kSubChat, kTwitchChatLocals};
inline constexpr LocalEvent kKickChat{"streamerbot_kick_chat", "When a Kick chat message arrives (flood-capped)",
                                      &kSubChat, kKickChatLocals};
inline constexpr LocalEvent kFirstWords{"streamerbot_first_words", "When someone chats for the first time", &kSubChat,
                                        kFirstWordsLocals};

// The chat events Streamer.bot sends. Twitch names a first-time chatter "FirstWord", the others
// "FirstWords".
inline constexpr SbEvent kTwitchChatMessage{kSourceTwitch, "ChatMessage"};
inline constexpr SbEvent kKickChatMessage{kSourceKick, "ChatMessage"};
inline constexpr SbEvent kTwitchFirstWord{kSourceTwitch, "FirstWord"};
inline constexpr SbEvent kKickFirstWords{kSourceKick, "FirstWords"};
inline constexpr SbEvent kYouTubeFirstWords{kSourceYouTube, "FirstWords"};

}  // namespace catalogue

// ---- Alerts ----
// The alert table is part of the catalogue: each row names its Streamer.bot event, its Touch
// Portal event with the local states, and the "last …" states it sets. Its readers are in
// alerts.cpp.

namespace sb {

struct AlertData;

// The groups the "Alerts" setting turns on, as bits of one set.
// Chat is outside "all": it comes in floods, so it is asked for by name.
enum class AlertGroup : std::uint8_t { Twitch = 1, YouTube = 2, Kick = 4, Donations = 8, Stream = 16, Chat = 32 };

// One value an alert shows: read by `read` (its fallbacks in order, empty when every one is
// missing), set as the local state `local` of the alert's event and as the state `state`; either
// id may be empty.
struct AlertValue {
  std::string_view local;
  std::string_view localName;  // how Touch Portal names the local state
  std::string_view state;
  std::string (*read)(const AlertData& data);
};

struct Alert {
  std::string_view source;
  std::string_view type;
  AlertGroup group;
  std::string_view event;      // the event fired per occurrence; empty: states only
  std::string_view eventName;  // how Touch Portal's event picker names it
  std::span<const AlertValue> values;
  // Occurrences that set nothing and fire nothing (gift subs that a gift bomb stands for).
  bool (*skip)(const AlertData& data) = nullptr;
};

// The most values one alert reads.
inline constexpr std::size_t kMaxAlertValues = 8;

// Every alert, in the order their events are subscribed.
std::span<const Alert> AlertTable();

// The sub-category of an alert group's events.
const catalogue::SubCategory& AlertSubCategory(AlertGroup group);

}  // namespace sb
