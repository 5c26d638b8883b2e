#pragma once
// The argument text that the user types into a Touch Portal action, parsed for a Streamer.bot
// request.

#include <map>
#include <string>
#include <string_view>

namespace sb {

// Parse the argument text of a Touch Portal action, "key=value" pieces joined by ",", into the
// argument map of a DoAction request. Each piece is trimmed of white space at both ends (key and
// value are not trimmed around the "="); the value ends at a second "="; a later piece replaces
// an earlier one with the same key; the first piece without "=" ends parsing, and the pairs read
// so far are returned. Never fails. Called on the Touch Portal reader thread; touches no state.
std::map<std::string, std::string> FormatArguments(std::string_view argument_string);

}  // namespace sb
