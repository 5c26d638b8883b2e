// The argument text of an action ("name=value, ...") as a DoAction argument map: see the header.

#include "modules/streamerbot/arguments.hpp"

#include <cstddef>

#include "common/utf8.hpp"

namespace sb {

namespace {

// Unicode White_Space, the set that trimming must remove (NBSP and the ideographic space
// included, not only ASCII blanks).
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The white-space character that ends at `end` (exclusive), as its length; 0 when there is none.
std::size_t whiteSpaceEndingAt(std::string_view text, std::size_t end) {
  for (std::size_t n = 1; n <= 4 && n <= end; ++n) {
    char32_t c = 0;
    std::size_t length = 0;
    if (common::utf8::Decode(text, end - n, c, length) && length == n) return isWhiteSpace(c) ? n : 0;
  }
  return 0;
}

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    std::size_t length = 0;
    // A byte that starts no well-formed sequence is never white space.
    if (!common::utf8::Decode(text, begin, c, length) || !isWhiteSpace(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = whiteSpaceEndingAt(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::map<std::string, std::string> FormatArguments(std::string_view argument_string) {
  std::map<std::string, std::string> args;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = argument_string.find(',', start);
    const std::string_view piece = trimSpace(argument_string.substr(start, comma - start));
    const std::size_t equals = piece.find('=');
    // A piece without "=" ends the list; what follows it is not looked at.
    if (equals == std::string_view::npos) break;
    const std::string_view rest = piece.substr(equals + 1);
    args[std::string(piece.substr(0, equals))] = std::string(rest.substr(0, rest.find('=')));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return args;
}

}  // namespace sb
