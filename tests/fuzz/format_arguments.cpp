// FormatArguments over arbitrary action argument text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/streamerbot/arguments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto args = sb::FormatArguments(text);
  if (args.size() > static_cast<std::size_t>(std::count(text.begin(), text.end(), '='))) std::abort();
  for (const auto& [key, value] : args) {
    // Each pair is a stretch of the text as it was: "key=value", ending at a "=", a "," or the end.
    if (key.find(',') != std::string::npos) std::abort();
    if (value.find_first_of(",=") != std::string::npos) std::abort();
    if (text.find(key + "=" + value) == std::string_view::npos) std::abort();
  }
  return 0;
}
