#pragma once
// The update check at start-up and the click on its notification's "Download" option.

#include <chrono>
#include <cstdint>
#include <string>

#include "main/https_client.hpp"
#include "sdk/tp/client.hpp"
#include "sdk/tp/records.hpp"

namespace app {

// The update service's reply; other members are ignored.
struct UpdateResponse {
  std::string Version_String;       // "version", shown to the user
  std::int64_t Version_Number = 0;  // "version_tp", compared with the installed version
};

// Where the update check asks.
struct UpdateCheckConfig {
  std::string url;
  std::string caFile;  // extra trusted CA file (PEM); empty for the system store alone
  std::chrono::milliseconds timeout = kHttpsTimeout;
};

// Ask the update service compiled into the build (app::kUpdateUrl) for the newest version and,
// when its "version_tp" is greater than `tp`'s Plugin_Version, show the update notification.
// Every outcome, failures included, is logged; returns when the check is over (within
// kHttpsTimeout plus the time to write the notification). Called once on the main thread after
// pairing.
void checkVersion(tp::TPClient& tp);
// The same against the service that `config` names.
void checkVersion(tp::TPClient& tp, const UpdateCheckConfig& config);

// A click on a notification option: the option "Download" of the notification
// "update_notification" (exact bytes) opens the download page (app::kDownloadUrl) in the
// browser; any other click does nothing. Called on the Touch Portal reader thread.
void notifHandler(tp::NotificationResponse notification);

}  // namespace app

namespace common::json {
template <>
struct Fields<app::UpdateResponse> {
  static constexpr auto list = std::make_tuple(Field{"version", &app::UpdateResponse::Version_String},
                                               Field{"version_tp", &app::UpdateResponse::Version_Number});
};
}  // namespace common::json
