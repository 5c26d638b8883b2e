// HttpsGet through WinHTTP (Windows). Certificates are checked against the system store.
#ifdef _WIN32

#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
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
  const DWORD n = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0,
                                 reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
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

// WinHTTP's timeouts bound each step on its own; this bounds the whole request. When the
// deadline passes first it closes the request handle, which cancels the blocking call in
// progress on the other thread.
class Deadline {
 public:
  Deadline(HINTERNET request, std::chrono::milliseconds timeout)
      : m_request(request), m_thread([this, timeout] { watch(timeout); }) {}

  ~Deadline() { Finish(); }

  // Stop watching; closes the request handle unless the deadline already did. Returns whether
  // the deadline passed.
  bool Finish() {
    {
      std::lock_guard lock(m_mutex);
      if (!m_finished) {
        m_finished = true;
        if (!m_expired) WinHttpCloseHandle(m_request);
      }
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    return m_expired;
  }

  bool Expired() {
    std::lock_guard lock(m_mutex);
    return m_expired;
  }

 private:
  void watch(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait_for(lock, timeout, [this] { return m_finished; })) {
      m_expired = true;
      WinHttpCloseHandle(m_request);
    }
  }

  HINTERNET m_request;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_finished = false;
  bool m_expired = false;
  std::thread m_thread;
};

}  // namespace

HttpsResult HttpsGet(const std::string& url, const HttpsOptions& options) {
  auto fail = [&url](const std::string& reason) { return HttpsResult{std::nullopt, HttpsError(url, reason)}; };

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
  Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail(errorText(GetLastError()));
  const int stepMs = static_cast<int>(options.timeout.count());
  WinHttpSetTimeouts(session.get(), stepMs, stepMs, stepMs, stepMs);

  Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return fail(errorText(GetLastError()));

  // The request handle belongs to the deadline from here on.
  HINTERNET request = WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (!request) return fail(errorText(GetLastError()));
  DWORD maxRedirects = kMaxRedirects;  // WinHTTP's default is 10
  WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof maxRedirects);

  Deadline deadline(request, options.timeout);
  auto failStep = [&](DWORD code) {
    if (deadline.Finish() || code == ERROR_WINHTTP_TIMEOUT) return fail(HttpsTimeoutReason(options.timeout));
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
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failStep(GetLastError());
  }
  response.Status = static_cast<long>(status);

  // WinHTTP follows redirects by itself; a redirect that still comes back with its Location is
  // one past the limit.
  if (status >= 300 && status < 400 && status != 304) {
    DWORD locationSize = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &locationSize, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      deadline.Finish();
      return fail(HttpsRedirectReason());
    }
  }

  // Read the body
  for (;;) {
    char buffer[16 * 1024];
    DWORD read = 0;
    if (!WinHttpReadData(request, buffer, sizeof buffer, &read)) return failStep(GetLastError());
    if (read == 0) break;
    response.Body.append(buffer, read);
  }
  if (deadline.Finish()) return fail(HttpsTimeoutReason(options.timeout));
  return {std::move(response), {}};
}

}  // namespace app

#endif  // _WIN32
