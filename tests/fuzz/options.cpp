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
    // An error (the arguments it quotes may hold line feeds) and its line feed, then the usage.
    const std::size_t length = out.message.size();
    if (length < usage.size() + 2 || out.message.compare(length - usage.size(), usage.size(), usage) != 0 ||
        out.message[length - usage.size() - 1] != '\n') {
      std::abort();
    }
  } else {
    std::abort();
  }
  return 0;
}
