// Values written as the log lines and states show them: see the header.

#include "common/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace common {

std::optional<double> NumberInText(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > 32) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  const double number = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(number)) return std::nullopt;
  return number;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool ContainsFold(std::string_view text, std::string_view word) {
  if (word.empty() || word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string FormatNumber(double value) {
  // Reading never yields infinity or NaN; should one come from elsewhere, stay valid JSON.
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // The shortest round-trip digits, in scientific form, tell the decimal exponent.
  const auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(text);  // at least two exponent digits
  const auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string TextOf(const json::Any& any) {
  switch (any.kind) {
    // "<nil>" for an absent value is the standard-output format (kept on purpose, see NAMING.md).
    case json::Any::Kind::Null: return "<nil>";
    case json::Any::Kind::Bool: return any.boolean ? "true" : "false";
    case json::Any::Kind::Number: return FormatNumber(any.number);
    case json::Any::Kind::String:
    case json::Any::Kind::Composite: return any.text;
  }
  return "<nil>";
}

}  // namespace common
