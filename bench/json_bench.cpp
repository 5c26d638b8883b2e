// Figures for the hot paths of the relay: decoding what the peers send and encoding what we
// write to Touch Portal. Run: build/release/bench/brindle_bench
#include <benchmark/benchmark.h>

#include "common/utf8.hpp"
#include "modules/streamerbot/transport/ws_frames.hpp"
#include "sdk/tp/records.hpp"

namespace {

// Times JSON decoding, JSON encoding and UTF-8 checking on fixed inputs with Google Benchmark. The
// three nested structs mirror the path from the event through data to message, and the Fields
// specialisations tell Decode which key fills which member. The inputs are built outside the timed
// loops, and DoNotOptimize keeps the compiler from dropping results that nothing else reads.
struct CheerShape {
  std::string DisplayName;
  std::int64_t Bits = 0;
};
struct CheerData {
  CheerShape Message;
};
struct CheerEvent {
  CheerData Data;
};

}  // namespace

// The unnamed namespace is closed around these specialisations because a template can be
// specialised only from a namespace that encloses it. They must also come before the first Decode
// of these types.
template <>
struct common::json::Fields<CheerShape> {
  // "bits" also appears in the sample beside "message" and inside "cheerEmotes"; this binds the
  // one directly in the message object.
  static constexpr auto list =
      std::make_tuple(Field{"displayName", &CheerShape::DisplayName}, Field{"bits", &CheerShape::Bits});
};
template <>
struct common::json::Fields<CheerData> {
  static constexpr auto list = std::make_tuple(Field{"message", &CheerData::Message});
};
template <>
struct common::json::Fields<CheerEvent> {
  static constexpr auto list = std::make_tuple(Field{"data", &CheerEvent::Data});
};

namespace {

// A realistic cheer: many more members than the plugin reads.
const std::string kCheer =
    R"({"timeStamp":"2022-01-30T21:32:04.4588947-05:00","event":{"source":"Twitch","type":"Cheer"},"data":{)"
    R"("message":{"msgId":"a1b2","userId":12345,"username":"viewer","role":1,"subscriber":true,"displayName":"Viewer",)"
    R"("channel":"streamer","message":"Cheer100 great stream!","isHighlighted":false,"isMe":false,"isCustomReward":false,)"
    R"("isAnonymous":false,"isReply":false,"bits":100,"firstMessage":false,"hasBits":true,"emotes":[],"cheerEmotes":[)"
    R"({"bits":100,"color":"#9c3ee8","type":"Cheer","imageUrl":"https://example.invalid/cheer.gif","name":"Cheer","startIndex":0,"endIndex":7}],)"
    R"("badges":[{"name":"subscriber","version":"12","imageUrl":"https://example.invalid/b.png"}],"monthsSubscribed":12,"color":"#1E90FF"},)"
    R"("user":{"id":"12345","login":"viewer","name":"Viewer","type":"twitch"},"bits":100}})";

void BM_DecodeCheerEvent(benchmark::State& state) {
  for (auto _ : state) {
    // Made afresh in each pass, so no pass starts with values or string storage from the one
    // before; building and destroying it is part of the time.
    CheerEvent e;
    auto r = common::json::Decode(kCheer, e);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(e);
  }
  // Total bytes over all passes, from which the library reports a throughput that can be compared
  // between inputs of different length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCheer.size()));
}
BENCHMARK(BM_DecodeCheerEvent);

void BM_DecodeAction(benchmark::State& state) {
  const std::string action =
      R"({"type":"action","pluginId":"Brindle_StreamerBot","actionId":"streamerbot_name_ad","data":[{"id":"name","value":"Shout out"},{"id":"args","value":"user=someone, message=hello"}]})";
  for (auto _ : state) {
    tp::TP_Action a;
    auto r = common::json::Decode(action, a);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_DecodeAction);

void BM_EncodeStateUpdate(benchmark::State& state) {
  tp::StateUpdatePayload p{"stateUpdate", "youtube_last_chat_msg", "", "Hello <everyone> & welcome to the stream! 🎉"};
  for (auto _ : state) {
    // Encode returns a new result each time, so its storage is part of the cost, unlike in
    // BM_WriteStringMixed.
    auto out = common::json::Encode(p);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeStateUpdate);

// The UTF-8 check of every text message read from Streamer.bot: JSON is mostly ASCII, which is
// checked eight bytes at a time.
void BM_ValidUtf8Ascii(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(common::utf8::IsValid(kCheer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCheer.size()));
}
BENCHMARK(BM_ValidUtf8Ascii);

// Chat text in other scripts: mostly multi-byte sequences.
const std::string kMixed = [] {
  // Whole phrases are appended until the text reaches 4096 bytes, so it ends slightly above that
  // and no multi-byte sequence is cut.
  std::string text;
  while (text.size() < 4096) text += "Grüße, 世界! Привет 🎉 — ok; ";
  return text;
}();

void BM_ValidUtf8Mixed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(common::utf8::IsValid(kMixed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMixed.size()));
}
BENCHMARK(BM_ValidUtf8Mixed);

void BM_WriteStringMixed(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // Emptied because WriteString is given the same string in each pass; without this it could
    // grow from pass to pass. Clearing normally keeps the capacity, so later passes measure
    // writing rather than allocation.
    out.clear();
    common::json::WriteString(out, kMixed);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMixed.size()));
}
BENCHMARK(BM_WriteStringMixed);

}  // namespace
