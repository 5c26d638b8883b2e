// GetCodeTriggers replies of arbitrary text: the reading of the reply, the choice list it shows
// (strict JSON of bounded size) and the event name each choice runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/tp_lines.hpp"
#include "modules/streamerbot/health.hpp"
#include "modules/streamerbot/tp_ids.hpp"
#include "sdk/tp/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::QuietLog();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sb::CodeTriggersReply reply;
  if (!common::json::Decode(text, reply).ok()) return 0;
  const auto choices = sb::CodeTriggerChoices(reply.Triggers);
  std::string lines;
  tp::AppendChoiceUpdate(lines, ids::kChoiceCodeTriggers, choices);
  fuzzing::CheckLines(lines);
  for (const auto& choice : choices) {
    if (sb::CodeTriggerEvent(reply.Triggers, choice).empty() && !choice.empty()) std::abort();
  }
  return 0;
}
