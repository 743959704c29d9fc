/*
 * Helpers that describe the machine the tests run on and find an unused loopback port.
 */
#include "support/local_os.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace tess::test {

// Uses PRETTY_NAME from os-release with every double quote removed, looking in /etc before
// /usr/lib; when neither has it, the system name and release from uname.
std::string localOSText() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string out;
      for (char c : line.substr(12))
        if (c != '"') out += c;
      return out;
    }
  }
  utsname u{};
  uname(&u);
  return std::string(u.sysname) + " " + u.release;
}

std::string localUnameA() {
  std::string out;
  if (FILE* p = popen("uname -a", "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Binds port 0 and closes the socket at once, so nothing listened on the returned port a moment
// ago.
int closedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace tess::test
