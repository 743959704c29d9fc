/*
 * Sets up an OpenSSH server as a test peer run by root. ensureTestAccount creates a shared login
 * account and keeps its password in a root-only state folder. SshdPeer::start makes two ed25519
 * host keys, picks a free loopback port and calls launch, which writes an sshd_config into the
 * peer's folder and spawns sshd in the foreground in a process group of its own. waitForServerLog
 * reads readiness from sshd's log, and stopServerGroup ends the whole group, so per-connection
 * processes go with the listener. freeze walks /proc to pause or resume the server's process tree.
 */
#include "support/sshd_peer.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace tess::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kAccount = "tessatest";
// The account's password is random once per machine and kept here (root only), so that test
// programs running side by side never change it under each other.
constexpr const char* kStateDir = "/var/lib/tessaline-test";

// Runs a program to its end with stdin from `stdinFile` (or /dev/null) and output to `logFile`
// (or /dev/null); returns its exit code, or -1 when it could not start.
int runTool(const std::vector<std::string>& argv, const std::string& stdinFile = "",
            const std::string& logFile = "") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdinFile.empty() ? "/dev/null" : stdinFile.c_str(),
                                   O_RDONLY, 0);
  const char* out = logFile.empty() ? "/dev/null" : logFile.c_str();
  // The log is opened in append mode, so runs sharing a log file accumulate; stderr goes to the
  // same place through the dup2.
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // waitpid is retried after a signal interruption; a child killed by a signal returns -1, like a
  // failed start.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string randomHex(size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static const char* digits = "0123456789abcdef";
  // Each random byte becomes two lower-case hex digits, high nibble first, so randomHex(12)
  // returns 24 characters; e.g. byte 0xa7 gives "a7".
  for (size_t i = 0; i < bytes; ++i) {
    unsigned char c = static_cast<unsigned char>(in.get());
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

Result<std::string> ensureTestAccount(const fs::path& scratch) {
  static std::mutex mu;  // flock below is per open file, so threads of one process need this too
  std::lock_guard guard(mu);
  // The state folder is created if absent and narrowed to 0700 on every call, so the password file
  // below is reachable only by root.
  fs::create_directories(kStateDir);
  chmod(kStateDir, 0700);
  std::string lockPath = std::string(kStateDir) + "/account.lock";
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return Error("open " + lockPath + " failed");
  // Blocks until no other process holds the lock; the Unlock guard closes the descriptor on every
  // return, which releases the flock.
  flock(lockFd, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }
  } unlock{lockFd};

  if (!getpwnam(kAccount)) {
    int rc = runTool({"/usr/sbin/useradd", "-m", "-s", "/bin/bash", kAccount});
    // A nonzero useradd exit is accepted as long as the account exists afterwards.
    if (rc != 0 && !getpwnam(kAccount)) return Error("useradd tessatest failed");
  }
  fs::path pwFile = fs::path(kStateDir) / (std::string(kAccount) + ".password");
  std::string password = readText(pwFile);
  // The "<missing>" value read back, or anything shorter than 16 characters, is replaced by 24
  // fresh hex characters, stored with mode 0600.
  if (password == "<missing>" || password.size() < 16) {
    password = randomHex(12);
    writeText(pwFile, password);
    chmod(pwFile.c_str(), 0600);
  }
  // Setting the same password again is harmless and repairs an account changed by hand.
  fs::path input = scratch / "chpasswd.in";
  // chpasswd reads "name:password" lines on stdin; the input file is made 0600 and removed right
  // after the run, whatever its result.
  writeText(input, std::string(kAccount) + ":" + password + "\n");
  chmod(input.c_str(), 0600);
  int rc = runTool({"/usr/sbin/chpasswd"}, input.string());
  fs::remove(input);
  if (rc != 0) return Error("chpasswd for tessatest failed");
  return password;
}

fs::path testAccountRemoteDir(const fs::path& hostTmp) {
  const passwd* pw = getpwnam(kAccount);
  // The folder name carries the account's numeric uid, e.g. tessaline-1001 under hostTmp; without
  // the account a placeholder name is used instead.
  return hostTmp / (pw ? "tessaline-" + std::to_string(pw->pw_uid) : "<no tessatest account>");
}

std::string privateTmpUnavailableReason() {
  // Computed once per process by the static lambda: unshare must exist, and a trial
  // mount-namespace run of /bin/true must exit 0.
  static const std::string why = [] {
    if (access("/usr/bin/unshare", X_OK) != 0) return std::string("no /usr/bin/unshare for a private /tmp");
    if (runTool({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}) != 0)
      return std::string("mount namespaces are refused here (no private /tmp for the SSH test peers)");
    return std::string();
  }();
  return why;
}

