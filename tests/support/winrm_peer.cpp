/*
 * Runs the Python WinRM test service as a child process in a private temporary folder and reads
 * back what it did. start writes the NTLM user file and builds the command line from the options.
 * It then forks and execs the interpreter with stdout on a pipe and waits for the READY line to
 * learn the port. The service appends one JSON object per line to events.log, which events parses
 * and the other accessors filter. The destructor stops the child before removing the folder; the
 * certificate helpers shell out to openssl.
 */
#include "winrm_peer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef TESS_SOURCE_DIR
#error TESS_SOURCE_DIR must name the source tree
#endif

namespace tess::test {
namespace fs = std::filesystem;

std::unique_ptr<WinrmPeer> WinrmPeer::start(const WinrmPeerOptions& opts) {
  // Owned from the start, so any early return below destroys it: its destructor then kills a
  // forked child and removes a folder already created.
  std::unique_ptr<WinrmPeer> peer(new WinrmPeer());
  std::string tmpl = (fs::temp_directory_path() / "tess-winrm-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates the folder under a unique name. On failure
  // dir_ stays empty, so the destructor removes nothing.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return nullptr;
  }
  peer->dir_ = tmpl;
  fs::create_directories(peer->dir_ / "root");
  {
    std::ofstream users(peer->dir_ / "users");
    // One domain:user:password line per account; the child finds this file through NTLM_USER_FILE.
    users << kDomain << ":" << kUser << ":" << kPassword << "\n";
    users << kDomain << ":" << kUnicodeUser << ":" << kUnicodePassword << "\n";
  }
  std::vector<std::string> args = {"/usr/bin/python3",
                                   std::string(TESS_SOURCE_DIR) + "/tests/fixtures/winrm_server.py",
                                   "--port",
                                   std::to_string(opts.port),
                                   "--root",
                                   (peer->dir_ / "root").string(),
                                   "--log",
                                   (peer->dir_ / "events.log").string()};
  // HTTPS is switched on by a non-empty cert alone; key is passed along with it as given.
  if (!opts.cert.empty()) {
    args.insert(args.end(), {"--cert", opts.cert.string(), "--key", opts.key.string()});
  }
  if (opts.denyShell) args.push_back("--deny-shell");
  if (opts.emptyOS) args.push_back("--empty-os");
  // Zero or a negative value sends no timeout flag at all.
  if (opts.idleTimeout > 0)
    args.insert(args.end(), {"--idle-timeout", std::to_string(opts.idleTimeout)});
  // One argument each, so that a text starting with "-" is not taken for an option.
  if (!opts.dropAfterCommand.empty()) args.push_back("--drop-after-command=" + opts.dropAfterCommand);
  if (!opts.dropAfterReceive.empty()) args.push_back("--drop-after-receive=" + opts.dropAfterReceive);
  if (opts.shortAppend) args.push_back("--short-append");

  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return nullptr;
  }
  std::string userFile = (peer->dir_ / "users").string();
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, stdout becomes the pipe's write end so that the READY line reaches the parent;
    // both original ends are then closed.
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    setenv("NTLM_USER_FILE", userFile.c_str(), 1);
    std::vector<char*> argv;
    // execv takes mutable, null-terminated char pointers; args stays alive because execv replaces
    // the process image on success.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv failed; _exit skips exit handlers and stdio flushing inherited from
    // the parent.
    _exit(127);
  }
  // The parent must drop its write end, or read would never see end-of-file when the child exits
  // early.
  close(pipeFds[1]);
  peer->pid_ = pid;

  // The service prints "READY <port>" once it listens.
  std::string line;
  pollfd pfd{pipeFds[0], POLLIN, 0};
  // Reads until a newline arrives, the pipe closes or fails, or one 15-second poll sees no data.
  // Each poll restarts the wait, so a slow trickle can take longer.
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 15000) > 0) {
    char buf[256];
    ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, n);
  }
  close(pipeFds[0]);
  // rfind at 0 tests for a prefix. An empty line from a dead child, or any other text, fails the
  // start; returning null then runs the destructor, which stops the child.
  if (line.rfind("READY ", 0) != 0) {
    ADD_FAILURE() << "WinRM test service did not start: " << line;
    return nullptr;
  }
  // Skips the 6 characters of "READY ": "READY 8123\n" gives 8123, since atoi stops at the
  // newline.
  peer->port_ = std::atoi(line.c_str() + 6);
  return peer;
}

WinrmPeer::~WinrmPeer() {
  stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void WinrmPeer::stop() {
  // pid_ is reset after reaping, so the destructor's call after an explicit stop does nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Backslashes and slashes split the path and colons are dropped. "C:\Windows\Temp\x" yields C,
// Windows, Temp and x below root, and repeated separators add no empty parts.
fs::path WinrmPeer::hostPath(const std::string& windowsPath) const {
  fs::path p = dir_ / "root";
  std::string part;
  // The appended backslash flushes the final part.
  for (char c : windowsPath + "\\") {
    if (c == '\\' || c == '/') {
      if (!part.empty()) p /= part;
      part.clear();
    } else if (c != ':') {
      part += c;
    }
  }
  return p;
}

std::vector<Json> WinrmPeer::events() const {
  std::vector<Json> out;
  std::ifstream in(dir_ / "events.log");
  std::string line;
  while (std::getline(in, line)) {
    out.push_back(Json::parse(line, nullptr, false));
  }
  return out;
}

std::vector<std::string> WinrmPeer::commands() const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    // Events that also carry a signal are left out, so only the command texts themselves remain.
    if (e.contains("command") && !e.contains("signal"))
      out.push_back(e["command"].get<std::string>());
  }
  return out;
}

std::vector<std::string> WinrmPeer::powershellScripts() const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    if (e.contains("powershell")) out.push_back(e["powershell"].get<std::string>());
  }
  return out;
}

std::vector<std::string> WinrmPeer::injected() const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    if (e.contains("injected")) out.push_back(e["injected"].get<std::string>());
  }
  return out;
}

bool makeSelfSignedCert(const fs::path& dir, const std::string& name, fs::path& cert,
                        fs::path& key) {
  cert = dir / (name + ".crt");
  key = dir / (name + ".key");
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  // True only when the shell reports exit status 0.
  return std::system(cmd.c_str()) == 0;
}

bool makeCaSignedCert(const fs::path& dir, fs::path& caCert, fs::path& cert, fs::path& key) {
  caCert = dir / "ca.crt";
  cert = dir / "server.crt";
  key = dir / "server.key";
  // The signing step below reads the subjectAltName from this file through -extfile.
  std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
  auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  // Three steps joined by &&: make the CA key and self-signed CA certificate, make the server key
  // and signing request, then sign the request with the CA. A failing step stops the rest and
  // gives a nonzero status.
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj '/CN=Tessaline Test CA' "
      "-keyout " +
      q(dir / "ca.key") + " -out " + q(caCert) +
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + q(key) + " -out " +
      q(dir / "server.csr") + " && openssl x509 -req -in " + q(dir / "server.csr") + " -CA " +
      q(caCert) + " -CAkey " + q(dir / "ca.key") + " -CAcreateserial -days 2 -sha256 -extfile " +
      q(dir / "san.ext") + " -out " + q(cert) + " >/dev/null 2>&1";
  return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

// Binding to port 0 lets the kernel choose a free port, read back with getsockname. Without
// listen, connections are refused, while the open socket keeps the port from being handed out
// again.
ClosedPort::ClosedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace tess::test
