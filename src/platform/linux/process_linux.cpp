#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>

#include "platform/process.h"
#include "platform/linux/spawn_attrs.h"

extern char** environ;

namespace tess {

struct ChildProcess::Impl {
  pid_t pid = -1;
  int out = -1;    // read end of the child's standard output
  int err = -1;    // read end of the child's standard error
  int wakeR = -1;  // readable once abandonOutput was called
  int wakeW = -1;
  std::atomic<bool> abandoned{false};  // set by abandonOutput before it wakes the reads
  std::mutex mu;        // orders signals against reaping
  bool reaped = false;  // after this the pid (and group id) may belong to someone else

  ~Impl() {
    for (int fd : {out, err, wakeR, wakeW})
      if (fd >= 0) ::close(fd);
  }

  void signalGroup(int sig) {
    std::lock_guard lock(mu);
    if (reaped || pid <= 0) return;
    // The group first: grandchildren may hold the pipes. The child itself too, in case it
    // moved to a group of its own.
    ::kill(-pid, sig);
    ::kill(pid, sig);
  }
};

namespace {

// The room asked for the child's output pipe.
constexpr int kOutputPipeBytes = 256 * 1024;

Error sysError(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err), err);
}

// Closes both ends of a pipe pair unless released.
struct PipePair {
  int fd[2] = {-1, -1};
  ~PipePair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int take(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (!impl_ || impl_->pid <= 0) return;
  bool reaped;
  {
    std::lock_guard lock(impl_->mu);
    reaped = impl_->reaped;
  }
  if (reaped) return;
  impl_->signalGroup(SIGKILL);
  int st = 0;
  while (::waitpid(impl_->pid, &st, 0) < 0 && errno == EINTR) {
  }
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ProcessSpec& spec) {
  auto path = lookPath(spec.program);
  if (!path.ok()) return path.error();

  PipePair outPipe, errPipe, wakePipe;
  if (::pipe2(outPipe.fd, O_CLOEXEC) != 0 || ::pipe2(errPipe.fd, O_CLOEXEC) != 0 ||
      ::pipe2(wakePipe.fd, O_CLOEXEC) != 0)
    return sysError("pipe", errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe.fd[1], 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that cancelling reaches everything the script starts; signals
  // that this process blocks or ignores (the shell's exit watcher, SIGPIPE) are reset.
  posix_spawnattr_setpgroup(&attr, 0);
  resetChildSignals(attr, POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::string why = "start " + *path;
    if (rc == ENOENT && !spec.dir.empty() && !std::filesystem::is_directory(spec.dir))
      why = "chdir " + spec.dir.string();
    return sysError(why, rc);
  }

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->out = outPipe.take(0);
  impl->err = errPipe.take(0);
  // Our ends read without blocking: a read tries first and waits only when the pipe is empty,
  // one system call per read while a chatty child keeps it filled. The output pipe is made
  // larger, so such a child runs ahead while the reader hands a batch on (best effort: the
  // system may refuse).
  ::fcntl(impl->out, F_SETFL, ::fcntl(impl->out, F_GETFL) | O_NONBLOCK);
  ::fcntl(impl->err, F_SETFL, ::fcntl(impl->err, F_GETFL) | O_NONBLOCK);
  ::fcntl(impl->out, F_SETPIPE_SZ, kOutputPipeBytes);
  impl->wakeR = wakePipe.take(0);
  impl->wakeW = wakePipe.take(1);
  // The write ends now belong to the child alone (PipePair closes ours), so the reads end
  // when the last process holding them goes away.
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

Result<size_t> ChildProcess::read(OutStream stream, char* buf, size_t n) {
  int fd = stream == OutStream::Out ? impl_->out : impl_->err;
  for (;;) {
    if (impl_->abandoned) return size_t{0};
    ssize_t ready = ::read(fd, buf, n);
    if (ready >= 0) return static_cast<size_t>(ready);
    if (errno != EAGAIN && errno != EINTR) return sysError("read", errno);
    pollfd fds[2] = {{fd, POLLIN, 0}, {impl_->wakeR, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    if (fds[1].revents != 0) return size_t{0};
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(fd, buf, n);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return sysError("read", errno);
    }
    return static_cast<size_t>(got);
  }
}

void ChildProcess::terminate() { impl_->signalGroup(SIGTERM); }

void ChildProcess::kill() { impl_->signalGroup(SIGKILL); }

void ChildProcess::abandonOutput() {
  impl_->abandoned = true;
  char b = 1;
  while (::write(impl_->wakeW, &b, 1) < 0 && errno == EINTR) {
  }
}

namespace {

ExitInfo exitInfo(int st) {
  ExitInfo out;
  if (WIFEXITED(st)) {
    out.exited = true;
    out.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    const char* name = sig == SIGKILL ? "killed" : sig == SIGTERM ? "terminated" : ::strsignal(sig);
    out.reason = "signal: " + (name ? std::string(name) : std::to_string(sig));
  } else {
    out.reason = "unknown wait status " + std::to_string(st);
  }
  return out;
}

}  // namespace

// Waiting happens in two steps: waitid without reaping, then the reap under the lock that
// signals take, so that a signal can never reach a pid the system handed out again.
Result<std::optional<ExitInfo>> ChildProcess::tryWait() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return sysError("wait", errno);
  }
  if (info.si_pid == 0) return std::optional<ExitInfo>();
  int st = 0;
  std::lock_guard lock(impl_->mu);
  while (::waitpid(impl_->pid, &st, 0) < 0) {
    if (errno != EINTR) return sysError("wait", errno);
  }
  impl_->reaped = true;
  return std::optional<ExitInfo>(exitInfo(st));
}

Result<ExitInfo> ChildProcess::wait() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return sysError("wait", errno);
  }
  auto r = tryWait();
  if (!r.ok()) return r.error();
  if (!*r) return Error("wait: child not ended");
  return **r;
}

long ChildProcess::pid() const { return impl_->pid; }

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

bool envNamesFoldCase() { return false; }

Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (isExecutableFile(program)) return program;
    return Error("exec: \"" + program + "\": no such executable file", ENOENT);
  }
  const char* pathEnv = std::getenv("PATH");
  std::string path = pathEnv ? pathEnv : "";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Empty and relative entries would run whatever lies in the current folder: skipped.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + program;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Error("exec: \"" + program + "\": executable file not found in $PATH", ENOENT);
}

}  // namespace tess
