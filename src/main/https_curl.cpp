// HttpsGet through libcurl (Linux, macOS).
#ifndef _WIN32

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "main/https_client.hpp"

namespace app {

namespace {

struct BodySink {
  std::string body;
  bool tooLarge = false;
};

// Collects the body up to kMaxBodyBytes; a byte more ends the transfer (CURLE_WRITE_ERROR).
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (n > kMaxBodyBytes - sink->body.size()) {
    sink->tooLarge = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

HttpsResult HttpsGet(const std::string& url, const HttpsOptions& options) {
  // curl_global_init is not safe to race with itself; every later call is.
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) return HttpsResult::Fail(HttpsError(url, "libcurl could not start a request"));
  CURL* h = easy.get();

  char errorText[CURL_ERROR_SIZE] = {};
  BodySink sink;
  const long timeoutMs = static_cast<long>(options.timeout.count());

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Timeouts without SIGALRM: we are one thread among several.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // One bound for the whole transfer, redirects included; the connect phase gets the same bound
  // instead of libcurl's 300 s default.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  // HTTPS only, redirects too, as WinHTTP does by default (it refuses https -> http).
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
  // The file takes the place of libcurl's CA bundle; its CA directory (the system store on
  // Debian and most Linux systems) stays trusted.
  if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode rc = curl_easy_perform(h);
  switch (rc) {
    case CURLE_OK: break;
    case CURLE_OPERATION_TIMEDOUT: return HttpsResult::Fail(HttpsError(url, HttpsTimeoutReason(options.timeout)));
    case CURLE_TOO_MANY_REDIRECTS: return HttpsResult::Fail(HttpsError(url, HttpsRedirectReason()));
    case CURLE_WRITE_ERROR:
      if (sink.tooLarge) return HttpsResult::Fail(HttpsError(url, HttpsBodyTooLargeReason()));
      return HttpsResult::Fail(HttpsError(url, errorText[0] ? errorText : curl_easy_strerror(rc)));
    default: return HttpsResult::Fail(HttpsError(url, errorText[0] ? errorText : curl_easy_strerror(rc)));
  }

  HttpsResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.Status);
  response.Body = std::move(sink.body);
  return HttpsResult::Value(std::move(response));
}

}  // namespace app

#endif  // _WIN32
