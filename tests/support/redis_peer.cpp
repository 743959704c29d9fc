/*
 * Runs real Redis servers and Sentinels as children, each from its own configuration file in the
 * group's temporary directory, named after its port. startServer and startSentinel write that
 * file, record which kind the port is, and call spawn, which launches through a redis-server
 * symlink to the Debian binary with stdio on /dev/null and then polls PING through redis-cli until
 * PONG comes. pids_ maps each port to its pid, set to -1 once stopped, so stop, restart and the
 * destructor kill and reap each process at most once.
 */
#include "support/redis_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/app_process.h"

extern char** environ;

namespace tess::test {

namespace {

// Debian ships the server as redis-check-rdb; the binary picks its role from the name it is
// started under, so a link named redis-server runs the server.
constexpr const char* kBinary = "/usr/bin/redis-check-rdb";

std::string quote(const std::string& s) {
  std::string out = "'";
  // Single-quotes for sh, each embedded quote becoming '\''.
  for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

RedisGroup::RedisGroup(std::string password) : password_(std::move(password)) {
  std::error_code ec;
  // The error code keeps a failed link from throwing here.
  std::filesystem::create_symlink(kBinary, dir_ / "redis-server", ec);
}

RedisGroup::~RedisGroup() {
  // Stopped entries hold -1 and are skipped; waitpid after SIGKILL reaps each child.
  for (auto& [port, pid] : pids_) {
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

bool RedisGroup::available() {
  return ::access(kBinary, X_OK) == 0 && ::access("/usr/bin/redis-cli", X_OK) == 0;
}

std::string RedisGroup::configFile(int port) const {
  return (dir_ / (std::to_string(port) + ".conf")).string();
}

Result<int> RedisGroup::startServer(int replicaOf) {
  int port = freeLoopbackPort();
  std::string conf = "bind 127.0.0.1\nport " + std::to_string(port) + "\ndaemonize no\ndir " +
                     dir_.path().string() + "\ndbfilename " + std::to_string(port) +
                     ".rdb\nlogfile " + (dir_ / (std::to_string(port) + ".log")).string() +
                     "\nsave \"\"\nrequirepass " + password_ + "\nmasterauth " + password_ + "\n";
  // 0 means a master.
  if (replicaOf != 0) conf += "replicaof 127.0.0.1 " + std::to_string(replicaOf) + "\n";
  writeText(configFile(port), conf);
  // Recorded so that restart passes --sentinel again.
  sentinel_[port] = false;
  return spawn(port, false);
}

Result<int> RedisGroup::startSentinel(int masterPort, int quorum) {
  int port = freeLoopbackPort();
  std::string conf = "bind 127.0.0.1\nport " + std::to_string(port) + "\ndaemonize no\ndir " +
                     dir_.path().string() + "\nlogfile " +
                     (dir_ / (std::to_string(port) + ".log")).string() + "\nrequirepass " +
                     password_ + "\nsentinel sentinel-pass " + password_ +
                     "\nsentinel monitor mymaster 127.0.0.1 " + std::to_string(masterPort) + " " +
                     std::to_string(quorum) + "\nsentinel auth-pass mymaster " + password_ +
                     "\nsentinel down-after-milliseconds mymaster 1000\n"
                     "sentinel failover-timeout mymaster 10000\n";
  writeText(configFile(port), conf);
  sentinel_[port] = true;
  return spawn(port, true);
}

void RedisGroup::stop(int port) {
  auto it = pids_.find(port);
  if (it == pids_.end() || it->second <= 0) return;
  ::kill(it->second, SIGKILL);
  ::waitpid(it->second, nullptr, 0);
  // -1 makes a second stop, and the destructor, do nothing for this port.
  it->second = -1;
}

Status RedisGroup::restart(int port) {
  stop(port);
  // An unknown port inserts false here and is started as a server.
  auto r = spawn(port, sentinel_[port]);
  // The port value is dropped; only the failure is passed on as a Status.
  if (!r.ok()) return r.error();
  return {};
}

Result<int> RedisGroup::spawn(int port, bool sentinel) {
  // argv[0] is the symlink path, which is the name the binary sees.
  std::vector<std::string> args = {(dir_ / "redis-server").string(), configFile(port)};
  if (sentinel) args.push_back("--sentinel");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Child output goes nowhere; the configured logfile still receives the log.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Error("start redis: " + std::string(strerror(rc)));
  // Stored before the readiness wait, so a process that never answers is still killed by stop or
  // the destructor.
  pids_[port] = pid;
  // Polls every 200 ms for up to 10 s; the output must be exactly "PONG\n" once carriage returns
  // are stripped.
  if (!waitFor(
          port, "PING", [](const std::string& out) { return out == "PONG\n"; },
          std::chrono::seconds(10)))
    return Error("redis on port " + std::to_string(port) + " did not answer");
  return port;
}

std::string RedisGroup::cli(int port, const std::string& args) const {
  // The password travels in REDISCLI_AUTH, not among the arguments; timeout 5 bounds each call and
  // 2>&1 puts errors into the output.
  std::string cmd = "REDISCLI_AUTH=" + quote(password_) +
                    " timeout 5 redis-cli --no-auth-warning -h 127.0.0.1 -p " +
                    std::to_string(port) + " " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // A failed popen yields an empty string.
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  std::string clean;
  // Carriage returns are stripped so predicates compare against plain \n line ends.
  for (char c : out)
    if (c != '\r') clean += c;
  return clean;
}

bool RedisGroup::waitFor(int port, const std::string& args,
                         const std::function<bool(const std::string&)>& pred,
                         std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The predicate runs before the deadline check, so even a zero limit gets one attempt.
    if (pred(cli(port, args))) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace tess::test
