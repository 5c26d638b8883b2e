// A driver for instruction counts of the inbound read path under callgrind: one payload of the
// benchmark's traffic read `count` times, by one stage of the path. The figure per event is the
// difference of two runs with different counts, divided by the difference of the counts.
//   valgrind --tool=callgrind build/release/bench/read_profile poll read 20000
// Payloads: the benchmark's cheers and poll, and its alerts mix (its four messages in turn, every
// alert group on).
// Stages: parse (common::json::IsValid: the check alone, building nothing), read (ReadInbound
// into one message record reused for every message, as the session reads: the records of the
// message and its classification), reference (the same by the engine the fuzz target
// json_differential holds the reader to: a reader per record, fed from one parse of Boost's
// parser, into a new record each time).
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "modules/streamerbot/routing.hpp"
#include "peers/framing.hpp"
#include "peers/traffic.hpp"
#include "reference_reader.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s cheer-large|cheer-small|poll|alerts parse|read|reference COUNT\n", argv[0]);
    return 2;
  }
  const std::string_view payload = argv[1];
  const std::string_view stage = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  peers::Workload workload;
  if (payload == "cheer-large") {
    workload = peers::CheerLarge();
  } else if (payload == "cheer-small") {
    workload = peers::CheerSmall();
  } else if (payload == "poll") {
    workload = peers::PollCreated();
  } else if (payload == "alerts") {
    workload = peers::AlertsMix();
  } else {
    std::fprintf(stderr, "unknown payload %s\n", argv[1]);
    return 2;
  }
  // The messages of the workload's frames (unmasked, as Streamer.bot sends them), those of event 1.
  std::string frames = workload.frame;
  peers::PatchSeq(frames.data(), workload.frameSlots, 1);
  std::vector<std::string> messages;
  peers::FrameParser().Feed(frames.data(), frames.size(),
                            [&messages](std::uint8_t, std::string_view text) { messages.emplace_back(text); });
  const sb::AlertGroups groups = payload == "alerts" ? sb::kAllAlertGroups : sb::kNoAlertGroups;
  std::size_t kept = 0;
  sb::InboundMessage reused;
  for (long i = 0; i < count; ++i) {
    const std::string& message = messages[static_cast<std::size_t>(i) % messages.size()];
    if (stage == "parse") {
      kept += common::json::IsValid(message) ? 1 : 0;
    } else if (stage == "reference") {
      const sb::InboundMessage in = reference::ReadInbound(message, groups, false, false);
      kept += in.Type == sb::MsgType::Event ? 1 : 0;
    } else {
      sb::ReadInbound(message, reused, groups, false, false);
      kept += reused.Type == sb::MsgType::Event ? 1 : 0;
    }
  }
  std::printf("%zu\n", kept);
  return 0;
}
