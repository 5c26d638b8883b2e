// The build settings of the unit test binary. The download page carries characters that a shell
// would act on, so a test sees whether the opener gets it as one untouched argument.
#include "main/build_config.hpp"

namespace app {

const char* const kUpdateUrl = "https://localhost:1/api/check_version/touchportal/streamerbot/latest";
const char* const kDownloadUrl = "https://localhost/downloads/touchportal/streamerbot?from=$HOME&x=`id`;echo 'hi'";
const char* const kUpdateCaFile = "";

}  // namespace app
