/*
 * Linux side of the desktop helpers: reports the system and executable path, shows fatal messages
 * through the first dialog program found on PATH, opens URLs with xdg-open, forwards tray calls to
 * the indicator code, and turns SIGINT or SIGTERM into a callback on its own thread. Helper
 * programs start through spawnQuiet with all three standard streams on /dev/null and an empty
 * signal mask; fatalBox waits for its dialog while openBrowser leaves the reaping to a detached
 * thread. watchExitSignals must run before other threads start so they inherit its blocked
 * signals.
 */
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/thread_guard.h"
#include "core/version.h"
#include "platform/desktop.h"
#include "platform/linux/tray_indicator.h"

// Handed to every child so it sees this process's environment.
extern char** environ;

namespace tess {
namespace {

// Starts `argv` (searched on PATH) with its output thrown away; the child's pid, or -1.
pid_t spawnQuiet(const std::vector<std::string>& args) {
  // The argv pointers point into `args`, which lives for the whole spawn call.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child must not inherit the blocked exit signals of the shell's threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawnp searches PATH for the first argument; any failure gives -1 with no reason kept.
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Checks each PATH entry for an executable file named `name`; empty entries, as in "a::b" or a
// trailing ":", are skipped rather than read as the current folder. With PATH "/usr/bin:" it
// checks /usr/bin/name, then ends.
bool onPath(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p(path);
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir =
        p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

}  // namespace

const char* localOS() { return "linux"; }

Result<std::filesystem::path> exePath() {
  std::error_code ec;
  // Resolves the /proc link to the running executable.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("readlink /proc/self/exe: " + ec.message(), ec.value());
  return p;
}

void fatalBox(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // With neither an X nor a Wayland display there is no desktop to show a dialog on, so standard
  // error is all.
  if ((!display || !*display) && (!wayland || !*wayland)) return;
  std::vector<std::string> args;
  // Tried in order zenity, kdialog, xmessage; with none found the message stays on standard error
  // only.
  if (onPath("zenity"))
    args = {"zenity", "--error", "--title", kDisplayName, "--text", message, "--no-markup"};
  else if (onPath("kdialog"))
    args = {"kdialog", "--title", kDisplayName, "--error", message};
  else if (onPath("xmessage"))
    args = {"xmessage", "-center", "-title", kDisplayName, message};
  else
    return;
  pid_t pid = spawnQuiet(args);
  if (pid <= 0) return;
  int status;
  // Waits for the dialog so fatalBox returns only once it is closed; EINTR is retried.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void openBrowser(const std::string& url) {
  pid_t pid = spawnQuiet({"xdg-open", url});
  if (pid <= 0) return;
  // Reap the opener when it ends so that it leaves no zombie; nobody waits for it.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool hasTray() { return indicatorTrayAvailable(); }

void runTray(const std::string& url, std::function<void()> shutdown) {
  runIndicatorTray(url, std::move(shutdown), openBrowser);
}

void quitTray() { quitIndicatorTray(); }

void watchExitSignals(std::function<void(const char* name)> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked here, the signals stay pending for sigwait on every thread started from now on.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writes to a vanished peer or a closed standard output fail with EPIPE instead of killing us.
  ::signal(SIGPIPE, SIG_IGN);
  // The thread takes the first of the two signals, reports it once and ends; later ones stay
  // blocked and pending.
  std::thread([set, onSignal = std::move(onSignal)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    guardThread("exit signal", [&] { onSignal(sig == SIGINT ? "SIGINT" : "SIGTERM"); });
  }).detach();
}

uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  // Raises the soft limit up to the hard one: soft 1024, hard 524288 gives 524288. If setrlimit
  // fails, the old soft limit is returned.
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // An unlimited soft limit is reported as 0.
  return lim.rlim_cur == RLIM_INFINITY ? 0 : static_cast<uint64_t>(lim.rlim_cur);
}

// glibc's malloc_trim with no padding hands free heap memory back to the system.
void returnFreedMemory() { ::malloc_trim(0); }

}  // namespace tess
