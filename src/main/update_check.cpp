// The update check at start-up and its notification: see the header.

#include "main/update_check.hpp"

#include <vector>

#include "main/ids.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "main/build_config.hpp"
#include "main/opener.hpp"

namespace app {

void checkVersion(tp::TPClient& tp) { checkVersion(tp, UpdateCheckConfig{kUpdateUrl, kUpdateCaFile}); }

void checkVersion(tp::TPClient& tp, const UpdateCheckConfig& config) {
  UpdateResponse response;
  const std::int64_t installed_version = tp.Plugin_Version();

  common::Log("Checking for updates...");

  HttpsOptions options;
  options.caFile = config.caFile;
  options.timeout = config.timeout;
  const HttpsResult result = HttpsGet(config.url, options);
  if (!result.ok()) {
    // The leading carriage return is part of the log format (kept on purpose, see NAMING.md).
    common::LogAfterCarriageReturn("There was an error checking for updates: " + result.error() + "\n");
    return;
  }
  if (result.value().Status != 200) {
    common::LogAfterCarriageReturn("There was an error checking for updates: Code " +
                                   std::to_string(result.value().Status) + "\n");
    return;
  }

  // A body that does not decode leaves the fields it could not fill at zero, and version 0
  // then goes through the same comparison.
  (void)common::json::Decode(result.value().Body, response);

  if (response.Version_Number > installed_version) {
    common::Log("New Version Available: v" + response.Version_String + "\n");
    tp.SendNotifcation(std::string(ids::kUpdateNotification),
                       "StreamerBot-Brindle v" + response.Version_String + " is available!",
                       "Download the latest version below!",
                       {tp::Notification_Option{std::string(ids::kDownloadOption), std::string(ids::kDownloadOption)}});
  } else if (response.Version_Number == installed_version) {
    common::Log("You're up to date ✅");
  } else {
    common::Log("How did you get this version of the plugin?! ⚠️");
  }
}

void notifHandler(tp::NotificationResponse notification) {
  if (notification.NotificationID != ids::kUpdateNotification || notification.OptionID != ids::kDownloadOption) {
    return;
  }
  if (auto opened = OpenUrl(kDownloadUrl); !opened) common::Log("Error opening browser: " + opened.error());
}

}  // namespace app
