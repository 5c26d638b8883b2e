#pragma once
// Opening a web page in the user's browser through the system's opener program.

#include <string>

#include "common/result.hpp"

namespace app {

// Start the system's opener for `url`: on Windows "rundll32" with the arguments
// "url.dll,FileProtocolHandler" and `url`, on macOS "open" `url`, elsewhere "xdg-open" `url`.
// The program is looked up in PATH and started directly, without a shell, with no access to
// our sockets or standard streams. Returns once it has started (or failed to); it is never
// waited for, and ends without leaving a zombie. Callable from any thread.
common::Status OpenUrl(const std::string& url);

}  // namespace app
