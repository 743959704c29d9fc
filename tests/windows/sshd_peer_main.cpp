// The suite's OpenSSH peer for the Windows end-to-end check, which is a Python program and
// cannot use the C++ test support itself. Prints "READY <port> <user> <password>" once the
// server listens on 127.0.0.1, or "UNAVAILABLE <why>" when none can run here, and stops the
// server when its standard input ends.
#include <cstdio>

#include "support/sshd_peer.h"

int main() {
  using tess::test::SshdPeer;
  if (std::string why = SshdPeer::unavailableReason(); !why.empty()) {
    std::printf("UNAVAILABLE %s\n", why.c_str());
    return 0;
  }
  auto peer = SshdPeer::start();
  if (!peer.ok()) {
    std::fprintf(stderr, "sshd peer: %s\n", peer.error().message.c_str());
    return 1;
  }
  std::printf("READY %d %s %s\n", (*peer)->port(), (*peer)->user().c_str(),
              (*peer)->password().c_str());
  std::fflush(stdout);
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  return 0;
}
