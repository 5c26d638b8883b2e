// GetBroadcaster replies of arbitrary text: the reading of the reply and the platform states it
// sets, which must be strict JSON of bounded size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/tp_lines.hpp"
#include "modules/streamerbot/health.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::QuietLog();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sb::BroadcasterReply reply;
  static_cast<void>(common::json::Decode(text, reply));
  std::string lines;
  sb::AppendBroadcasterStates(lines, reply);
  fuzzing::CheckLines(lines);
  return 0;
}
