#pragma once
// The Touch Portal identifiers of the Streamer.bot bridge by the names the code uses: the settings
// it reads, the choice lists it fills and the states it sets. Each is read from the catalogue
// (catalogue.hpp), which entry.tp is generated from.

#include <string>
#include <string_view>
#include <vector>

#include "modules/streamerbot/catalogue.hpp"

namespace ids {

// Settings
inline constexpr std::string_view kSettingAddress = catalogue::kAddress.name;
inline constexpr std::string_view kSettingPort = catalogue::kPort.name;
inline constexpr std::string_view kSettingEndpoint = catalogue::kEndpoint.name;
inline constexpr std::string_view kSettingReconnectDelay = catalogue::kReconnectDelay.name;
inline constexpr std::string_view kSettingHideDisabled = catalogue::kHideDisabled.name;
inline constexpr std::string_view kSettingPassword = catalogue::kPassword.name;
inline constexpr std::string_view kSettingAlerts = catalogue::kAlerts.name;
inline constexpr std::string_view kSettingGlobals = catalogue::kGlobals.name;

// Choice lists
inline constexpr std::string_view kChoiceActionList = catalogue::kActionListData.id;
inline constexpr std::string_view kChoiceCodeTriggers = catalogue::kCodeTriggerName.id;
inline constexpr std::string_view kChoiceSliderAction = catalogue::kSliderAction.id;

// States
inline constexpr std::string_view kStateConnected = catalogue::kConnected.id;
inline constexpr std::string_view kStateLastCheer = catalogue::kLastCheer.id;
inline constexpr std::string_view kStateCheerAmount = catalogue::kCheerAmount.id;
inline constexpr std::string_view kStatePollId = catalogue::kPollId.id;
inline constexpr std::string_view kStatePollTitle = catalogue::kPollTitle.id;
inline constexpr std::string_view kStatePollActive = catalogue::kPollActive.id;
inline constexpr std::string_view kStatePollWinner = catalogue::kPollWinner.id;
inline constexpr std::string_view kStatePredictionActive = catalogue::kPredictionActive.id;
inline constexpr std::string_view kStatePredictionTitle = catalogue::kPredictionTitle.id;
inline constexpr std::string_view kStatePredictionId = catalogue::kPredictionId.id;
inline constexpr std::string_view kStatePredictionWinner = catalogue::kPredictionWinner.id;
inline constexpr std::string_view kStateHypeTrainActive = catalogue::kHypeTrainActive.id;
inline constexpr std::string_view kStateHypeTrainLevel = catalogue::kHypeTrainLevel.id;
inline constexpr std::string_view kStateYouTubeUser = catalogue::kYouTubeUser.id;
inline constexpr std::string_view kStateYouTubeMessage = catalogue::kYouTubeMessage.id;
inline constexpr std::string_view kStateDonationUser = catalogue::kDonationUser.id;
inline constexpr std::string_view kStateDonationAmount = catalogue::kDonationAmount.id;

// Health, set only while "Alerts" or "Globals" is on: Streamer.bot's version, the last error and
// when it happened, and each platform's connection and broadcaster as Streamer.bot reports them.
inline constexpr std::string_view kStateVersion = catalogue::kVersion.id;
inline constexpr std::string_view kStateLastError = catalogue::kLastError.id;
inline constexpr std::string_view kStateLastErrorTime = catalogue::kLastErrorTime.id;
inline constexpr std::string_view kStateTwitchConnected = catalogue::kTwitchConnected.id;
inline constexpr std::string_view kStateYouTubeConnected = catalogue::kYouTubeConnected.id;
inline constexpr std::string_view kStateKickConnected = catalogue::kKickConnected.id;
inline constexpr std::string_view kStateTwitchBroadcaster = catalogue::kTwitchBroadcaster.id;
inline constexpr std::string_view kStateYouTubeBroadcaster = catalogue::kYouTubeBroadcaster.id;
inline constexpr std::string_view kStateKickBroadcaster = catalogue::kKickBroadcaster.id;

// Ad breaks, set by their countdown while the "stream" alerts are on, and the event fired when an
// ad break ends.
inline constexpr std::string_view kStateTwitchAdRunning = catalogue::kTwitchAdRunning.id;
inline constexpr std::string_view kStateTwitchAdSecondsLeft = catalogue::kTwitchAdSecondsLeft.id;
inline constexpr std::string_view kStateTwitchNextAdIn = catalogue::kTwitchNextAdIn.id;
inline constexpr std::string_view kEventAdEnded = catalogue::kAdEndedEvent.id;

// The event fired on every error, and its local state, the error text.
inline constexpr std::string_view kEventError = catalogue::kErrorEvent.id;
inline constexpr std::string_view kLocalErrorText = catalogue::kErrorText.id;

// The notification shown when Streamer.bot refuses the password, and its one option.
inline constexpr std::string_view kPasswordNotification = catalogue::kPasswordNotification;
inline constexpr std::string_view kPasswordNotificationOption = catalogue::kPasswordNotificationOption;

inline constexpr int kPollSlots = catalogue::kPollOptions.count;
inline constexpr int kPredictionSlots = catalogue::kPredictionOptions.count;

// "twitch_poll_opt<n>" and "twitch_poll_opt<n>_id" for slot `n` counted from 1; the same for
// predictions.
inline std::string PollOption(int n) { return catalogue::kPollOptions.Title(n); }
inline std::string PollOptionId(int n) { return catalogue::kPollOptions.Id(n); }
inline std::string PredictionOption(int n) { return catalogue::kPredictionOptions.Title(n); }
inline std::string PredictionOptionId(int n) { return catalogue::kPredictionOptions.Id(n); }

// Every state id the plugin can set.
inline std::vector<std::string> AllStates() {
  std::vector<std::string> all;
  for (auto id : {kStateConnected,          kStateLastCheer,        kStateCheerAmount,      kStatePollId,
                  kStatePollTitle,          kStatePollActive,       kStatePollWinner,       kStatePredictionActive,
                  kStatePredictionTitle,    kStatePredictionId,     kStatePredictionWinner, kStateHypeTrainActive,
                  kStateHypeTrainLevel,     kStateYouTubeUser,      kStateYouTubeMessage,   kStateDonationUser,
                  kStateDonationAmount,     kStateVersion,          kStateLastError,        kStateLastErrorTime,
                  kStateTwitchConnected,    kStateYouTubeConnected, kStateKickConnected,    kStateTwitchBroadcaster,
                  kStateYouTubeBroadcaster, kStateKickBroadcaster,  kStateTwitchAdRunning,  kStateTwitchAdSecondsLeft,
                  kStateTwitchNextAdIn}) {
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
  // The session counters and the chat's states.
  for (const auto& entry : catalogue::States()) {
    if (!entry.state) continue;
    if (entry.state->group == &catalogue::kSubSession || entry.state->group == &catalogue::kSubChat) {
      all.emplace_back(entry.state->id);
    }
  }
  return all;
}

}  // namespace ids
