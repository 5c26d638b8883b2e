#pragma once
// The "%v" text of values as our log lines and states show them.

#include <cstdint>
#include <string>

#include "common/json.hpp"

namespace common {

// A double in the shortest form that reads back to the same double: plain decimal when the
// decimal exponent lies in [-4, 6), else exponent notation with a sign and at least two
// exponent digits ("1e+06", "1e-05", "2.5", "0.0001").
std::string FormatNumber(double value);

// The "%v" text of a JSON value of no fixed type: absent or null as "<nil>", a number as
// `FormatNumber`, a string unchanged, true/false; arrays and objects as compact JSON.
std::string TextOf(const json::Any& value);

}  // namespace common
