// The command-line parser over arbitrary argument lists: the input is the arguments separated by
// NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  if (size > 0) args.emplace_back();
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  const std::string usage = "Usage of prog:\n  -l\tEnable debug logging\n";
  const app::ParseOutcome out = app::ParseOptions("prog", args);
  if (!out.exitStatus) {
    if (!out.message.empty()) std::abort();
  } else if (*out.exitStatus == 0) {
    if (out.message != usage) std::abort();
  } else if (*out.exitStatus == 2) {
    // One error line, then the usage.
    const std::size_t end = out.message.find('\n');
    if (end == 0 || end == std::string::npos || out.message.substr(end + 1) != usage) std::abort();
  } else {
    std::abort();
  }
  return 0;
}
