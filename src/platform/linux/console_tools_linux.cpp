// Linux launchers: the desktop's terminal emulators, and FreeRDP for Remote Desktop with the
// password on its standard input.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/console_tools.h"
#include "platform/linux/spawn_attrs.h"

extern char** environ;

namespace tess {
namespace {

namespace fs = std::filesystem;

// Writes `data` to a pipe whose reader may already be gone: SIGPIPE is held back on this thread
// and a pending one is taken away, so the write fails with EPIPE instead of ending the process.
bool writeAllQuietly(int fd, const std::string& data) {
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  timespec zero{0, 0};
  while (sigtimedwait(&pipeOnly, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// Starts `program` in a session of its own with the null device for its output, `input` (when
// given) on its standard input and no descriptor of ours. A thread reaps it when it ends.
Result<long> spawnDetached(const fs::path& program, const std::vector<std::string>& args,
                           const std::string* input) {
  int inPipe[2] = {-1, -1};
  if (input && ::pipe2(inPipe, O_CLOEXEC) != 0)
    return Error(std::string("pipe: ") + std::strerror(errno), errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input) {
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the program outlives us and our signals do not reach it.
  resetChildSignals(attr, POSIX_SPAWN_SETSID);

  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (input) ::close(inPipe[0]);
  if (rc != 0) {
    if (input) ::close(inPipe[1]);
    return Error(std::string(std::strerror(rc)), rc);
  }
  if (input) {
    // A password is far smaller than a pipe's buffer, so this never waits for the reader.
    (void)writeAllQuietly(inPipe[1], *input);
    ::close(inPipe[1]);
  }
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<long>(pid);
}

}  // namespace

ToolSearch toolSearchFromEnvironment() {
  ToolSearch where;
  if (const char* path = std::getenv("PATH")) where.searchPath = path;
  return where;
}

std::vector<ConsoleTool> detectConsoleTools(const ToolSearch& where) {
  return detectLinuxTerminals(where);
}

Result<long> startConsoleTool(const ConsoleTool& tool, const std::vector<std::string>& args) {
  return spawnDetached(tool.path, args, nullptr);
}

const char* rdpClientName() { return "xfreerdp"; }

Result<RdpLaunch> startRemoteDesktop(const ToolSearch& where, const std::string& addr,
                                     const std::string& user, const std::string& password) {
  // FreeRDP 2 installs xfreerdp, FreeRDP 3 xfreerdp3; they spell certificate trust differently.
  fs::path client = findOnSearchPath("xfreerdp", where.searchPath, ':');
  const char* trust = "/cert-tofu";
  if (client.empty()) {
    client = findOnSearchPath("xfreerdp3", where.searchPath, ':');
    trust = "/cert:tofu";
  }
  if (client.empty()) {
    return Error("未找到远程桌面客户端 xfreerdp（FreeRDP），请先安装 freerdp2-x11");
  }

  // Nothing is there to answer its questions, so it remembers the server's certificate on first
  // use as the SSH side does with host keys.
  std::vector<std::string> args = {"/v:" + addr, trust};
  if (!user.empty()) args.push_back("/u:" + user);
  RdpLaunch launch;
  std::string input;
  // It reads the password as one line, so a password holding a line break cannot go this way.
  bool handOver = !password.empty() && password.find_first_of("\r\n") == std::string::npos;
  if (handOver) {
    // ":force" reads the password before connecting, from standard input, not from a terminal.
    args.push_back("/from-stdin:force");
    input = password + "\n";
  }
  auto pid = spawnDetached(client, args, handOver ? &input : nullptr);
  if (!pid.ok()) return pid.error();
  launch.pid = *pid;
  launch.cred = handOver;
  if (handOver) {
    launch.note = "密码已经标准输入交给 xfreerdp，未写入命令行或文件";
  } else if (!password.empty()) {
    launch.note = "密码含换行符，无法经标准输入交给 xfreerdp，请在客户端中输入";
  } else {
    launch.note = "主机未保存密码，请在 xfreerdp 中输入";
  }
  return launch;
}

}  // namespace tess
