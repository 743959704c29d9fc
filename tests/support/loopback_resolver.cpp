/*
 * Reruns the current test in a child process whose own mount namespace binds temporary resolv.conf
 * and nsswitch.conf files over the system ones. The child is told apart from the parent by the
 * marker variable placed on its command line. The parent builds one shell command (unshare, the
 * bind mounts, then exec of this same program filtered to this one test), waits for it through
 * std::system and records the child's exit code as an expectation.
 */
#include "support/loopback_resolver.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace tess::test {

namespace {

constexpr const char* kMarker = "TESS_LOOPBACK_RESOLVER";

// Wraps `s` in single quotes for sh, turning each embedded quote into '\'' (close, escaped quote,
// reopen): it's becomes 'it'\''s'. The inner command is quoted again as a whole for sh -c.
std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

bool underLoopbackResolver() {
  // Inside the child the marker is set, so the test body runs there.
  if (const char* v = std::getenv(kMarker); v && std::string(v) == "1") return true;

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // current_test_info is null outside a running test, and the filter needs the suite and test
  // names.
  if (!info) {
    ADD_FAILURE() << "underLoopbackResolver() is called from a test body";
    return false;
  }
  TempDir dir;
  // timeout:1 attempts:1 keeps each failing lookup to about a second.
  writeText(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  writeText(dir / "nsswitch.conf", "hosts: files dns\n");
  char self[4096];
  // readlink writes no terminator, so one byte is left free for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find the test program's path";
    return false;
  }
  self[n] = '\0';

  // Root gets a mount namespace of its own; another account gets one inside a user namespace
  // where it is root, which is what mounting needs.
  std::string unshare = ::geteuid() == 0 ? "unshare -m" : "unshare -r -m";
  std::string inner = "mount --bind " + shellQuoted((dir / "resolv.conf").string()) + " /etc/resolv.conf";
  // The nsswitch file is bound only where one exists, since a bind mount needs an existing target.
  inner += " && { [ ! -e /etc/nsswitch.conf ] || mount --bind " +
           shellQuoted((dir / "nsswitch.conf").string()) + " /etc/nsswitch.conf; }";
  // exec replaces the shell, so the test program's own exit status is what std::system reports.
  inner += " && exec " + shellQuoted(self) + " " +
           shellQuoted(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  std::string cmd = std::string(kMarker) + "=1 " + unshare + " --propagation private sh -c " +
                    shellQuoted(inner);
  int status = std::system(cmd.c_str());
  // -1 means the shell could not be started; WIFEXITED rules out a child killed by a signal.
  bool passed = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(passed) << "the test under a loopback-only resolver failed (its output is above); "
                         "it needs `unshare` and `mount` from util-linux and, for an account "
                         "other than root, user namespaces";
  // Always false in the parent, so the caller's body is skipped there even when the child passed.
  return false;
}

}  // namespace tess::test
