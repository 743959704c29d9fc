/*
 * Starts the program under test as a child process with posix_spawn. The child gets its own
 * configuration folder, no display, stdin from /dev/null, and stdout and stderr written to files
 * in the home folder. wait() reaps it and signal() sends it signals; if the test did not reap it,
 * the destructor kills and reaps it. The file also picks a free loopback port.
 */
#include "support/app_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace tess::test {

int freeLoopbackPort() {
  boost::asio::io_context ioc;
  // Port 0 lets the system choose; the acceptor closes on return, so the port is only free at that
  // moment.
  boost::asio::ip::tcp::acceptor acc(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acc.local_endpoint().port();
}

AppProcess::AppProcess(const std::vector<std::string>& args, const std::filesystem::path& home,
                       const std::filesystem::path& exe)
    : outFile_(home / "stdout.txt"), errFile_(home / "stderr.txt") {
  std::filesystem::create_directories(home / "config");
  std::vector<std::string> argStore{exe.string()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The argv pointers point into argStore's strings, which must stay alive until posix_spawn has
  // run.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  // The prefix lengths match the names with their "=" ("XDG_CONFIG_HOME=" and "WAYLAND_DISPLAY="
  // are 16 characters, "DISPLAY=" is 8), so only those exact variables are dropped.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0 && std::strncmp(*e, "DISPLAY=", 8) != 0 &&
        std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0)
      envStore.emplace_back(*e);
  // The key that protects passwords lives here, not in the user's configuration; without a
  // display no dialog can pop up.
  envStore.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outFile_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errFile_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Sockets the test holds (a port kept busy on purpose) must stay the test's alone.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // posix_spawn does no PATH search, so exe must be a path. It returns the error number instead of
  // setting errno, hence strerror(rc).
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn " + exe.string() + ": " + std::strerror(rc));
}

// SIGKILL followed by a blocking waitpid ensures the child is gone and leaves no zombie.
AppProcess::~AppProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void AppProcess::signal(int sig) {
  // Once the child is reaped its pid may be reused, so no signal is sent after that.
  if (!reaped_) ::kill(pid_, sig);
}

std::optional<int> AppProcess::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    // WNOHANG polling every 20 ms gives the exit code on a normal exit and -1 when a signal ended
    // the child. A timeout returns nullopt and leaves the child running and unreaped.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Each call rereads the file, so it returns whatever the child has written so far.
std::string AppProcess::out() const { return readText(outFile_); }
std::string AppProcess::err() const { return readText(errFile_); }

}  // namespace tess::test
