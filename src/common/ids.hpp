#pragma once
// Every identifier that the plugin shares with its Touch Portal declaration (entry.tp):
// plugin id, setting names, action ids, state ids, the choice list and the notification.
// The package test reads them from here.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace ids {

inline constexpr std::string_view kPluginId = "Brindle_StreamerBot";

// Settings
inline constexpr std::string_view kSettingAddress = "Address";
inline constexpr std::string_view kSettingPort = "Websocket Port";
inline constexpr std::string_view kSettingEndpoint = "Websocket Endpoint";
inline constexpr std::string_view kSettingReconnectDelay = "Reconnect Delay (seconds)";
inline constexpr std::string_view kSettingHideDisabled = "Hide disabled actions";
inline constexpr std::string_view kSettingPassword = "Password";

// Actions
inline constexpr std::string_view kActionClearCredits = "streamerbot_clearCredits";
inline constexpr std::string_view kActionId = "streamerbot_id";
inline constexpr std::string_view kActionIdArgs = "streamerbot_id_ad";
inline constexpr std::string_view kActionList = "streamerbot_list";
inline constexpr std::string_view kActionName = "streamerbot_name";
inline constexpr std::string_view kActionListArgs = "streamerbot_list_ad";
inline constexpr std::string_view kActionNameArgs = "streamerbot_name_ad";
inline constexpr std::array<std::string_view, 7> kActions = {
    kActionClearCredits, kActionId, kActionIdArgs, kActionList, kActionName, kActionListArgs, kActionNameArgs};

// Choice list and notification
inline constexpr std::string_view kChoiceActionList = "actionList";
inline constexpr std::string_view kUpdateNotification = "update_notification";
inline constexpr std::string_view kDownloadOption = "Download";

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
  for (auto id : {kStateConnected, kStateLastCheer, kStateCheerAmount, kStatePollId, kStatePollTitle,
                  kStatePollActive, kStatePollWinner, kStatePredictionActive, kStatePredictionTitle,
                  kStatePredictionId, kStatePredictionWinner, kStateHypeTrainActive, kStateHypeTrainLevel,
                  kStateYouTubeUser, kStateYouTubeMessage, kStateDonationUser, kStateDonationAmount}) {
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
