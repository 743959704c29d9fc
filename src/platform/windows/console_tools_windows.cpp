// Windows launchers: Xshell, MobaXterm and Windows Terminal, and mstsc with the host's
// credentials stored in the Credential Manager first.
#include <windows.h>
// wincred.h builds on the types of windows.h.
#include <wincred.h>

#include "core/log.h"
#include "platform/console_tools.h"

#pragma comment(lib, "advapi32.lib")

namespace tess {
namespace {

namespace fs = std::filesystem;

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// The value of environment variable `name`, "" when unset.
std::wstring env(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

// The system's text for error `code`, without its line end.
std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : L"";
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  return narrow(text);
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

// Starts `program` without waiting for it; its process id.
Result<long> startDetached(const fs::path& program, const std::vector<std::string>& args) {
  std::wstring cmd;
  appendQuoted(cmd, program.wstring());
  for (const auto& a : args) {
    cmd += L' ';
    appendQuoted(cmd, widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &si, &pi)) {
    DWORD code = ::GetLastError();
    return Error(systemMessage(code), static_cast<int>(code));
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
  if (!ok) return Error("CredWriteW: error " + std::to_string(code), static_cast<int>(code));
  return Status::Ok();
}

}  // namespace

ToolSearch toolSearchFromEnvironment() {
  ToolSearch where;
  for (const wchar_t* name : {L"ProgramFiles", L"ProgramFiles(x86)"}) {
    std::wstring root = env(name);
    if (!root.empty()) where.programRoots.emplace_back(root);
  }
  where.searchPath = narrow(env(L"PATH"));
  where.systemRoot = env(L"SystemRoot");
  return where;
}

std::vector<consoleTool> detectConsoleTools(const ToolSearch& where) {
  return detectWindowsConsoleTools(where);
}

Result<long> startConsoleTool(const consoleTool& tool, const std::vector<std::string>& args) {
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
  fs::path mstsc = where.systemRoot / "System32" / "mstsc.exe";
  auto pid = startDetached(mstsc, {"/v:" + addr});
  if (!pid.ok()) return pid.error();
  launch.pid = *pid;
  return launch;
}

}  // namespace tess
