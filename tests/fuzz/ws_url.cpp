// ParseWsUrl over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/streamerbot/transport/ws_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sb::WsUrl url;
  if (!sb::ParseWsUrl(text, url)) return 0;
  // What a connection opens: a host, a numeric port that fits 16 bits and a request target that
  // can stand in a request line as it is.
  if (url.Host.empty()) std::abort();
  if (url.Port.empty() || url.Port.size() > 5 || url.Port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(url.Port) > 65535) {
    std::abort();
  }
  if (url.Target.empty() || url.Target[0] != '/') std::abort();
  for (const char c : url.Target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '#') std::abort();
  }
  for (const char c : url.Host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '/' || c == '?' || c == '#' || c == '@') std::abort();
  }
  return 0;
}
