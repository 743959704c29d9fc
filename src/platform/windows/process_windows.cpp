// Child processes of local runs on Windows: no window, both output streams on pipes, the
// null device as standard input, and a job object holding everything the child starts.
#include <windows.h>

#include <atomic>
#include <cwchar>

#include "platform/process.h"
#include "platform/win_command_line.h"
#include "platform/windows/win_text.h"

namespace tess {
namespace {

// Closes a handle when it goes out of scope, unless released.
struct HandleGuard {
  HANDLE h = nullptr;
  ~HandleGuard() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  HANDLE release() {
    HANDLE out = h;
    h = nullptr;
    return out;
  }
};

bool isFile(const std::filesystem::path& p) {
  DWORD attrs = ::GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The application and command line that start `program` (already looked up) with `args`.
// Batch files run through cmd.exe, whose own line rules `batchCommandLine` keeps to.
Result<std::pair<std::wstring, std::wstring>> commandFor(const std::string& program,
                                                         const std::vector<std::string>& args) {
  if (isBatchFile(program)) {
    std::wstring cmdExe = win::systemFolder() + L"\\cmd.exe";
    auto line = batchCommandLine(win::narrow(cmdExe), program, args);
    if (!line.ok()) return line.error();
    return std::make_pair(cmdExe, win::widen(*line));
  }
  auto line = windowsCommandLine(program, args);
  if (!line.ok()) return line.error();
  return std::make_pair(win::widen(program), win::widen(*line));
}

}  // namespace

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  DWORD pid = 0;
  std::atomic<bool> abandoned{false};
  std::atomic<bool> reaped{false};

  ~Impl() {
    for (HANDLE h : {process, job, out, err})
      if (h) ::CloseHandle(h);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (!impl_ || !impl_->job) return;
  if (!impl_->reaped) {
    ::TerminateJobObject(impl_->job, 1);
    return;
  }
  // The child ended by itself: what it left running outlives the run, so the job must no
  // longer end its processes when its handle closes.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION none{};
  ::SetInformationJobObject(impl_->job, JobObjectExtendedLimitInformation, &none, sizeof none);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ProcessSpec& spec) {
  auto path = lookPath(spec.program);
  if (!path.ok()) return path.error();
  auto command = commandFor(*path, spec.args);
  if (!command.ok()) return command.error();
  auto [application, line] = std::move(*command);
  auto block = windowsEnvironmentBlock(spec.env);
  if (!block.ok()) return block.error();
  std::wstring env = win::widen(*block);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HandleGuard outR, outW, errR, errW, nul;
  if (!::CreatePipe(&outR.h, &outW.h, &inherit, 0)) return win::lastError("pipe");
  if (!::CreatePipe(&errR.h, &errW.h, &inherit, 0)) return win::lastError("pipe");
  // Only the child's ends are inherited.
  ::SetHandleInformation(outR.h, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errR.h, HANDLE_FLAG_INHERIT, 0);
  nul.h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, nullptr);
  if (nul.h == INVALID_HANDLE_VALUE) return win::lastError("open NUL");

  // Runs start concurrently: the list keeps another run's pipe ends out of this child, which
  // would otherwise hold them open and delay that run's end until this one finishes.
  HANDLE inherited[3] = {nul.h, outW.h, errW.h};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::string attrBuf(attrSize, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return win::lastError("start " + *path);
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } attrGuard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
    return win::lastError("start " + *path);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = outW.h;
  si.StartupInfo.hStdError = errW.h;
  si.lpAttributeList = attrs;

  HandleGuard job;
  job.h = ::CreateJobObjectW(nullptr, nullptr);
  if (!job.h) return win::lastError("job");
  // The job's processes end with its last handle: a program that is ended without its own
  // shutdown (killed, or ended by the system) leaves no child behind.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
    return win::lastError("job");

  PROCESS_INFORMATION pi{};
  std::wstring dir = spec.dir.wstring();
  // Suspended until it sits in the job, so that nothing it starts escapes the job.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                      EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
    return win::lastError("start " + *path);
  HandleGuard thread{pi.hThread};
  HandleGuard process{pi.hProcess};
  if (!::AssignProcessToJobObject(job.h, pi.hProcess)) {
    Error err = win::lastError("job");
    ::TerminateProcess(pi.hProcess, 1);
    return err;
  }
  ::ResumeThread(pi.hThread);

  auto impl = std::make_unique<Impl>();
  impl->process = process.release();
  impl->job = job.release();
  impl->out = outR.release();
  impl->err = errR.release();
  impl->pid = pi.dwProcessId;
  // The child's ends close here with the guards: the pipes end when the job's last holder does.
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

Result<size_t> ChildProcess::read(OutStream stream, char* buf, size_t n) {
  if (impl_->abandoned) return size_t{0};
  HANDLE h = stream == OutStream::Out ? impl_->out : impl_->err;
  DWORD got = 0;
  DWORD want = n > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n);
  if (!::ReadFile(h, buf, want, &got, nullptr)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_OPERATION_ABORTED || impl_->abandoned)
      return size_t{0};
    return win::lastError("read");
  }
  return static_cast<size_t>(got);
}

// Windows has no polite request to a windowless process: both end the job at once.
void ChildProcess::terminate() { kill(); }

void ChildProcess::kill() {
  if (impl_->job) ::TerminateJobObject(impl_->job, 1);
  ::TerminateProcess(impl_->process, 1);
}

void ChildProcess::abandonOutput() {
  impl_->abandoned = true;
  // Wakes reads blocked on pipes that a process outside the job still holds.
  ::CancelIoEx(impl_->out, nullptr);
  ::CancelIoEx(impl_->err, nullptr);
}

Result<ExitInfo> ChildProcess::wait() {
  if (::WaitForSingleObject(impl_->process, INFINITE) != WAIT_OBJECT_0)
    return win::lastError("wait");
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process, &code)) return win::lastError("wait");
  impl_->reaped = true;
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

long ChildProcess::pid() const { return static_cast<long>(impl_->pid); }

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
    if (*p == L'=') continue;  // per-drive folders ("=C:=C:\x") are not variables
    out.push_back(win::narrow(p));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

bool envNamesFoldCase() { return true; }

Result<std::string> lookPath(const std::string& program) {
  std::filesystem::path found =
      searchProgram(program, win::narrow(win::getEnv(L"PATH")), ';',
                    programExtensions(win::narrow(win::getEnv(L"PATHEXT"))), isFile);
  if (!found.empty()) return win::narrow(found.wstring());
  return Error("exec: \"" + program + "\": executable file not found in %PATH%",
               ERROR_FILE_NOT_FOUND);
}

}  // namespace tess
