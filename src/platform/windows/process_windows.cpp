#include <windows.h>

#include <cwctype>
#include <mutex>

#include "platform/process.h"

namespace tess {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s, size_t len) {
  if (len == 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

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
    if (arg[i] == L'"') {
      cmd.append(slashes * 2 + 1, L'\\');
    } else {
      cmd.append(slashes, L'\\');
    }
    cmd += arg[i];
  }
  cmd += L'"';
}

}  // namespace

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  std::mutex mu;
  bool abandoned = false;

  ~Impl() {
    for (HANDLE h : {process, job, out, err})
      if (h) ::CloseHandle(h);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (impl_ && impl_->job) ::TerminateJobObject(impl_->job, 1);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessSpec& spec) {
  auto path = lookPath(spec.program);
  if (!path.ok()) return path.error();

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE outR, outW, errR, errW;
  if (!::CreatePipe(&outR, &outW, &sa, 0)) return winError("pipe");
  if (!::CreatePipe(&errR, &errW, &sa, 0)) {
    ::CloseHandle(outR);
    ::CloseHandle(outW);
    return winError("pipe");
  }
  ::SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);

  std::wstring cmd;
  appendQuoted(cmd, widen(*path));
  for (const auto& a : spec.args) {
    cmd += L' ';
    appendQuoted(cmd, widen(a));
  }
  std::wstring envBlock;
  for (const auto& e : spec.env) {
    envBlock += widen(e);
    envBlock += L'\0';
  }
  envBlock += L'\0';

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nullptr;
  si.hStdOutput = outW;
  si.hStdError = errW;
  PROCESS_INFORMATION pi{};
  std::wstring dir = spec.dir.wstring();
  BOOL ok = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                             envBlock.data(), dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  ::CloseHandle(outW);
  ::CloseHandle(errW);
  if (!ok) {
    ::CloseHandle(outR);
    ::CloseHandle(errR);
    return winError("start " + *path);
  }
  auto impl = std::make_unique<Impl>();
  impl->process = pi.hProcess;
  impl->out = outR;
  impl->err = errR;
  // A job holds everything the child starts, so that cancelling reaches the whole tree.
  impl->job = ::CreateJobObjectW(nullptr, nullptr);
  if (impl->job) ::AssignProcessToJobObject(impl->job, pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

Result<size_t> ChildProcess::read(OutStream stream, char* buf, size_t n) {
  HANDLE h = stream == OutStream::Out ? impl_->out : impl_->err;
  DWORD got = 0;
  if (!::ReadFile(h, buf, static_cast<DWORD>(n), &got, nullptr)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_OPERATION_ABORTED) return size_t{0};
    return winError("read");
  }
  return static_cast<size_t>(got);
}

void ChildProcess::terminate() { kill(); }

void ChildProcess::kill() {
  if (impl_->job) ::TerminateJobObject(impl_->job, 1);
  ::TerminateProcess(impl_->process, 1);
}

void ChildProcess::abandonOutput() {
  ::CancelIoEx(impl_->out, nullptr);
  ::CancelIoEx(impl_->err, nullptr);
}

Result<ExitInfo> ChildProcess::wait() {
  if (::WaitForSingleObject(impl_->process, INFINITE) != WAIT_OBJECT_0) return winError("wait");
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process, &code)) return winError("wait");
  ExitInfo out;
  out.exited = true;
  out.code = static_cast<int64_t>(code);  // the 32-bit code read as unsigned
  return out;
}

Result<std::optional<ExitInfo>> ChildProcess::tryWait() {
  if (::WaitForSingleObject(impl_->process, 0) != WAIT_OBJECT_0) return std::optional<ExitInfo>();
  auto r = wait();
  if (!r.ok()) return r.error();
  return std::optional<ExitInfo>(*r);
}

long ChildProcess::pid() const { return static_cast<long>(::GetProcessId(impl_->process)); }

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    if (*p == L'=') continue;  // per-drive folders ("=C:=C:\x") are not variables
    out.push_back(narrow(p, wcslen(p)));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

bool envNamesFoldCase() { return true; }

Result<std::string> lookPath(const std::string& program) {
  wchar_t found[MAX_PATH];
  if (::SearchPathW(nullptr, widen(program).c_str(), L".exe", MAX_PATH, found, nullptr) > 0)
    return narrow(found, wcslen(found));
  return Error("exec: \"" + program + "\": executable file not found in %PATH%",
               ERROR_FILE_NOT_FOUND);
}

}  // namespace tess
