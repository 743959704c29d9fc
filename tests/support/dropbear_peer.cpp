/*
 * Runs a Dropbear SSH server for one test on loopback. start requires root and the dropbear
 * programs. It sets up the test account through ensureTestAccount, keeps the password that call
 * returns and generates an ed25519 host key with dropbearkey. It then tries up to five free ports,
 * launching dropbear in the foreground in a process group of its own and waiting for its log to
 * show it has started. The destructor hands that pid to stopServerGroup.
 */
#include "support/dropbear_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/sshd_peer.h"

extern char** environ;

namespace tess::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDropbear = "/usr/sbin/dropbear";
constexpr const char* kDropbearKey = "/usr/bin/dropbearkey";

// Binds a loopback socket to port 0, reads the kernel's choice and closes it; 0 when bind or
// getsockname fails.
int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Starts `argv` with output appended to `logFile`, in a process group of its own when `group`.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& logFile, bool group) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

}  // namespace

std::string DropbearPeer::unavailableReason() {
  // Root is checked first, so a run without root reports that even when dropbear is missing as
  // well.
  if (geteuid() != 0) return "the Dropbear test peer needs root (it creates the account tessatest)";
  if (access(kDropbear, X_OK) != 0 || access(kDropbearKey, X_OK) != 0)
    return "Dropbear test peer: dropbear is missing (dropbear-bin)";
  return "";
}

Result<std::unique_ptr<DropbearPeer>> DropbearPeer::start() {
  if (auto why = unavailableReason(); !why.empty()) return Error(why);
  std::unique_ptr<DropbearPeer> peer(new DropbearPeer());
  auto password = ensureTestAccount(peer->tmp_.path());
  if (!password.ok()) return password.error();
  peer->password_ = *password;
  fs::path key = peer->tmp_ / "host_key";
  pid_t kp = spawn({kDropbearKey, "-t", "ed25519", "-f", key.string()}, peer->tmp_ / "keygen.log", false);
  int status = 0;
  // A spawn failure, a waitpid error, death by a signal or a non-zero exit all fail this step,
  // with keygen.log in the message.
  if (kp < 0 || waitpid(kp, &status, 0) != kp || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Error("dropbearkey failed: " + readText(peer->tmp_ / "keygen.log"));
  Status started;
  // Another program may take the free port between our look and the server's bind.
  for (int attempt = 0; attempt < 5; ++attempt) {
    peer->port_ = freeLoopbackPort();
    started = peer->launch();
    if (started.ok()) return peer;
  }
  // After five failed launches the last failure is returned.
  return started.error();
}

Status DropbearPeer::launch() {
  fs::path logFile = tmp_ / "dropbear.log";
  // Removing the old log first means a retry looks only at this launch's output when it waits for
  // the start line.
  fs::remove(logFile);
  // -F stays in the foreground, -E logs to stderr (here the log file), -p binds only the loopback
  // address, -r names the host key and -P the pid file.
  pid_ = spawn({kDropbear, "-F", "-E", "-p", "127.0.0.1:" + std::to_string(port_), "-r", (tmp_ / "host_key").string(),
                "-P", (tmp_ / "dropbear.pid").string()},
               logFile, true);
  if (pid_ < 0) return Error("cannot start dropbear");
  // The server has bound its socket once it says it stays in the foreground.
  return waitForServerLog(pid_, [this] { return log(); }, "Not backgrounding", "dropbear");
}

void DropbearPeer::stop() { stopServerGroup(pid_); }

DropbearPeer::~DropbearPeer() { stop(); }

// The id and name are fixed; address and port reach this server, and the account is tessatest with
// the password from ensureTestAccount.
Host DropbearPeer::host() const {
  Host h;
  h.id = "host-dropbear-peer";
  h.name = "dropbear peer";
  h.addr = "127.0.0.1";
  h.port = port_;
  h.user = "tessatest";
  h.password = password_;
  h.os = "linux";
  return h;
}

std::string DropbearPeer::log() const { return readText(tmp_ / "dropbear.log"); }

}  // namespace tess::test
