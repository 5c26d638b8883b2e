#include "common/text.hpp"

#include <charconv>
#include <cstdlib>

namespace common {

std::string FormatNumber(double value) {
  char buf[64];
  // The shortest round-trip digits, in scientific form, tell the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const auto e = text.find('e');
  const int exponent = std::atoi(text.c_str() + e + 1);
  if (exponent < -4 || exponent >= 6) return text;  // to_chars writes at least two exponent digits
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string TextOf(const json::Any& any) {
  if (!any.value || any.value->IsNull()) return "<nil>";
  const json::Value& v = *any.value;
  switch (v.kind) {
    case json::Value::Kind::String: return v.text;
    case json::Value::Kind::Bool: return v.boolean ? "true" : "false";
    case json::Value::Kind::Number: return FormatNumber(v.number);
    default: {
      std::string out;
      json::WriteValue(out, v);
      return out;
    }
  }
}

}  // namespace common
