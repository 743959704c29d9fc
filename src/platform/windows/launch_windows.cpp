#include <windows.h>

#include <thread>

#include "platform/launch.h"

namespace tess {
namespace {

Error winError(const std::string& what) {
  DWORD code = ::GetLastError();
  return Error(what + ": error " + std::to_string(code), static_cast<int>(code));
}

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      cmd.append(slashes * 2, L'\\');
      break;
    }
    cmd.append(arg[i] == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    cmd += arg[i];
  }
  cmd += L'"';
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

Result<long> launchProcess(const LaunchSpec& spec) {
  std::wstring cmd;
  appendQuoted(cmd, spec.program.wstring());
  for (const auto& a : spec.args) {
    cmd += L' ';
    appendQuoted(cmd, widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = spec.window == LaunchWindow::Hidden ? SW_HIDE : SW_SHOWNORMAL;
  DWORD flags = spec.window == LaunchWindow::Hidden ? CREATE_NO_WINDOW : 0;
  PROCESS_INFORMATION pi{};
  std::wstring dir = spec.dir.wstring();
  // No handles are inherited: the listening socket stays with this process.
  if (!::CreateProcessW(spec.program.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi))
    return winError("start " + spec.program.string());
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
}

std::optional<std::string> waitLaunched(long pid, std::chrono::milliseconds limit) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(pid));
  if (!h) return std::string("process not found");
  DWORD r = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count()));
  std::optional<std::string> end;
  if (r == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(h, &code);
    end = "exit status " + std::to_string(code);
  }
  ::CloseHandle(h);
  return end;
}

void releaseLaunched(long) {}

Status makeExecutable(const std::filesystem::path&) { return {}; }

const char* executableSuffix() { return ".exe"; }

}  // namespace tess
