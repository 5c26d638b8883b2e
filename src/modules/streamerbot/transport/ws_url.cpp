// Parsing the ws:// address of Streamer.bot: see the header.

#include "modules/streamerbot/transport/ws_url.hpp"

#include <string>

namespace sb {

namespace {

bool isDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

common::Status ParseWsUrl(std::string_view url, WsUrl& out) {
  constexpr std::string_view scheme = "ws://";
  if (url.substr(0, scheme.size()) != scheme) return common::Status::Fail("unsupported URL scheme");
  std::string_view rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('#'));  // a fragment is never sent
  const std::size_t pathStart = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, pathStart);
  const std::string_view path = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);

  for (char c : authority) {
    // Refusing '@' rules out user information in front of the host.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '@') {
      return common::Status::Fail("invalid character in URL host");
    }
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    // RFC 3986 Section 3.2.2: an IPv6 literal is enclosed in brackets.
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return common::Status::Fail("missing ']' in URL host");
    // The brackets are dropped: "[::1]:8080" gives host "::1" and port "8080".
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::Status::Fail("invalid URL host");
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // An IPv6 literal without brackets ends here: "::1" splits into ":" and "1".
    if (host.find(':') != std::string_view::npos) return common::Status::Fail("invalid URL host");
  }
  if (host.empty()) return common::Status::Fail("missing URL host");
  // The digit and length tests come first so that std::stoul can neither throw nor overflow. An
  // empty port passes and becomes 80.
  if (!isDigits(port) || port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return common::Status::Fail("invalid port \":" + std::string(port) + "\" after host");
  }

  // Nothing is written to out until every check has passed.
  out.Host = std::string(host);
  out.Port = port.empty() ? "80" : std::string(port);
  out.Target.clear();
  // A query without a path still needs the slash: "?a=1" becomes "/?a=1".
  if (path.empty() || path.front() != '/') out.Target += '/';
  // Keep the request line valid: blanks and control bytes are percent-encoded.
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // A blank becomes "%20"; an existing '%' is copied as it is, so escapes are not encoded twice.
    if (byte <= 0x20 || byte >= 0x7F) {
      static constexpr char hex[] = "0123456789ABCDEF";
      out.Target += '%';
      out.Target += hex[byte >> 4];
      out.Target += hex[byte & 0x0F];
    } else {
      out.Target += c;
    }
  }
  return {};
}

}  // namespace sb
