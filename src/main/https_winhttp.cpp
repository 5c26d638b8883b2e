// HttpsGet through WinHTTP (Windows). Certificates are checked against the system store.
#ifdef _WIN32

#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "main/https_client.hpp"

namespace app {

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string narrow(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

// The system's text for a WinHTTP or Win32 error code.
std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                      FORMAT_MESSAGE_FROM_HMODULE;
  const DWORD n =
      FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = narrow(buffer, static_cast<int>(n));
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "WinHTTP error " + std::to_string(code);
  return text;
}

struct HandleCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The request itself, each blocking step bounded by `options.timeout` on its own.
HttpsResult blockingGet(const std::string& url, const HttpsOptions& options) {
  auto fail = [&url](const std::string& reason) { return HttpsResult::Fail(HttpsError(url, reason)); };

  // Split the address
  std::wstring wideUrl = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) return fail(errorText(GetLastError()));
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) return fail("unsupported protocol scheme");
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // Open the session without a User-Agent of our own
  Handle session(
      WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail(errorText(GetLastError()));
  const int stepMs = static_cast<int>(options.timeout.count());
  WinHttpSetTimeouts(session.get(), stepMs, stepMs, stepMs, stepMs);

  Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return fail(errorText(GetLastError()));

  Handle requestHandle(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!requestHandle) return fail(errorText(GetLastError()));
  HINTERNET request = requestHandle.get();
  DWORD maxRedirects = kMaxRedirects;  // WinHTTP's default is 10
  WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof maxRedirects);

  auto failStep = [&](DWORD code) {
    if (code == ERROR_WINHTTP_TIMEOUT) return fail(HttpsTimeoutReason(options.timeout));
    if (code == ERROR_WINHTTP_REDIRECT_FAILED) return fail(HttpsRedirectReason());
    return fail(errorText(code));
  };

  // Send the request and read the status line and headers
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return failStep(GetLastError());
  }
  if (!WinHttpReceiveResponse(request, nullptr)) return failStep(GetLastError());

  HttpsResponse response;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failStep(GetLastError());
  }
  response.Status = static_cast<long>(status);

  // WinHTTP follows redirects by itself; a redirect that still comes back with its Location is
  // one past the limit.
  if (status >= 300 && status < 400 && status != 304) {
    DWORD locationSize = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &locationSize, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) return fail(HttpsRedirectReason());
  }

  // Read the body
  for (;;) {
    char buffer[16 * 1024];
    DWORD read = 0;
    if (!WinHttpReadData(request, buffer, sizeof buffer, &read)) return failStep(GetLastError());
    if (read == 0) break;
    if (read > kMaxBodyBytes - response.Body.size()) return fail(HttpsBodyTooLargeReason());
    response.Body.append(buffer, read);
  }
  return HttpsResult::Value(std::move(response));
}

// What the worker thread hands back.
struct Outcome {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<HttpsResult> result;
};

}  // namespace

HttpsResult HttpsGet(const std::string& url, const HttpsOptions& options) {
  // WinHTTP bounds each step on its own, and a synchronous call does not reliably give up when
  // another thread closes its handle (under Wine a stalled TLS handshake blocks for good). So
  // the request runs on a thread of its own and we wait for it only until the deadline; a
  // request still running then finishes (or stays blocked) on its own thread, with its own copy
  // of everything it uses.
  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome, url, options] {
    HttpsResult result = blockingGet(url, options);
    {
      std::lock_guard lock(outcome->mutex);
      outcome->result = std::move(result);
    }
    outcome->done.notify_all();
  }).detach();

  std::unique_lock lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, options.timeout, [&] { return outcome->result.has_value(); })) {
    return HttpsResult::Fail(HttpsError(url, HttpsTimeoutReason(options.timeout)));
  }
  return std::move(*outcome->result);
}

}  // namespace app

#endif  // _WIN32
