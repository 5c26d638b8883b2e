// Opening a web page in the default browser: rundll32 on Windows, the desktop opener elsewhere.

#include "main/opener.hpp"

#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;
#endif

namespace app {

namespace {

std::string cannotStart(const std::string& program, const std::string& reason) {
  return "cannot start \"" + program + "\": " + reason;
}

#ifdef _WIN32

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// `name`.exe in the first absolute PATH directory that has it; empty when none does. Unlike
// CreateProcess's own search, neither the program's folder nor the current folder is tried.
std::wstring findOnPath(const std::wstring& name) {
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return {};
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    const bool absolute = (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
                          (dir.size() >= 2 && dir[0] == L'\\' && dir[1] == L'\\');
    if (!absolute) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    std::wstring candidate = dir + name + L".exe";
    const DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
  return {};
}

// One argument as the Microsoft C runtime splits command lines: quoted only when it has to be.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

common::Status start(const std::string& program, const std::vector<std::string>& args) {
  const std::wstring exe = findOnPath(widen(program));
  if (exe.empty()) return common::Status::Fail(cannotStart(program, "executable file not found in %PATH%"));
  std::wstring commandLine = quoteArgument(exe);
  for (const auto& arg : args) commandLine += L" " + quoteArgument(widen(arg));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No inherited handles: the opener gets neither our sockets nor our standard streams.
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    const std::error_code error(static_cast<int>(GetLastError()), std::system_category());
    return common::Status::Fail(cannotStart(program, error.message()));
  }
  // Closing the handles is all Windows needs to forget the process once it ends.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

#else

common::Status start(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The opener's standard streams go to the null device, so nothing it prints mixes with our
  // standard output, and it gets none of our other descriptors: Asio opens sockets without
  // close-on-exec, and a browser holding the Touch Portal socket would keep that connection
  // open after we end.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
#if defined(__APPLE__)
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return common::Status::Fail(cannotStart(program, std::generic_category().message(rc)));

  // Reap it whenever it ends, so it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {}
  }).detach();
  return {};
}

#endif

}  // namespace

common::Status OpenUrl(const std::string& url) {
#if defined(_WIN32)
  return start("rundll32", {"url.dll,FileProtocolHandler", url});
#elif defined(__APPLE__)
  return start("open", {url});
#else
  return start("xdg-open", {url});
#endif
}

}  // namespace app
