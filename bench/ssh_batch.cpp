// Batch SSH benchmark: N concurrent runs of a short command on a loopback sshd, through our SSH
// client (one thread per run, as the execution engine does) against N concurrent OpenSSH `ssh`
// processes, with the same pinned host key and password login. Prints both times and the ratio.
// A second figure does the same for a few large inputs on standard input (the upload path).
//
//   bench_ssh_batch [--count N] [--rounds R]      (root: it starts sshd with a test account)

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/ssh_client.h"
#include "support/sshd_peer.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using tess::test::SshdPeer;
using tess::test::TempDir;

// One kind of run: a command, what it gets on standard input and what it must print.
struct Job {
  std::string command;
  std::string input;
  std::string expected;
};

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// N threads, each connecting, running the command and disconnecting; returns ms or -1.
double runOurs(const SshdPeer& peer, const tess::SshTrust& trust, int count, const Job& job) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      auto client = tess::SshClient::connect(peer.endpoint(), trust, std::chrono::seconds(15));
      if (!client.ok()) {
        std::fprintf(stderr, "ours: %s\n", client.error().message.c_str());
        return;
      }
      auto out = (*client)->run(job.command, job.input);
      if (out.ok() && out->out == job.expected && out->exitStatus == 0) ++good;
    });
  }
  for (auto& t : threads) t.join();
  double ms = msSince(start);
  return good == count ? ms : -1;
}

// N `ssh` processes at once, the password given through SSH_ASKPASS; returns ms or -1.
double runOpenSsh(const SshdPeer& peer, const TempDir& tmp, const std::string& knownHosts,
                  const std::string& askpass, int count, const Job& job) {
  const std::string inputFile = (tmp / "ssh-in").string();
  tess::test::writeText(inputFile, job.input);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) && std::strncmp(*e, "SSH_ASKPASS", 11)) env.push_back(*e);
  }
  env.push_back("SSH_ASKPASS=" + askpass);
  env.push_back("SSH_ASKPASS_REQUIRE=force");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = {"/usr/bin/ssh", "-F", "/dev/null", "-p",
                                   std::to_string(peer.port())};
  for (std::string opt :
       {"UserKnownHostsFile=" + knownHosts, std::string("GlobalKnownHostsFile=/dev/null"),
        std::string("StrictHostKeyChecking=yes"), std::string("PubkeyAuthentication=no"),
        std::string("PreferredAuthentications=password,keyboard-interactive"),
        std::string("ConnectTimeout=15"), std::string("LogLevel=ERROR")}) {
    args.push_back("-o");
    args.push_back(opt);
  }
  args.push_back(peer.user() + "@" + peer.addr());
  args.push_back(job.command);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    outs.push_back((tmp / ("ssh-out-" + std::to_string(i))).string());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inputFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outs.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
      pids.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  int good = 0;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    good += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  double ms = msSince(start);
  for (const auto& o : outs) good -= tess::test::readText(o) != job.expected;
  return good == count ? ms : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int count = 50, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--count")) count = std::clamp(std::atoi(argv[i + 1]), 1, 100);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::clamp(std::atoi(argv[i + 1]), 1, 10);
  }
  if (auto why = SshdPeer::unavailableReason(); !why.empty()) {
    std::printf("ssh_batch skipped: %s\n", why.c_str());
    return 0;
  }
  auto peer = SshdPeer::start();
  if (!peer.ok()) {
    std::fprintf(stderr, "ssh_batch: %s\n", peer.error().message.c_str());
    return 1;
  }
  TempDir tmp;
  tess::SshTrust trust{tess::sshKnownHostsFile(tmp.path().string())};
  // Pin the key once; both clients then check against the same file.
  if (!tess::SshClient::connect((*peer)->endpoint(), trust, std::chrono::seconds(15)).ok()) {
    std::fprintf(stderr, "ssh_batch: first connection failed\n");
    return 1;
  }
  std::string askpass = (tmp / "askpass.sh").string();
  tess::test::writeText(askpass, "#!/bin/sh\necho '" + (*peer)->password() + "'\n");
  chmod(askpass.c_str(), 0700);

  const Job batch{"echo ok", "", "ok\n"};
  const Job upload{"wc -c", std::string(32 << 20, 'x'), std::to_string(32 << 20) + "\n"};
  struct Figure {
    const char* title;
    const Job& job;
    int count;
  };
  for (const Figure& f :
       {Figure{"runs of `echo ok`", batch, count},
        Figure{"runs of `wc -c` with 32 MiB on standard input", upload, std::min(count, 4)}}) {
    std::printf("ssh_batch: %d concurrent %s on sshd 127.0.0.1:%d, %d rounds\n", f.count, f.title,
                (*peer)->port(), rounds);
    std::vector<double> ours, openssh;
    for (int r = 0; r < rounds; ++r) {
      // Alternate which side goes first, so that neither always meets a warmer server.
      double a = -1, b = -1;
      if (r % 2 == 0) a = runOurs(**peer, trust, f.count, f.job);
      b = runOpenSsh(**peer, tmp, trust.knownHostsFile, askpass, f.count, f.job);
      if (r % 2 == 1) a = runOurs(**peer, trust, f.count, f.job);
      if (a < 0 || b < 0) {
        std::fprintf(stderr, "ssh_batch: round %d had failed runs (ours %s, openssh %s)\n", r + 1,
                     a < 0 ? "failed" : "ok", b < 0 ? "failed" : "ok");
        return 1;
      }
      std::printf("  round %d: tessaline %.0f ms, openssh %.0f ms\n", r + 1, a, b);
      ours.push_back(a);
      openssh.push_back(b);
    }
    double a = median(ours), b = median(openssh);
    std::printf("  median: tessaline %.0f ms, openssh %.0f ms, ratio tessaline/openssh %.2f\n", a,
                b, a / b);
  }
  return 0;
}