std::vector<std::string> withPrivateTmp(std::vector<std::string> argv, const fs::path& priv,
                                        const fs::path& keep) {
  fs::create_directories(priv);
  // Mode 01777 makes the private folder world-writable with the sticky bit, like /tmp.
  chmod(priv.c_str(), 01777);
  // The shell gets `keep` as $1 and `priv` as $2. When keep lies below /tmp, a folder at the same
  // relative path is made inside priv and keep is bind-mounted onto it. Then priv is rbind-mounted
  // over /tmp and the real command is exec'd, so /tmp/abc becomes priv/abc yet stays visible as
  // /tmp/abc. set -e stops before exec if a mount fails.
  std::vector<std::string> wrapped = {
      "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
      "set -e; d=$1; p=$2; shift 2; case $d in /tmp/*) mkdir -p \"$p/${d#/tmp/}\"; "
      "mount --bind \"$d\" \"$p/${d#/tmp/}\";; esac; mount --rbind \"$p\" /tmp; exec \"$@\"",
      "sh", keep.string(), priv.string()};
  // The wrapped command and its arguments follow as "$@" after the shift.
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

namespace {

int freeLoopbackPort(const std::string& addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Binding port 0 lets the kernel pick a free port on `addr`, read back with getsockname; 0 comes
  // back when either call fails. The socket is closed before sshd binds, so the port can be taken
  // meanwhile.
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace

std::string SshdPeer::unavailableReason() {
  // Root is checked first because account creation, chpasswd and /run/sshd all need it.
  if (geteuid() != 0) {
    return "the sshd test peer needs root (it creates the account tessatest and /run/sshd); "
           "run the integration tests as root";
  }
  if (access(kSshd, X_OK) != 0) return "sshd test peer: /usr/sbin/sshd is missing (openssh-server)";
  if (access("/usr/bin/ssh-keygen", X_OK) != 0) return "sshd test peer: ssh-keygen is missing";
  return "";
}

Result<std::unique_ptr<SshdPeer>> SshdPeer::start(const SshdOptions& options) {
  if (auto why = unavailableReason(); !why.empty()) return Error(why);
  std::unique_ptr<SshdPeer> peer(new SshdPeer());
  peer->options_ = options;
  // Where mount namespaces are refused (some containers), the server shares the machine's /tmp
  // as it would on a real host; tests that need the private one check for it themselves.
  if (peer->options_.privateTmp && !privateTmpUnavailableReason().empty()) peer->options_.privateTmp = false;
  // The password file and its lock live in the machine-wide state folder; the peer's own folder
  // only holds chpasswd's short-lived input.
  auto password = ensureTestAccount(peer->dir());
  if (!password.ok()) return password.error();
  peer->user_ = kAccount;
  peer->password_ = *password;

  // sshd refuses to start without its privilege-separation folder.
  fs::create_directories("/run/sshd");
  chmod("/run/sshd", 0755);

  // Both passphrase-less keys are made up front, so restartWithSecondKey only has to launch with
  // host_key_2.
  for (const char* name : {"host_key_1", "host_key_2"}) {
    fs::path key = peer->dir() / name;
    if (runTool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f",
                 key.string()}) != 0) {
      return Error("ssh-keygen failed");
    }
  }
  peer->hostKey_ = peer->dir() / "host_key_1";
  Status started;
  // Another program may take the free port between our look and sshd's bind: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A failed launch makes the next attempt pick a new port; after five failures the last
    // launch's error is returned.
    peer->port_ = freeLoopbackPort(options.listenAddr);
    started = peer->launch(peer->hostKey_);
    if (started.ok()) return peer;
  }
  return started.error();
}

Status SshdPeer::launch(const fs::path& hostKey) {
  fs::path cfg = dir() / "sshd_config";
  fs::path logFile = dir() / "sshd.log";
  auto yesNo = [](bool b) { return b ? "yes" : "no"; };
  // The config is rewritten on every launch, so a restart keeps the port and options and changes
  // only HostKey. AllowUsers admits the test account alone; with no authorized keys, public-key
  // logins and the keys file are both turned off.
  writeText(cfg,
            "ListenAddress " + options_.listenAddr + "\n"
            "Port " +
                std::to_string(port_) +
                "\n"
                "HostKey " +
                hostKey.string() +
                "\n"
                "PidFile " +
                (dir() / "sshd.pid").string() +
                "\n"
                "PasswordAuthentication " +
                yesNo(options_.password) +
                "\n"
                "KbdInteractiveAuthentication " +
                yesNo(options_.keyboardInteractive) +
                "\n"
                "UsePAM " + yesNo(options_.usePam) + "\n" +
                (options_.authorizedKeys.empty()
                     ? std::string("PubkeyAuthentication no\nAuthorizedKeysFile none\n")
                     : "PubkeyAuthentication yes\nAuthorizedKeysFile " +
                           (dir() / "authorized_keys").string() +
                           "\n"
                           // The peer's folder lies below /tmp, which StrictModes refuses.
                           "StrictModes no\n") +
                "AllowTcpForwarding " + yesNo(options_.tcpForwarding) +
                "\n"
                "PermitRootLogin no\n"
                "AllowUsers " +
                user_ +
                "\n"
                "MaxStartups " +
                options_.maxStartups +
                "\n"
                "MaxSessions 64\n"
                "MaxAuthTries 6\n"
                "UseDNS no\n"
                "PrintMotd no\n"
                "LogLevel VERBOSE\n");
  // Removing the old log keeps waitForServerLog from finding the previous run's "Server listening"
  // line.
  fs::remove(logFile);
  if (!options_.authorizedKeys.empty()) {
    // sshd reads the file as the test account.
    writeText(dir() / "authorized_keys", options_.authorizedKeys);
    chmod((dir() / "authorized_keys").c_str(), 0644);
    // The folder is opened to 0755 so that the unprivileged account can reach authorized_keys
    // inside it.
    chmod(dir().c_str(), 0755);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that stop() ends the listener and its per-connection processes.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which kill(-pid) in stopServerGroup relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  // -D keeps sshd in the foreground, so pid_ is the listener itself, and -e sends its log to
  // stderr, which lands in sshd.log.
  std::vector<std::string> args = {kSshd, "-D", "-e", "-f", cfg.string()};
  if (!options_.reexec) args.push_back("-r");
  // With a private /tmp, unshare runs first and the shell execs sshd, so pid_ still ends up as
  // sshd's pid and group.
  if (options_.privateTmp) args = withPrivateTmp(std::move(args), hostTmp(), dir());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    return Error("cannot start sshd");
  }

  // sshd reports "Server listening" once its socket is bound; no probe connection is needed.
  return waitForServerLog(pid_, [this] { return log(); }, "Server listening", "sshd");
}

