#pragma once
// The Touch Portal identifiers of the Streamer.bot bridge, shared with the plugin's declaration
// (entry.tp): the settings it reads, the choice list it fills and the states it sets. The
// package test reads them from here.

#include <string>
#include <string_view>
#include <vector>

namespace ids {

// Settings
inline constexpr std::string_view kSettingAddress = "Address";
inline constexpr std::string_view kSettingPort = "Websocket Port";
inline constexpr std::string_view kSettingEndpoint = "Websocket Endpoint";
inline constexpr std::string_view kSettingReconnectDelay = "Reconnect Delay (seconds)";
inline constexpr std::string_view kSettingHideDisabled = "Hide disabled actions";
inline constexpr std::string_view kSettingPassword = "Password";
inline constexpr std::string_view kSettingAlerts = "Alerts";
inline constexpr std::string_view kSettingGlobals = "Globals";

// Choice lists
inline constexpr std::string_view kChoiceActionList = "actionList";
inline constexpr std::string_view kChoiceCodeTriggers = "streamerbot_codeTrigger_name";

// States
inline constexpr std::string_view kStateConnected = "streamerbot_connected";
inline constexpr std::string_view kStateLastCheer = "twitch_last_cheer";
inline constexpr std::string_view kStateCheerAmount = "twitch_cheer_amount";
inline constexpr std::string_view kStatePollId = "twitch_poll_id";
inline constexpr std::string_view kStatePollTitle = "twitch_poll_title";
inline constexpr std::string_view kStatePollActive = "twitch_poll_active";
inline constexpr std::string_view kStatePollWinner = "twitch_poll_winner";
inline constexpr std::string_view kStatePredictionActive = "twitch_prediction_active";
inline constexpr std::string_view kStatePredictionTitle = "twitch_prediction_title";
inline constexpr std::string_view kStatePredictionId = "twitch_prediction_id";
inline constexpr std::string_view kStatePredictionWinner = "twitch_prediction_winner";
inline constexpr std::string_view kStateHypeTrainActive = "twitch_hypetrain_active";
inline constexpr std::string_view kStateHypeTrainLevel = "twitch_hypetrain_level";
inline constexpr std::string_view kStateYouTubeUser = "youtube_last_chat_user";
inline constexpr std::string_view kStateYouTubeMessage = "youtube_last_chat_msg";
inline constexpr std::string_view kStateDonationUser = "donation_user";
inline constexpr std::string_view kStateDonationAmount = "donation_amount";

// Health, set only while "Alerts" or "Globals" is on: Streamer.bot's version, the last error and
// when it happened, and each platform's connection and broadcaster as Streamer.bot reports them.
inline constexpr std::string_view kStateVersion = "streamerbot_version";
inline constexpr std::string_view kStateLastError = "streamerbot_last_error";
inline constexpr std::string_view kStateLastErrorTime = "streamerbot_last_error_time";
inline constexpr std::string_view kStateTwitchConnected = "streamerbot_twitch_connected";
inline constexpr std::string_view kStateYouTubeConnected = "streamerbot_youtube_connected";
inline constexpr std::string_view kStateKickConnected = "streamerbot_kick_connected";
inline constexpr std::string_view kStateTwitchBroadcaster = "streamerbot_twitch_broadcaster";
inline constexpr std::string_view kStateYouTubeBroadcaster = "streamerbot_youtube_broadcaster";
inline constexpr std::string_view kStateKickBroadcaster = "streamerbot_kick_broadcaster";

// The event fired on every error, and its local state, the error text.
inline constexpr std::string_view kEventError = "streamerbot_error";
inline constexpr std::string_view kLocalErrorText = "streamerbot_error_text";

// The notification shown when Streamer.bot refuses the password, and its one option.
inline constexpr std::string_view kPasswordNotification = "streamerbot_password_refused";
inline constexpr std::string_view kPasswordNotificationOption = "ok";

inline constexpr int kPollSlots = 5;
inline constexpr int kPredictionSlots = 10;

// "twitch_poll_opt<n>" and "twitch_poll_opt<n>_id" for slot `n` counted from 1; the same for
// predictions.
inline std::string PollOption(int n) { return "twitch_poll_opt" + std::to_string(n); }
inline std::string PollOptionId(int n) { return PollOption(n) + "_id"; }
inline std::string PredictionOption(int n) { return "twitch_prediction_opt" + std::to_string(n); }
inline std::string PredictionOptionId(int n) { return PredictionOption(n) + "_id"; }

// Every state id the plugin can set.
inline std::vector<std::string> AllStates() {
  std::vector<std::string> all;
  for (auto id : {kStateConnected,          kStateLastCheer,        kStateCheerAmount,      kStatePollId,
                  kStatePollTitle,          kStatePollActive,       kStatePollWinner,       kStatePredictionActive,
                  kStatePredictionTitle,    kStatePredictionId,     kStatePredictionWinner, kStateHypeTrainActive,
                  kStateHypeTrainLevel,     kStateYouTubeUser,      kStateYouTubeMessage,   kStateDonationUser,
                  kStateDonationAmount,     kStateVersion,          kStateLastError,        kStateLastErrorTime,
                  kStateTwitchConnected,    kStateYouTubeConnected, kStateKickConnected,    kStateTwitchBroadcaster,
                  kStateYouTubeBroadcaster, kStateKickBroadcaster}) {
    all.emplace_back(id);
  }
  for (int n = 1; n <= kPollSlots; ++n) {
    all.push_back(PollOption(n));
    all.push_back(PollOptionId(n));
  }
  for (int n = 1; n <= kPredictionSlots; ++n) {
    all.push_back(PredictionOption(n));
    all.push_back(PredictionOptionId(n));
  }
  return all;
}

}  // namespace ids
