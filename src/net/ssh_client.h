#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/ssh_known_hosts.h"

namespace tess {

class SshSession;
class SshTunnel;

/// How a connection proves who it logs in as.
enum class SshAuth {
  Password,  // the password, then keyboard-interactive answered with it
  Key,       // the private key, then the password as above when one is given
  Agent,     // the keys of an SSH agent, then the password as above when one is given
};

/// Where and as whom to log in.
struct SshEndpoint {
  std::string addr;
  int port = 22;  // 0 dials 22
  std::string user;
  std::string password;
  SshAuth auth = SshAuth::Password;
  /// The private key in OpenSSH (or PEM) text form, for SshAuth::Key; never written anywhere.
  std::string privateKey;
  /// The key's passphrase; empty for a key that is not encrypted.
  std::string passphrase;
  /// The agent's socket for SshAuth::Agent; empty takes SSH_AUTH_SOCK of this process (the OpenSSH
  /// agent's pipe on Windows).
  std::string agentSocket;
  /// The host whose connection carries this one (a direct-tcpip channel); none when null.
  /// Only one level is followed: the jump host's own `jump` must be null.
  std::shared_ptr<const SshEndpoint> jump;
};

/// The address an endpoint is dialled at: its `addr`, ":" and its `port`, 22 when the port is 0.
std::string sshAddress(const SshEndpoint& endpoint);

/// How many times a set-up is tried when the server drops the connection before it identifies
/// itself (a host that allows few logins in progress at once resets the ones beyond).
inline constexpr int kSshConnectAttempts = 4;

/// How a connection is set up, besides where and as whom.
struct SshConnectOptions {
  /// Bounds the whole set-up, every attempt and pause included.
  std::chrono::milliseconds timeout{15000};
  /// Cuts the set-up short once requested (from any thread): it then fails at once with
  /// ECANCELED.
  std::stop_token cancel;
  /// Waits out the back-off before another attempt. Empty: a real wait, ended early by `cancel`.
  std::function<void(std::chrono::milliseconds)> pause;
  /// How often a session's pump() sends a keep-alive while the server stays silent; zero sends
  /// none. Connections that may sit idle for minutes (runs, terminals) set kSshKeepAlive.
  std::chrono::milliseconds keepAlive{0};
  /// Keep-alive periods in a row without a word from the server after which pump() gives up.
  int keepAliveMisses = 3;
};

/// The keep-alive period of run and terminal connections: well below the idle limits of common
/// firewalls and NAT tables.
inline constexpr std::chrono::milliseconds kSshKeepAlive{30'000};

/// Everything a command printed, and how it ended.
struct SshOutput {
  std::string out;       // standard output
  std::string err;       // standard error
  std::string combined;  // both streams in arrival order
  int exitStatus = -1;   // as reported by the server

  /// An error naming the exit status when it is not 0, else success.
  Status exitError() const;
};

/// One authenticated SSH connection (libssh session) with its own socket.
///
/// Threads: libssh calls on one connection never overlap (an internal lock serialises them), and
/// each SshSession is driven by one thread at a time. cancel() is the only call meant for other
/// threads: it shuts the socket down, so every blocked read, write or wait on the connection
/// returns promptly with an error. The last owner's release disconnects and frees it.
class SshClient : public std::enable_shared_from_this<SshClient> {
 public:
  /// Dials (directly, or through a channel of the jump host's connection, which is set up first
  /// with its own host key check), checks the host key (trust on first use) and logs in: with
  /// the private key or the agent when the endpoint names one, then with the password, then with
  /// keyboard-interactive answering every prompt with the password. `timeout` bounds all of it.
  /// A server that drops the connection before identifying itself is tried again, up to
  /// kSshConnectAttempts times in all, after a short random pause.
  static Result<std::shared_ptr<SshClient>> connect(const SshEndpoint& endpoint,
                                                    const SshTrust& trust,
                                                    const SshConnectOptions& options);
  static Result<std::shared_ptr<SshClient>> connect(const SshEndpoint& endpoint,
                                                    const SshTrust& trust,
                                                    std::chrono::milliseconds timeout);
  ~SshClient();
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;

  /// "addr:port" as dialled.
  const std::string& address() const { return address_; }
  /// Which attempt of the set-up succeeded, from 1.
  int attempt() const { return attempt_; }
  /// The login method that got in: "私钥", "SSH 代理", "密码" or "键盘交互".
  const std::string& authUsed() const { return authUsed_; }
  /// Whether the connection runs through a jump host.
  bool jumped() const { return tunnel_ != nullptr; }

  /// Aborts the connection from any thread; harmless when repeated or after the end.
  void cancel();
  /// Whether cancel() was called.
  bool canceled() const { return canceled_.load(); }

  /// Opens a new session (channel) for one command or shell.
  Result<std::unique_ptr<SshSession>> openSession();

  /// Runs `command` in a session of its own, writes `input` to its standard input followed by
  /// end of input, and collects its output. A non-zero exit status is not an error here.
  Result<SshOutput> run(const std::string& command, std::string_view input = {});

 private:
  friend class SshSession;
  friend class SshTunnel;
  SshClient(ssh_session ssh, int fd, int cancelFd, std::string address);
  // One set-up attempt, through `via` when it is set; `dropped` tells whether the server closed
  // the connection before it identified itself, the one failure that another attempt may mend.
  static Result<std::shared_ptr<SshClient>> connectOnce(const SshEndpoint& endpoint,
                                                        const SshTrust& trust,
                                                        const SshConnectOptions& options,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        const std::shared_ptr<SshClient>& via,
                                                        bool& dropped);
  // The connection's last error after a failed libssh call, after "what: " when given.
  Error transportError(const std::string& what);

  ssh_session ssh_;
  int socket_;    // the socket libssh talks over
  int cancelFd_;  // our duplicate of it, open until destruction, for cancel()
  std::string address_;
  int attempt_ = 1;
  std::string authUsed_;
  std::chrono::milliseconds keepAlive_{0};
  int keepAliveMisses_ = 3;
  ssh_counter_struct received_{};  // what libssh read from the server, counted by libssh
  std::unique_ptr<SshTunnel> tunnel_;  // set before the client is shared, never changed after
  std::atomic<bool> canceled_{false};
  std::mutex mu_;  // held around every libssh call on this connection
};


}  // namespace tess
