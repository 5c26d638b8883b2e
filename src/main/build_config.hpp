#pragma once
// Settings fixed when the plugin is built (CMake cache variables); nothing here is read at run time.

namespace app {

// The update service address, the download page, and an extra CA file that the update check
// trusts besides the system store (empty in release builds).
extern const char* const kUpdateUrl;
extern const char* const kDownloadUrl;
extern const char* const kUpdateCaFile;

}  // namespace app
