// An event's "data" of arbitrary text through every row of the alert table: the one reading of the
// payload and each alert's state and event lines, which must be strict JSON of bounded size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/tp_lines.hpp"
#include "modules/streamerbot/alerts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::QuietLog();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sb::AlertEnvelope envelope;
  static_cast<void>(common::json::Decode(text, envelope));
  std::string lines;
  for (const sb::Alert& alert : sb::AlertTable()) {
    lines.clear();
    sb::HandleAlert(alert, envelope.Data, lines);
    fuzzing::CheckLines(lines);
  }
  return 0;
}
