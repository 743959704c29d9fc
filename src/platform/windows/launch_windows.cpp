// Programs started to run on their own on Windows: the successor after a self-update (hidden,
// CREATE_NO_WINDOW) and an installer (normal window, elevated through the shell when its
// manifest asks for it).
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <map>
#include <mutex>

#include "platform/launch.h"
#include "platform/win_command_line.h"
#include "platform/windows/win_text.h"

namespace tess {
namespace {

// ERROR_ELEVATION_REQUIRED, which not every SDK's headers name.
constexpr DWORD kElevationRequired = 740;

// Handles of started processes, kept so that `waitLaunched` reads the exit code of this very
// process even after it ended (a process id alone may already name another one).
struct Launched {
  std::mutex mu;
  std::map<long, HANDLE> handles;
};

Launched& launched() {
  static Launched l;
  return l;
}

void remember(HANDLE process, DWORD pid) {
  std::lock_guard lock(launched().mu);
  launched().handles[static_cast<long>(pid)] = process;
}

HANDLE take(long pid) {
  std::lock_guard lock(launched().mu);
  auto it = launched().handles.find(pid);
  if (it == launched().handles.end()) return nullptr;
  HANDLE h = it->second;
  launched().handles.erase(it);
  return h;
}

// An installer that asks for administrator rights cannot be made by CreateProcess; the shell
// shows the elevation prompt and starts it.
Result<long> shellStart(const LaunchSpec& spec, const std::wstring& params) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  std::wstring file = spec.program.wstring();
  std::wstring dir = spec.dir.wstring();
  info.lpFile = file.c_str();
  info.lpParameters = params.empty() ? nullptr : params.c_str();
  info.lpDirectory = dir.empty() ? nullptr : dir.c_str();
  info.nShow = spec.window == LaunchWindow::Hidden ? SW_HIDE : SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return win::lastError("start " + spec.program.string());
  if (!info.hProcess) return long{0};
  DWORD pid = ::GetProcessId(info.hProcess);
  remember(info.hProcess, pid);
  return static_cast<long>(pid);
}

}  // namespace

Result<long> launchProcess(const LaunchSpec& spec) {
  std::string program = win::narrow(spec.program.wstring());
  auto line = windowsCommandLine(program, spec.args);
  if (!line.ok()) return line.error();
  std::wstring cmd = win::widen(*line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = spec.window == LaunchWindow::Hidden ? SW_HIDE : SW_SHOWNORMAL;
  // The successor runs without a window at all; an installer keeps its own.
  DWORD flags = spec.window == LaunchWindow::Hidden ? CREATE_NO_WINDOW : 0;
  flags |= CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi{};
  std::wstring dir = spec.dir.wstring();
  // No handle is inherited: the listening socket and the log file stay with this process,
  // so the successor can bind the address once this one has gone.
  if (!::CreateProcessW(spec.program.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    if (::GetLastError() == kElevationRequired) {
      std::string params = line->substr(line->find('"', 1) + 1);
      while (!params.empty() && params.front() == ' ') params.erase(0, 1);
      return shellStart(spec, win::widen(params));
    }
    return win::lastError("start " + program);
  }
  ::CloseHandle(pi.hThread);
  remember(pi.hProcess, pi.dwProcessId);
  return static_cast<long>(pi.dwProcessId);
}

std::optional<std::string> waitLaunched(long pid, std::chrono::milliseconds limit) {
  HANDLE h = nullptr;
  {
    std::lock_guard lock(launched().mu);
    auto it = launched().handles.find(pid);
    if (it != launched().handles.end()) h = it->second;
  }
  if (!h) return std::string("process not found");
  DWORD r = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count()));
  if (r != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  ::GetExitCodeProcess(h, &code);
  if (HANDLE mine = take(pid)) ::CloseHandle(mine);
  return "exit status " + std::to_string(code);
}

// Nothing to reap on Windows; the handle is only closed.
void releaseLaunched(long pid) {
  if (HANDLE h = take(pid)) ::CloseHandle(h);
}

Status makeExecutable(const std::filesystem::path&) { return {}; }

const char* executableSuffix() { return ".exe"; }

}  // namespace tess
