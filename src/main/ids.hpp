#pragma once
// Every identifier that the plugin shares with its Touch Portal declaration (entry.tp): the plugin
// id, the action ids and the notification here, the bridge's settings, choice list and states in
// modules/streamerbot/tp_ids.hpp. The package test reads them from here.

#include <array>
#include <string_view>

#include "modules/streamerbot/tp_ids.hpp"

namespace ids {

inline constexpr std::string_view kPluginId = "Brindle_StreamerBot";

// Actions
inline constexpr std::string_view kActionClearCredits = "streamerbot_clearCredits";
inline constexpr std::string_view kActionId = "streamerbot_id";
inline constexpr std::string_view kActionIdArgs = "streamerbot_id_ad";
inline constexpr std::string_view kActionList = "streamerbot_list";
inline constexpr std::string_view kActionName = "streamerbot_name";
inline constexpr std::string_view kActionListArgs = "streamerbot_list_ad";
inline constexpr std::string_view kActionNameArgs = "streamerbot_name_ad";
inline constexpr std::string_view kActionTestCredits = "streamerbot_testCredits";
inline constexpr std::string_view kActionChatMessage = "streamerbot_chatMessage";
inline constexpr std::string_view kActionCodeTrigger = "streamerbot_codeTrigger";
inline constexpr std::array<std::string_view, 10> kActions = {
    kActionClearCredits, kActionTestCredits, kActionChatMessage, kActionCodeTrigger, kActionId,
    kActionIdArgs,       kActionList,        kActionName,        kActionListArgs,    kActionNameArgs};

// Notification
inline constexpr std::string_view kUpdateNotification = "update_notification";
inline constexpr std::string_view kDownloadOption = "Download";

}  // namespace ids
