#pragma once
// The application's Touch Portal identifiers by the names the code uses: the plugin id, the action
// ids and the update notification here, the bridge's settings, choice lists and states in
// modules/streamerbot/tp_ids.hpp. Each is read from the catalogue (modules/streamerbot/catalogue.hpp).

#include <array>
#include <string_view>

#include "modules/streamerbot/tp_ids.hpp"

namespace ids {

inline constexpr std::string_view kPluginId = catalogue::kPluginId;

// Actions
inline constexpr std::string_view kActionClearCredits = catalogue::kClearCredits.id;
inline constexpr std::string_view kActionId = catalogue::kRunById.id;
inline constexpr std::string_view kActionIdArgs = catalogue::kRunByIdArgs.id;
inline constexpr std::string_view kActionList = catalogue::kRunFromList.id;
inline constexpr std::string_view kActionName = catalogue::kRunByName.id;
inline constexpr std::string_view kActionListArgs = catalogue::kRunFromListArgs.id;
inline constexpr std::string_view kActionNameArgs = catalogue::kRunByNameArgs.id;
inline constexpr std::string_view kActionTestCredits = catalogue::kTestCredits.id;
inline constexpr std::string_view kActionChatMessage = catalogue::kChatMessage.id;
inline constexpr std::string_view kActionCodeTrigger = catalogue::kCodeTrigger.id;
inline constexpr std::array<std::string_view, 10> kActions = {
    kActionClearCredits, kActionTestCredits, kActionChatMessage, kActionCodeTrigger, kActionId,
    kActionIdArgs,       kActionList,        kActionName,        kActionListArgs,    kActionNameArgs};

// Notification
inline constexpr std::string_view kUpdateNotification = catalogue::kUpdateNotification;
inline constexpr std::string_view kDownloadOption = catalogue::kDownloadOption;

}  // namespace ids
