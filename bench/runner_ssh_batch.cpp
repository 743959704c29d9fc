// Batch run benchmark: N concurrent runs of a short bash script through the Runner and the SSH
// executor on a loopback sshd (connect, remote folder, upload, carriage-return strip, run,
// streamed output, run records and log files), against N concurrent OpenSSH `ssh` processes
// doing the same remote work in one command with the script on standard input. Prints both
// times and their ratio.
//
//   bench_runner_ssh_batch [--count N] [--rounds R]      (root: it starts sshd with a test account)

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exec/host_settings.h"
#include "exec/live_run.h"
#include "exec/runner.h"
#include "exec/ssh_exec.h"
#include "net/ssh_client.h"
#include "store/store.h"
#include "support/api_server.h"
#include "support/sshd_peer.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

// Declared so runOpenSsh can copy the parent's environment into each spawned `ssh` process.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using tess::test::SshdPeer;
using tess::test::TempDir;

// The Runner stores these bytes as the script's file, and runOpenSsh feeds the same bytes on
// standard input, so both sides run the same script. It prints "ok " followed by its first
// argument, and both checks compare the output against that.
constexpr char kScript[] = "#!/bin/bash\necho \"ok $1\"\n";
constexpr char kScriptBase[] = "bench_batch.sh";

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// N runs started at once through the Runner; returns ms until the last one ended, or -1.
double runRunner(tess::Runner& runner, int count) {
  std::vector<std::string> ids;
  // Every run is started before any is waited for, so the time covers all starts plus the end of
  // the slowest run.
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    tess::RunRequest req;
    req.scriptId = "bench";
    req.target = "h1";
    req.args = std::to_string(i);
    // One failed start returns -1 at once; runs that already started are not waited for here.
    auto r = runner.Start(req);
    if (!r.ok()) {
      std::fprintf(stderr, "runner: %s\n", r.error().message.c_str());
      return -1;
    }
    ids.push_back(r->id);
  }
  int good = 0;
  // Runs are checked in start order and run i was given argument i, so it must have printed "ok
  // i". Waiting on each done() in turn means the loop only finishes once every run has ended.
  for (size_t i = 0; i < ids.size(); ++i) {
    auto l = runner.Live(ids[i]);
    l->done().wait();
    tess::Run rec = runner.Store().RunSnapshot(l->run());
    // Once done() has fired, the replay holds all of the run's streamed lines, so a missing "ok i"
    // means the output never arrived.
    auto lines = l->subscribe().replay.lines();
    bool printed = std::find(lines.begin(), lines.end(), "ok " + std::to_string(i)) != lines.end();
    if (rec.status == "success" && printed) {
      ++good;
    } else if (good == static_cast<int>(i)) {
      for (const auto& line : lines) std::fprintf(stderr, "  %s\n", line.c_str());
    }
  }
  double ms = msSince(start);
  return good == count ? ms : -1;
}

// N `ssh` processes at once, each making the folder, writing the script from standard input,
// stripping carriage returns and running it; the password through SSH_ASKPASS.
double runOpenSsh(const SshdPeer& peer, const TempDir& tmp, const std::string& knownHosts,
                  const std::string& askpass, int count) {
  const std::string inputFile = (tmp / "script-in").string();
  tess::test::writeText(inputFile, kScript);
  std::vector<std::string> env;
  // strncmp is nonzero when the prefix differs, so DISPLAY and every SSH_ASKPASS* entry (including
  // SSH_ASKPASS_REQUIRE) are dropped before this benchmark's own values are added.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) && std::strncmp(*e, "SSH_ASKPASS", 11)) env.push_back(*e);
  }
  env.push_back("SSH_ASKPASS=" + askpass);
  env.push_back("SSH_ASKPASS_REQUIRE=force");
  std::vector<char*> envp;
  // envp points into env's strings, so env must stay alive and unchanged until the last spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Each process uses its own file name so that concurrent `cat` writes don't overwrite one
    // another. The command repeats the Runner's steps: make the folder, upload, strip carriage
    // returns, then run with the index.
    std::string file = std::string("ossh_") + std::to_string(i) + ".sh";
    std::string command = "mkdir -p /tmp/tessaline && cat > '/tmp/tessaline/" + file +
                          "' && cd /tmp/tessaline && sed -i 's/\\r$//' " + file + " && bash " + file +
                          " " + std::to_string(i);
    // `-F /dev/null` ignores any user config. The options check the host key against the store's
    // known-hosts file and allow only password-style login.
    std::vector<std::string> args = {"/usr/bin/ssh", "-F", "/dev/null", "-p", std::to_string(peer.port())};
    for (std::string opt : {"UserKnownHostsFile=" + knownHosts, std::string("GlobalKnownHostsFile=/dev/null"),
                            std::string("StrictHostKeyChecking=yes"), std::string("PubkeyAuthentication=no"),
                            std::string("PreferredAuthentications=password,keyboard-interactive"),
                            std::string("ConnectTimeout=15"), std::string("LogLevel=ERROR")}) {
      args.push_back("-o");
      args.push_back(opt);
    }
    args.push_back(peer.user() + "@" + peer.addr());
    args.push_back(command);
    // argv points into args, which is rebuilt on every iteration, so it is valid only until this
    // iteration's spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    outs.push_back((tmp / ("ssh-out-" + std::to_string(i))).string());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input comes from the shared script file and standard output goes to a file for each
    // run; standard error is inherited.
    posix_spawn_file_actions_addopen(&fa, 0, inputFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outs.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    // A failed spawn leaves no pid, and its output file then fails the content check below, so the
    // figure becomes -1.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) pids.push_back(pid);
    posix_spawn_file_actions_destroy(&fa);
  }
  int good = 0;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    good += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  double ms = msSince(start);
  // Outputs are read after the clock stops; each one that differs from "ok i\n" takes one from
  // good.
  for (int i = 0; i < count; ++i) good -= tess::test::readText(outs[i]) != "ok " + std::to_string(i) + "\n";
  return good == count ? ms : -1;
}

