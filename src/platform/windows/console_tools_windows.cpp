// Windows launchers: Xshell, MobaXterm and Windows Terminal, and mstsc with the host's
// credentials stored in the Credential Manager first.
#include <windows.h>
// wincred.h builds on the types of windows.h.
#include <wincred.h>

#include "core/log.h"
#include "platform/console_tools.h"
#include "platform/win_command_line.h"
#include "platform/windows/win_text.h"

#pragma comment(lib, "advapi32.lib")

namespace tess {
namespace {

namespace fs = std::filesystem;
using win::narrow;
using win::systemMessage;
using win::widen;

// Starts `program` without waiting for it; its process id.
Result<long> startDetached(const fs::path& program, const std::vector<std::string>& args) {
  auto line = windowsCommandLine(narrow(program.wstring()), args);
  if (!line.ok()) return line.error();
  std::wstring cmd = widen(*line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &si, &pi)) {
    DWORD code = ::GetLastError();
    return win::codeError(systemMessage(code), code);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
}

// Stores the Remote Desktop login for `addr` under "TERMSRV/<addr>". It stays after the session
// (the operator removes it in the system's credential manager).
Status storeRdpCredential(const std::string& addr, const std::string& user,
                          const std::string& password) {
  std::wstring target = L"TERMSRV/" + widen(addr);
  std::wstring userName = widen(user);
  std::wstring secret = widen(password);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = target.data();
  cred.UserName = userName.data();
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
  cred.CredentialBlobSize = static_cast<DWORD>(secret.size() * sizeof(wchar_t));
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  BOOL ok = ::CredWriteW(&cred, 0);
  DWORD code = ok ? 0 : ::GetLastError();
  ::SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
  if (!ok) return win::codeError("CredWriteW: error " + std::to_string(code), code);
  return Status{};
}

}  // namespace

ToolSearch toolSearchFromEnvironment() {
  ToolSearch where;
  for (const wchar_t* name : {L"ProgramFiles", L"ProgramFiles(x86)"}) {
    std::wstring root = win::getEnv(name);
    if (!root.empty()) where.programRoots.emplace_back(root);
  }
  where.searchPath = narrow(win::getEnv(L"PATH"));
  where.systemRoot = win::getEnv(L"SystemRoot");
  return where;
}

std::vector<ConsoleTool> detectConsoleTools(const ToolSearch& where) {
  return detectWindowsConsoleTools(where);
}

Result<long> startConsoleTool(const ConsoleTool& tool, const std::vector<std::string>& args) {
  return startDetached(tool.path, args);
}

const char* rdpClientName() { return "mstsc"; }

Result<RdpLaunch> startRemoteDesktop(const ToolSearch& where, const std::string& addr,
                                     const std::string& user, const std::string& password) {
  RdpLaunch launch;
  if (!password.empty()) {
    Status st = storeRdpCredential(addr, user, password);
    if (st.ok()) {
      launch.cred = true;
    } else {
      logLine("写入 RDP 凭据失败: " + st.error().message + " " +
              systemMessage(static_cast<DWORD>(st.error().code)));
    }
  }
  // An unset SystemRoot falls back to the system folder the system itself reports.
  fs::path system32 =
      where.systemRoot.empty() ? fs::path(win::systemFolder()) : where.systemRoot / "System32";
  fs::path mstsc = system32 / "mstsc.exe";
  auto pid = startDetached(mstsc, {"/v:" + addr});
  if (!pid.ok()) return pid.error();
  launch.pid = *pid;
  return launch;
}

}  // namespace tess
