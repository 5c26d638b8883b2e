#pragma once
// The parts of a "ws://" URL that the Streamer.bot connection opens.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sb {

// The parts of a "ws://" URL that a connection needs: host, port (80 when the URL has none) and
// the request target ("/" when the URL has no path).
struct WsUrl {
  std::string Host;
  std::string Port;
  std::string Target;
};
// Split `url`; returns an error for anything but "ws://host[:port][/path][?query]" with a
// numeric port.
common::Status ParseWsUrl(std::string_view url, WsUrl& out);

}  // namespace sb