// Polls the log every 20 ms; readiness is checked before exit, so a server that logged "ready" and
// then died still counts as started. On time-out stopServerGroup also sets pid to -1.
Status waitForServerLog(pid_t& pid, const std::function<std::string()>& log, std::string_view ready,
                        const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = log();
    if (text.find(ready) != std::string::npos) return Status{};
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return Error(name + " exited at start: " + text);
    }
    std::this_thread::sleep_for(20ms);
  }
  stopServerGroup(pid);
  return Error(name + " did not start within 10s: " + log());
}

void stopServerGroup(pid_t& pid) {
  if (pid <= 0) return;
  // A negative pid signals the whole process group whose id is pid, set up by
  // POSIX_SPAWN_SETPGROUP in launch.
  kill(-pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int status;
  // The listener is reaped by WNOHANG polls every 10 ms; after 5 s the group gets SIGKILL and a
  // blocking wait.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Session processes of the group that outlived the listener go too.
  kill(-pid, SIGKILL);
  pid = -1;
}

void SshdPeer::stop() {
  freeze(false);  // a stopped server would take SIGTERM only once continued
  stopServerGroup(pid_);
}

void SshdPeer::freeze(bool frozen) {
  if (pid_ <= 0) return;
  // Connection processes start sessions of their own, so they are found by parentage.
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readText(e.path() / "stat");
    // The command name in stat is parenthesised and may contain spaces or ')', so parsing starts
    // after the last ')': the state is skipped and the parent pid read; e.g. "123 (sshd) S 45 ..."
    // adds 123 to children[45].
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1) children[ppid].push_back(std::stoi(name));
  }
  // Walks depth-first from the listener; each process is signalled before its children are queued.
  std::vector<pid_t> todo{pid_};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    kill(p, frozen ? SIGSTOP : SIGCONT);
    for (pid_t c : children[p]) todo.push_back(c);
  }
}

// Going through stop means a frozen server is continued before it is terminated.
SshdPeer::~SshdPeer() { stop(); }

Host SshdPeer::host() const {
  Host h;
  h.id = "host-sshd-peer";
  h.name = "sshd peer";
  h.addr = addr();
  h.port = port_;
  h.user = user_;
  h.password = password_;
  h.os = "linux";
  return h;
}

SshEndpoint SshdPeer::endpoint() const {
  SshEndpoint ep;
  ep.addr = addr();
  ep.port = port_;
  ep.user = user_;
  ep.password = password_;
  return ep;
}

Status SshdPeer::restartWithSecondKey() {
  // The old server is fully ended first so the port is free again; port_ keeps its value.
  stop();
  hostKey_ = dir() / "host_key_2";
  return launch(hostKey_);
}

std::string SshdPeer::hostKeyFingerprint() const {
  fs::path out = dir() / "fingerprint.txt";
  fs::remove(out);
  // The fingerprint comes from the current key's .pub file; the output file was removed first
  // because runTool appends.
  runTool({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", hostKey_.string() + ".pub"}, "",
          out.string());
  std::string text = readText(out);
  // "256 SHA256:abc… comment (ED25519)": the second field.
  auto start = text.find("SHA256:");
  if (start == std::string::npos) return "";
  // Takes from "SHA256:" up to the next space, or to the end when none follows; e.g. "256
  // SHA256:xyz name (ED25519)" gives "SHA256:xyz".
  return text.substr(start, text.find(' ', start) - start);
}

std::string SshdPeer::log() const { return readText(dir() / "sshd.log"); }

}  // namespace tess::test
