// The JSON reader over every inbound record of both peers. Whatever the text, decoding must not
// fail in any other way than by its result; and what a decode filled in must survive writing and
// reading again (so the writer never emits text the reader refuses, such as a bare non-finite
// number).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "modules/streamerbot/records.hpp"
#include "sdk/tp/records.hpp"

namespace {

// Decode `text` into T, write what it filled, and read that again: the writer's text must always
// read back. The first rewrite may still normalise (invalid UTF-8 is written as U+FFFD); from then
// on writing and reading change nothing.
template <class T>
void DecodeAndRoundTrip(std::string_view text) {
  T first;
  (void)common::json::Decode(text, first);
  const std::string written = common::json::Encode(first);
  T second;
  if (!common::json::Decode(written, second).ok()) std::abort();
  const std::string rewritten = common::json::Encode(second);
  T third;
  if (!common::json::Decode(rewritten, third).ok()) std::abort();
  if (common::json::Encode(third) != rewritten) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Touch Portal
  DecodeAndRoundTrip<tp::TypeProbe>(text);
  DecodeAndRoundTrip<tp::TP_Pairing_Response>(text);
  DecodeAndRoundTrip<tp::TP_Settings_Message>(text);
  DecodeAndRoundTrip<tp::TP_Action>(text);
  DecodeAndRoundTrip<tp::TP_Broadcast>(text);
  DecodeAndRoundTrip<tp::TP_List_Change_Message>(text);
  DecodeAndRoundTrip<tp::NotificationResponse>(text);
  // Streamer.bot
  DecodeAndRoundTrip<sb::SB_Msg_Check>(text);
  DecodeAndRoundTrip<sb::PairResponse>(text);
  DecodeAndRoundTrip<sb::ActionsReply>(text);
  return 0;
}
