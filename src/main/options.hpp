#pragma once
// The command line: one boolean option, -l.

#include <optional>
#include <string>
#include <vector>

namespace app {

struct Options {
  bool logging = false;
};

// The outcome of parsing: the options, or an exit status with the text for standard error
// (usage for -h/-help with status 0; an error line and usage with status 2).
struct ParseOutcome {
  Options options;
  std::optional<int> exitStatus;
  std::string message;
};

// Parse the arguments after the program's name. `program` is shown in the usage heading.
// Parsing stops at the first argument that is not an option, or after a lone "--".
ParseOutcome ParseOptions(const std::string& program, const std::vector<std::string>& args);

}  // namespace app
