// The command line: see the header.

#include "main/options.hpp"

namespace app {

namespace {

std::optional<bool> ParseBool(const std::string& text) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == word) return true;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == word) return false;
  }
  return std::nullopt;
}

std::string Usage(const std::string& program) { return "Usage of " + program + ":\n  -l\tEnable debug logging\n"; }

}  // namespace

ParseOutcome ParseOptions(const std::string& program, const std::vector<std::string>& args) {
  ParseOutcome out;
  auto fail = [&](const std::string& error) {
    out.exitStatus = 2;
    out.message = error + "\n" + Usage(program);
    return out;
  };
  for (const auto& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends parsing
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "l") {
      if (name == "h" || name == "help") {
        out.exitStatus = 0;
        out.message = Usage(program);
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      out.options.logging = true;
      continue;
    }
    auto parsed = ParseBool(*value);
    if (!parsed) return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
    out.options.logging = *parsed;
  }
  return out;
}

}  // namespace app
