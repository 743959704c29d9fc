#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/ssh_client.h"
#include "store/records.h"
#include "support/temp_dir.h"

namespace tess::test {

/// Which login methods the test server offers.
struct SshdOptions {
  bool password = true;             // PasswordAuthentication
  bool keyboardInteractive = true;  // KbdInteractiveAuthentication (answered through PAM)
  std::string maxStartups = "100:30:200";  // MaxStartups: logins in progress the server takes
  /// Runs the server in a mount namespace of its own whose /tmp is a private folder (hostTmp()),
  /// so that the runs' working folder is the test's own whatever other accounts keep in the
  /// machine's /tmp, and a test may put anything in the host's /tmp without touching others.
  bool privateTmp = true;
  /// Public keys (authorized_keys lines) the test account may log in with; empty turns public
  /// key logins off.
  std::string authorizedKeys;
  /// The loopback address to listen on; another one than 127.0.0.1 lets a test tell a second
  /// server's address only to the host that reaches it (a jump host).
  std::string listenAddr = "127.0.0.1";
  /// AllowTcpForwarding: whether the server opens direct-tcpip channels for its clients.
  bool tcpForwarding = true;
  /// UsePAM: password logins are checked through PAM (and keyboard-interactive needs it). A
  /// server for key logins alone may leave PAM's account and session modules out.
  bool usePam = true;
  /// Whether sshd re-executes itself for each connection (its default). Servers that stand for
  /// many hosts at once turn it off (sshd -r), which saves a program load per login.
  bool reexec = true;
};

/// Creates the test account "tessatest" when missing and (re)sets its machine-wide password;
/// returns the password. `scratch` is a private folder for a moment's input file. Needs root.
Result<std::string> ensureTestAccount(const std::filesystem::path& scratch);

/// The working folder that runs of the test account use on a host whose /tmp is `hostTmp`.
std::filesystem::path testAccountRemoteDir(const std::filesystem::path& hostTmp);

/// Why a server cannot get a private /tmp here (no unshare, or namespaces refused), or "".
std::string privateTmpUnavailableReason();

/// `argv` wrapped so that it runs in a mount namespace of its own whose /tmp is `priv` (made
/// here, world-writable and sticky like /tmp); `keep`, when it lies below /tmp, is bound back
/// into it so that the server still finds its own files at their paths.
std::vector<std::string> withPrivateTmp(std::vector<std::string> argv, const std::filesystem::path& priv,
                                        const std::filesystem::path& keep);

/// Waits up to 10 s for `ready` in the log of a server just started as `pid`; an exit meanwhile
/// (then `pid` becomes -1) or the time-out (then the server is stopped) is an error naming `name`.
Status waitForServerLog(pid_t& pid, const std::function<std::string()>& log, std::string_view ready,
                        const std::string& name);

/// Ends a server started in a process group of its own: SIGTERM, SIGKILL after 5 s, then
/// SIGKILL to what is left of the group (session processes that outlived the listener).
void stopServerGroup(pid_t& pid);

/// Debian's OpenSSH server on 127.0.0.1 and a free port, with a generated host key and the test
/// account "tessatest", started for one test and stopped (with its session processes) when the
/// object goes away. Needs root: it creates the account and the privilege-separation folder.
///
///   if (auto why = SshdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
///   auto peer = SshdPeer::start();
///   ASSERT_TRUE(peer.ok()) << peer.error().message;
class SshdPeer {
 public:
  /// Why no test server can run here (not root, sshd missing), or "" when one can.
  static std::string unavailableReason();
  /// Starts a server; a failure carries sshd's own log.
  static Result<std::unique_ptr<SshdPeer>> start(const SshdOptions& options = {});
  ~SshdPeer();
  SshdPeer(const SshdPeer&) = delete;
  SshdPeer& operator=(const SshdPeer&) = delete;

  /// The listening address (SshdOptions::listenAddr).
  std::string addr() const { return options_.listenAddr; }
  int port() const { return port_; }
  /// The test account's name and its password (random, shared by every peer on the machine).
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  /// A Linux host record that reaches this server with the test account.
  Host host() const;
  /// The same as an endpoint for SshClient::connect.
  SshEndpoint endpoint() const;

  /// Stops (SIGSTOP) or continues (SIGCONT) the server and every process it started for its
  /// connections, which then answer nothing while their sockets stay open.
  void freeze(bool frozen);

  /// Stops the server and starts it again on the same port with a second, different host key.
  Status restartWithSecondKey();
  /// The "SHA256:…" fingerprint of the host key in use.
  std::string hostKeyFingerprint() const;
  /// What sshd logged since it was (re)started.
  std::string log() const;
  /// The peer's private folder (config, keys, log, pid file).
  const std::filesystem::path& dir() const { return tmp_.path(); }
  /// Where the host's /tmp lies on this machine: a private folder with `privateTmp`, else /tmp.
  std::filesystem::path hostTmp() const { return options_.privateTmp ? dir() / "tmp" : "/tmp"; }
  /// The folder the test account's runs work in on this host, as seen from this machine.
  std::filesystem::path remoteDir() const { return testAccountRemoteDir(hostTmp()); }

 private:
  SshdPeer() = default;
  Status launch(const std::filesystem::path& hostKey);
  void stop();

  TempDir tmp_;
  SshdOptions options_;
  std::string user_, password_;
  std::filesystem::path hostKey_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tess::test
