// The Touch Portal line framer fed the same stream in arbitrary chunks: the first input byte picks
// the chunk sizes, the rest is the stream. Whatever the chunks, the lines and the overflows must be
// those of the stream taken whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/tp/line_framer.hpp"

namespace {

constexpr std::size_t kMaxLine = 64;  // small, so that the fuzzer reaches the overflow path

struct Outcome {
  std::vector<std::string> lines;
  int overflows = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome Frame(std::string_view stream, unsigned seed) {
  tp::LineFramer framer(kMaxLine);
  Outcome out;
  std::size_t at = 0;
  unsigned state = seed | 1u;
  while (at < stream.size()) {
    std::size_t chunk = stream.size();
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      chunk = 1 + (state >> 16) % 97;
    }
    framer.Feed(
        stream.substr(at, chunk),
        [&](std::string_view line) {
          // A line is never empty, never longer than the limit and never holds a line feed.
          if (line.empty() || line.size() > kMaxLine || line.find('\n') != std::string_view::npos) {
            std::abort();
          }
          out.lines.emplace_back(line);
        },
        [&] { ++out.overflows; });
    at += chunk;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!(Frame(stream, 0) == Frame(stream, data[0] + 1u))) std::abort();
  return 0;
}
