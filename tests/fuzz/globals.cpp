// GetGlobals replies and global-variable events of arbitrary text: the reading of the variables,
// the text each value shows, and the states made for them, whose ids must keep Touch Portal's
// characters and whose lines must be strict JSON of bounded size. One GlobalStates lives across
// inputs, as it lives across a run of the plugin.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/tp_lines.hpp"
#include "modules/streamerbot/globals.hpp"

namespace {

// Every "createState" id in `lines` is the prefix and Touch Portal's id characters.
void CheckIds(std::string_view lines) {
  constexpr std::string_view key = R"({"type":"createState","id":")";
  for (std::size_t at = lines.find(key); at != std::string_view::npos; at = lines.find(key, at + 1)) {
    const std::size_t begin = at + key.size();
    const std::string_view id = lines.substr(begin, lines.find('"', begin) - begin);
    if (id.substr(0, sb::kGlobalStatePrefix.size()) != sb::kGlobalStatePrefix) std::abort();
    for (const char c : id) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-';
      if (!ok) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::QuietLog();
  static sb::GlobalStates states;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  const boost::json::value message = boost::json::parse(text, ec);
  if (ec) return 0;
  std::string lines;
  // As a reply...
  for (const auto& [name, value] : sb::GlobalsOfReply(message)) states.Set(name, sb::GlobalValueText(*value), lines);
  // ...and as an event's data.
  if (const auto* event = sb::MemberOf(message, "data")) {
    const auto* name = sb::MemberOf(*event, "name");
    if (name && name->is_string() && !name->get_string().empty()) {
      static const boost::json::value kNull;
      const auto* value = sb::MemberOf(*event, "newValue");
      if (!value) value = sb::MemberOf(*event, "value");
      const std::string_view key(name->get_string());
      if (sb::MemberOf(*event, "deleted")) {
        states.Clear(key, lines);
      } else {
        states.Set(key, sb::GlobalValueText(value ? *value : kNull), lines);
      }
    }
  }
  fuzzing::CheckLines(lines);
  CheckIds(lines);
  return 0;
}
