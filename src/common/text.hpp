#pragma once
// Texts: values written as our log lines and states show them, and comparing texts regardless
// of ASCII letter case.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

namespace json {
struct Any;
}  // namespace json

// `c` in lower case when it is an ASCII capital, else `c`.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `a` and `b` are equal when ASCII letters are compared regardless of case (other bytes
// must be equal).
bool EqualFold(std::string_view a, std::string_view b);

// Whether `text` contains `word` by EqualFold; false for an empty `word`.
bool ContainsFold(std::string_view text, std::string_view word);

// The number a text holds ("50", " 50 ", "50.4", "1e3"), blanks and tabs around it allowed: none
// for anything else, a text of more than 32 characters included.
std::optional<double> NumberInText(std::string_view text);

// A double in the shortest form that reads back to the same double: plain decimal when the
// decimal exponent lies in [-4, 6), else exponent notation with a sign and at least two
// exponent digits ("1e+06", "1e-05", "2.5", "0.0001").
std::string FormatNumber(double value);

// The text of a JSON value of no fixed type: absent or null as "<nil>", a number as
// `FormatNumber`, a string unchanged, true/false; arrays and objects as compact JSON.
std::string TextOf(const json::Any& value);

}  // namespace common
