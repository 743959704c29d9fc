/*
 * Runs the OpenSSH command-line tools for tests. makeSshKey drives ssh-keygen to write a key pair
 * into a folder and reads both halves back. SshAgent runs ssh-agent in the foreground on a socket
 * inside its own temporary folder, then loads keys into it with ssh-add. Every tool goes through
 * spawnTool, with stdin from /dev/null and output appended to a log in the same folder, and that
 * log's text goes into the error when the tool fails. start must succeed before add is called, and
 * the destructor ends the agent with SIGTERM and reaps it.
 */
#include "support/ssh_keys.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace tess::test {
namespace {

// Starts `argv` with `env` added to this process's environment, output to `log`; its pid.
pid_t spawnTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::filesystem::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Descriptor 1 is opened on the log in append mode and duplicated onto 2, so stdout and stderr
  // of a run share one file and reruns add to it rather than erase it.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The extra `env` entries come first, followed by a copy of every entry of this process's
  // environment; envText owns the strings so the pointers in envp stay valid until posix_spawn
  // returns.
  std::vector<std::string> envText(env);
  for (char** e = environ; *e; ++e) envText.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // A posix_spawn error number is folded into -1, which callers treat as a failure to start.
  return rc == 0 ? pid : -1;
}

int waitExit(pid_t pid) {
  int status = 0;
  // waitpid is retried only after a signal interruption; a child ended by a signal yields -1
  // rather than an exit code.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool socketAnswers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that leaves no room for the terminating zero in sun_path counts as not answering; with
  // Linux's 108-byte sun_path, a 108-character path is refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<SshKeyPair> makeSshKey(const std::filesystem::path& dir, const std::string& name,
                              const std::string& type, const std::string& passphrase) {
  SshKeyPair pair;
  pair.file = dir / name;
  std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase,
                                   "-C", name, "-f", pair.file.string()};
  // Only rsa keys get an explicit size of 2048 bits; other types keep ssh-keygen's default.
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  pid_t pid = spawnTool(argv, {}, dir / (name + ".log"));
  if (pid < 0 || waitExit(pid) != 0) return Error("ssh-keygen -t " + type + " failed: " + readText(dir / (name + ".log")));
  pair.privateText = readText(pair.file);
  pair.publicLine = readText(pair.file.string() + ".pub");
  return pair;
}

std::string SshAgent::unavailableReason() {
  if (access("/usr/bin/ssh-agent", X_OK) != 0 || access("/usr/bin/ssh-add", X_OK) != 0)
    return "ssh-agent or ssh-add is missing (openssh-client)";
  return "";
}

Result<std::unique_ptr<SshAgent>> SshAgent::start() {
  if (auto why = unavailableReason(); !why.empty()) return Error(why);
  std::unique_ptr<SshAgent> agent(new SshAgent());
  // -D keeps the agent in the foreground, so that its pid is the one to end.
  agent->pid_ = spawnTool({"/usr/bin/ssh-agent", "-D", "-a", agent->socket()}, {},
                          agent->dir_.path() / "agent.log");
  if (agent->pid_ < 0) return Error("cannot start ssh-agent");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 10 ms until the socket accepts a connection. If the agent has died, pid_ becomes
  // -1 so the destructor signals no reaped pid; after 10 s start gives up.
  while (!socketAnswers(agent->socket())) {
    int status;
    if (waitpid(agent->pid_, &status, WNOHANG) == agent->pid_) {
      agent->pid_ = -1;
      return Error("ssh-agent exited: " + readText(agent->dir_.path() / "agent.log"));
    }
    if (std::chrono::steady_clock::now() > deadline) return Error("ssh-agent did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return agent;
}

Status SshAgent::add(const std::filesystem::path& keyFile) {
  pid_t pid = spawnTool({"/usr/bin/ssh-add", keyFile.string()}, {"SSH_AUTH_SOCK=" + socket()},
                        dir_.path() / "ssh-add.log");
  if (pid < 0 || waitExit(pid) != 0) return Error("ssh-add failed: " + readText(dir_.path() / "ssh-add.log"));
  return Status{};
}

SshAgent::~SshAgent() {
  // Only a live agent is signalled and reaped; pid_ stays -1 when the spawn failed or the agent
  // exited during start.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitExit(pid_);
  }
}

}  // namespace tess::test
