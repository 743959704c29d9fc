/*
 * Starts a program that runs on its own, in a new session, with standard input on /dev/null and no
 * inherited descriptors above 2. launchProcess returns the child's pid. waitLaunched then polls
 * briefly for an early end and reports how the child ended. releaseLaunched instead leaves a
 * thread waiting, so an ended child is reaped and does not stay a zombie.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/launch.h"
#include "platform/linux/spawn_attrs.h"

extern char** environ;

namespace tess {
namespace {

// Turns a waitpid status into text. For example, a child that called exit(2) gives "exit status
// 2", and one ended by a signal gives "signal: " plus the system's name for that signal.
std::string describeEnd(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "ended";
}

}  // namespace

Result<long> launchProcess(const LaunchSpec& spec) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The listening socket and every other descriptor stay ours: the successor must be able to
  // bind the same port once this process has let it go.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // An empty dir keeps the caller's working directory; otherwise the chdir runs in the child
  // before the program starts.
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // POSIX_SPAWN_SETSID puts the child in a new session and process group, so signals sent to the
  // caller's group or terminal do not reach it.
  resetChildSignals(attr, POSIX_SPAWN_SETSID);

  std::string program = spec.program.string();
  std::vector<char*> argv;
  // argv[0] points into program, which must stay alive until posix_spawn has returned.
  argv.push_back(program.data());
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // The child inherits the caller's whole environment. posix_spawn returns its error number rather
  // than setting errno, which is why rc is what goes to strerror.
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("start " + program + ": " + std::strerror(rc), rc);
  return static_cast<long>(pid);
}

// Polls every 20 ms until the child ends or the limit passes. nullopt means the child was still
// running at the deadline; a 100 ms limit gives roughly six checks.
std::optional<std::string> waitLaunched(long pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (r == pid) return describeEnd(status);
    // EINTR just retries. Any other failure, such as a pid that is not a child of this process,
    // ends the wait with the error's text.
    if (r < 0 && errno != EINTR) return std::string("wait: ") + std::strerror(errno);
    // The deadline is checked after waitpid, so even a zero limit checks the child once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void releaseLaunched(long pid) {
  // The detached thread blocks in waitpid until the child ends and throws the status away; the
  // caller never hears how it ended.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Status makeExecutable(const std::filesystem::path& file) {
  if (::chmod(file.c_str(), 0755) != 0)
    return Error("chmod " + file.string() + ": " + std::strerror(errno), errno);
  return {};
}

// Linux executables carry no file suffix, so callers add an empty string.
const char* executableSuffix() { return ""; }

}  // namespace tess
