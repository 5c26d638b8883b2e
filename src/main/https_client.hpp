#pragma once
// One HTTPS GET with the system's certificate store: libcurl on Linux and macOS
// (https_curl.cpp), WinHTTP on Windows (https_winhttp.cpp).

#include <chrono>
#include <cstddef>
#include <string>

#include "common/result.hpp"

namespace app {

// At most this many redirects are followed; one more fails the request.
inline constexpr int kMaxRedirects = 16;
// A reply body longer than this fails the request (a version number takes a few dozen bytes).
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024;
// The whole request (name lookup, connect, TLS, every redirect, the body) ends within this time.
inline constexpr std::chrono::milliseconds kHttpsTimeout{10'000};

struct HttpsOptions {
  // A PEM file of CA certificates trusted besides the system store; empty for none. libcurl
  // only: on Windows the system store alone decides.
  std::string caFile;
  std::chrono::milliseconds timeout = kHttpsTimeout;
};

struct HttpsResponse {
  long Status = 0;
  std::string Body;
};

// A response of any status, or the description of why there is none.
using HttpsResult = common::Result<HttpsResponse>;

// GET `url` (https only, redirects included) without a body and without headers of our own.
// Fails on no connection, a TLS failure, more than `kMaxRedirects` redirects, a body longer than
// `kMaxBodyBytes` or when `options.timeout` runs out. Blocks the calling thread; callable from any thread.
HttpsResult HttpsGet(const std::string& url, const HttpsOptions& options = {});

// The error descriptions both implementations share. `url` is the address asked for.
std::string HttpsError(const std::string& url, const std::string& reason);
std::string HttpsTimeoutReason(std::chrono::milliseconds timeout);
std::string HttpsRedirectReason();
std::string HttpsBodyTooLargeReason();

}  // namespace app
