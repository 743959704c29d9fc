/*
 * Runs a throwaway WebDAV server for one test on loopback with Basic authentication: either rclone
 * serving a folder, or Apache httpd with mod_dav. start first checks that the programs exist. It
 * then makes a random password and a served folder inside the peer's temporary directory, picks a
 * free port, launches the chosen server and polls it with PROPFIND until it answers 207, trying up
 * to three ports. Both servers, and htpasswd, write to server.log in that directory, which a
 * failed start carries and log returns. The destructor stops the child with SIGTERM and falls back
 * to SIGKILL.
 */
#include "support/dav_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "net/http_client.h"

// Handed to posix_spawn so the servers inherit the test process's environment.
extern char** environ;

namespace tess::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixed install paths, which unavailableReason checks before any start so a missing program
// becomes a readable reason.
constexpr const char* kRclone = "/usr/bin/rclone";
constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kHtpasswd = "/usr/bin/htpasswd";
constexpr const char* kApacheModules = "/usr/lib/apache2/modules";

// Binds an IPv4 loopback socket to port 0 so the kernel picks a port, reads it back with
// getsockname and closes the socket; 0 comes back when bind or getsockname fails.
int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Each of the n characters is one of 16 hex digits drawn from std::random_device; start uses 16 of
// them, 64 random bits, as the per-run password.
std::string randomHex(size_t n) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}

// Starts `argv` with stdin from /dev/null and both outputs appended to `logFile`.
Result<pid_t> spawn(const std::vector<std::string>& argv, const fs::path& logFile) {
  // File actions run in the child before exec, in order: stdin from /dev/null, stdout opened for
  // appending on logFile, then stderr made a copy of stdout, so both streams land in one file.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a full path, as the constants above are;
  // rc is the error number itself.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Error("spawn " + argv[0] + " failed", rc);
  return pid;
}

