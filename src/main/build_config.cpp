// The values fixed at build time, from the CMake cache.

#include "main/build_config.hpp"

namespace app {

const char* const kUpdateUrl = PLUGIN_UPDATE_URL;
const char* const kDownloadUrl = PLUGIN_DOWNLOAD_URL;
const char* const kUpdateCaFile = PLUGIN_UPDATE_CA_FILE;

}  // namespace app
