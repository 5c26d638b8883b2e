// What both HTTPS back ends share: see the header.

#include "main/https_client.hpp"

namespace app {

std::string HttpsError(const std::string& url, const std::string& reason) { return "Get \"" + url + "\": " + reason; }

std::string HttpsTimeoutReason(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) {
    return "no complete reply within " + std::to_string(timeout.count() / 1000) + " seconds";
  }
  return "no complete reply within " + std::to_string(timeout.count()) + " milliseconds";
}

std::string HttpsBodyTooLargeReason() { return "reply body longer than " + std::to_string(kMaxBodyBytes) + " bytes"; }

std::string HttpsRedirectReason() { return "stopped after " + std::to_string(kMaxRedirects) + " redirects"; }

}  // namespace app