// For an even count this returns the upper middle value: {3,1,2,4} sorts to {1,2,3,4}, and index 2
// gives 3. rounds is at least 1, so the vector is never empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int count = 50, rounds = 3;
  // Flags are read in pairs, so a trailing flag without a value is ignored. The clamps turn
  // "--count 500" into 100, and a non-numeric value, which atoi reads as 0, into 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--count")) count = std::clamp(std::atoi(argv[i + 1]), 1, 100);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::clamp(std::atoi(argv[i + 1]), 1, 10);
  }
  // A missing sshd setup is reported as skipped and exits with 0, not as a failure.
  if (auto why = SshdPeer::unavailableReason(); !why.empty()) {
    std::printf("runner_ssh_batch skipped: %s\n", why.c_str());
    return 0;
  }
  auto peer = SshdPeer::start();
  if (!peer.ok()) {
    std::fprintf(stderr, "runner_ssh_batch: %s\n", peer.error().message.c_str());
    return 1;
  }

  tess::test::StoreFixture fixture;
  auto store = fixture.open(&tess::test::emptySeed());
  if (!store.ok()) {
    std::fprintf(stderr, "runner_ssh_batch: store: %s\n", store.error().message.c_str());
    return 1;
  }
  tess::Script script;
  script.id = "bench";
  script.name = "bench";
  script.file = std::string("bench/") + kScriptBase;
  script.os = "linux";
  script.custom = true;
  tess::Host host = (*peer)->host();
  host.id = "h1";
  host.name = "loopback";
  if (!(*store)->UpsertScript(kScript, script).ok() || !(*store)->UpsertHost(host).ok()) {
    std::fprintf(stderr, "runner_ssh_batch: could not store the script or host\n");
    return 1;
  }
  // Pin the key once through the store's known-hosts file; OpenSSH checks the same file.
  tess::SshTrust trust = tess::sshTrustOf(**store);
  if (!tess::SshClient::connect(*tess::sshEndpointOf(host, {}), trust, std::chrono::seconds(15)).ok()) {
    std::fprintf(stderr, "runner_ssh_batch: first connection failed\n");
    return 1;
  }
  TempDir tmp;
  std::string askpass = (tmp / "askpass.sh").string();
  // `ssh` runs this script and reads the password from its output; chmod makes it executable.
  tess::test::writeText(askpass, "#!/bin/sh\necho '" + (*peer)->password() + "'\n");
  chmod(askpass.c_str(), 0700);

  // One Runner and one store serve every round, so run records and logs build up across rounds.
  tess::Runner runner(**store);
  std::printf("runner_ssh_batch: %d concurrent runs of a bash script on sshd 127.0.0.1:%d, %d rounds\n", count,
              (*peer)->port(), rounds);
  std::vector<double> ours, openssh;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which side goes first, so that neither always meets a warmer server.
    double a = -1, b = -1;
    if (r % 2 == 0) a = runRunner(runner, count);
    b = runOpenSsh(**peer, tmp, trust.knownHostsFile, askpass, count);
    if (r % 2 == 1) a = runRunner(runner, count);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "runner_ssh_batch: round %d had failed runs (runner %s, openssh %s)\n", r + 1,
                   a < 0 ? "failed" : "ok", b < 0 ? "failed" : "ok");
      return 1;
    }
    std::printf("  round %d: tessaline runner %.0f ms, openssh %.0f ms\n", r + 1, a, b);
    ours.push_back(a);
    openssh.push_back(b);
  }
  // A ratio above 1 means the Runner was slower than the OpenSSH processes.
  double a = median(ours), b = median(openssh);
  std::printf("  median: tessaline runner %.0f ms, openssh %.0f ms, ratio tessaline/openssh %.2f\n", a, b, a / b);
  return 0;
}