// Spawns argv and blocks until it ends, retrying waitpid when a signal interrupts it; gives the
// exit code, or -1 when the spawn failed or the child died from a signal.
int runToEnd(const std::vector<std::string>& argv, const fs::path& logFile) {
  Result<pid_t> pid = spawn(argv, logFile);
  if (!pid) return -1;
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Any kind other than Rclone is named apache.
const char* davServerName(DavServer kind) {
  return kind == DavServer::Rclone ? "rclone" : "apache";
}

// The first missing piece wins; for Apache the mod_dav_fs module must also be readable, and an
// empty string means the server can run.
std::string DavPeer::unavailableReason(DavServer kind) {
  if (kind == DavServer::Rclone) {
    if (access(kRclone, X_OK) != 0) return "WebDAV peer: /usr/bin/rclone is missing (rclone)";
    return "";
  }
  if (access(kApache, X_OK) != 0) return "WebDAV peer: /usr/sbin/apache2 is missing (apache2)";
  if (access(kHtpasswd, X_OK) != 0) return "WebDAV peer: htpasswd is missing (apache2-utils)";
  if (access((std::string(kApacheModules) + "/mod_dav_fs.so").c_str(), R_OK) != 0)
    return "WebDAV peer: mod_dav_fs is missing";
  return "";
}

Result<std::unique_ptr<DavPeer>> DavPeer::start(DavServer kind) {
  if (auto why = unavailableReason(kind); !why.empty()) return Error(why);
  // Built with new because the constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<DavPeer> peer(new DavPeer());
  peer->kind_ = kind;
  peer->password_ = randomHex(16);
  peer->root_ = peer->tmp_ / "root";
  fs::create_directories(peer->root_);
  // Several tries: the free port may be taken by someone else between the probe and the bind.
  for (int attempt = 0; attempt < 3; ++attempt) {
    peer->port_ = freeLoopbackPort();
    Status st = kind == DavServer::Rclone ? peer->startRclone() : peer->startApache();
    if (st.ok()) st = peer->waitReady();
    if (st.ok()) return peer;
    // A failed try kills and reaps the child it started before the next try, so a half-started
    // server never lingers or holds a port.
    if (peer->pid_ > 0) {
      kill(peer->pid_, SIGTERM);
      waitpid(peer->pid_, nullptr, 0);
      peer->pid_ = -1;
    }
    // Only the third failure returns: the last error, a newline, then the whole server.log, which
    // holds output from every attempt since it is opened for appending.
    if (attempt == 2) return Error(st.error().message + "\n" + peer->log());
  }
  // Never reached, since attempt 2 always returns; it gives every path a value.
  return Error("unreachable");
}

Status DavPeer::startRclone() {
  // An empty configuration of its own: the machine's rclone.conf never matters.
  fs::path conf = tmp_ / "rclone.conf";
  // The temporary stream creates the empty file and closes it at the end of the statement.
  std::ofstream(conf).flush();
  Result<pid_t> pid =
      spawn({kRclone, "--config", conf.string(), "serve", "webdav", root_.string(), "--addr",
             "127.0.0.1:" + std::to_string(port_), "--user", user_, "--pass", password_},
            tmp_ / "server.log");
  if (!pid) return pid.error();
  pid_ = *pid;
  return Status{};
}

// Lays out a private server root in the temporary directory: run for the pid file and mutexes,
// lock for the DAV lock database, an htpasswd file and httpd.conf.
Status DavPeer::startApache() {
  const fs::path dir = tmp_.path();
  fs::create_directories(dir / "run");
  fs::create_directories(dir / "lock");
  // htpasswd -c creates the file, -b takes the password from the command line and -B hashes it
  // with bcrypt.
  if (runToEnd({kHtpasswd, "-cbB", (dir / "htpasswd").string(), user_, password_},
               dir / "server.log") != 0)
    return Error("htpasswd failed");

  const bool root = geteuid() == 0;
  std::string userLines;
  if (root) {
    // httpd refuses to serve as root; its children run as www-data, which must reach the
    // served folder, the password file and the lock database.
    struct passwd* pw = getpwnam("www-data");
    if (!pw) return Error("user www-data is missing");
    // 0755 lets www-data enter the temporary directory; root_ and lock go to www-data so it can
    // write there, and htpasswd becomes readable by all. A failed chown is ignored.
    chmod(dir.c_str(), 0755);
    for (const fs::path& p : {root_, dir / "lock"}) (void)chown(p.c_str(), pw->pw_uid, pw->pw_gid);
    chmod((dir / "htpasswd").c_str(), 0644);
    userLines = "User www-data\nGroup www-data\n";
  }
  const std::string m = kApacheModules;
  std::ofstream conf(dir / "httpd.conf");
  // Loads only the event MPM, Basic authentication against the htpasswd file, alias and DAV with
  // its filesystem backend. The served folder is mapped at /dav, which is why url() adds dav/ for
  // Apache.
  conf << "ServerRoot " << dir.string() << "\n"
       << "DefaultRuntimeDir " << (dir / "run").string() << "\n"
       << "PidFile " << (dir / "run" / "httpd.pid").string() << "\n"
       << "Mutex file:" << (dir / "run").string() << " default\n"
       << "Listen 127.0.0.1:" << port_ << "\n"
       << "ServerName 127.0.0.1\n"
       << userLines << "ErrorLog " << (dir / "server.log").string() << "\n"
       << "LogLevel warn\n"
       << "LoadModule mpm_event_module " << m << "/mod_mpm_event.so\n"
       << "LoadModule authn_core_module " << m << "/mod_authn_core.so\n"
       << "LoadModule authn_file_module " << m << "/mod_authn_file.so\n"
       << "LoadModule authz_core_module " << m << "/mod_authz_core.so\n"
       << "LoadModule authz_user_module " << m << "/mod_authz_user.so\n"
       << "LoadModule auth_basic_module " << m << "/mod_auth_basic.so\n"
       << "LoadModule alias_module " << m << "/mod_alias.so\n"
       << "LoadModule dav_module " << m << "/mod_dav.so\n"
       << "LoadModule dav_fs_module " << m << "/mod_dav_fs.so\n"
       << "DAVLockDB " << (dir / "lock" / "DAVLock").string() << "\n"
       << "StartServers 1\nServerLimit 2\nThreadsPerChild 16\nMaxRequestWorkers 32\n"
       << "Alias /dav " << root_.string() << "\n"
       << "<Directory " << root_.string() << ">\n"
       << "  DAV On\n"
       << "  AuthType Basic\n"
       << "  AuthName tessaline-test\n"
       << "  AuthBasicProvider file\n"
       << "  AuthUserFile " << (dir / "htpasswd").string() << "\n"
       << "  Require valid-user\n"
       << "</Directory>\n";
  conf.close();
  // Checking after close also catches a write error that shows only when the file is flushed.
  if (!conf) return Error("cannot write httpd.conf");
  Result<pid_t> pid =
      spawn({kApache, "-f", (dir / "httpd.conf").string(), "-D", "FOREGROUND"}, dir / "server.log");
  if (!pid) return pid.error();
  pid_ = *pid;
  return Status{};
}

// Polls every 100 ms for up to 20 seconds with a Depth 0 PROPFIND on url() carrying the account;
// 207 Multi-Status means the server listens, checks the password and serves DAV. Without it in
// time, the error names the last status or network error.
Status DavPeer::waitReady() {
  HttpClient client;
  HttpRequest req;
  req.method = "PROPFIND";
  req.url = url();
  req.headers = {{"Depth", "0"}};
  req.auth = BasicAuth{user_, password_};
  req.timeout = 2s;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string last = "no answer";
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A server that already ended, for instance on a taken port, is reported at once so start can
    // retry; it is reaped here, so pid_ is cleared and never signalled again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error(std::string(davServerName(kind_)) + " ended before it answered");
    }
    HttpResult r = client.send(req);
    if (r.ok() && r->status == 207) return Status{};
    last = r.ok() ? "status " + std::to_string(r->status) : r.netError().message;
    std::this_thread::sleep_for(100ms);
  }
  return Error(std::string(davServerName(kind_)) + " did not answer PROPFIND with 207: " + last);
}

// After SIGTERM it waits up to 100 rounds of 50 ms, five seconds in all.
DavPeer::~DavPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // httpd stops its children before it ends; give it time, then make sure.
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(50ms);
    // A last non-blocking check covers an end during the final sleep; only a server still running
    // gets SIGKILL and a blocking wait.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
}

std::string DavPeer::url() const {
  std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/";
  return kind_ == DavServer::Apache ? base + "dav/" : base;
}

// Backups are switched on with this server's address and account and dir as the folder; other
// fields keep their defaults.
CloudBackup DavPeer::settings(const std::string& dir) const {
  CloudBackup c;
  c.enabled = true;
  c.url = url();
  c.user = user_;
  c.password = password_;
  c.dir = dir;
  return c;
}

std::string DavPeer::log() const { return readText(tmp_ / "server.log"); }

}  // namespace tess::test
