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

struct Host;
class SshSession;

/// Where and as whom to log in.
struct SshEndpoint {
  std::string addr;
  int port = 22;  // 0 dials 22
  std::string user;
  std::string password;
};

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
};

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
/// each SshSession is driven by one thread at a time. Cancel() is the only call meant for other
/// threads: it shuts the socket down, so every blocked read, write or wait on the connection
/// returns promptly with an error. The last owner's release disconnects and frees it.
class SshClient : public std::enable_shared_from_this<SshClient> {
 public:
  /// Dials, checks the host key (trust on first use), logs in with the password, then with
  /// keyboard-interactive answering every prompt with the password. `timeout` bounds all of it.
  /// A server that drops the connection before identifying itself is tried again, up to
  /// kSshConnectAttempts times in all, after a short random pause.
  static Result<std::shared_ptr<SshClient>> Connect(const SshEndpoint& endpoint,
                                                    const SshTrust& trust,
                                                    const SshConnectOptions& options);
  static Result<std::shared_ptr<SshClient>> Connect(const SshEndpoint& endpoint,
                                                    const SshTrust& trust,
                                                    std::chrono::milliseconds timeout);
  ~SshClient();
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;

  /// "addr:port" as dialled.
  const std::string& address() const { return address_; }
  /// Which attempt of the set-up succeeded, from 1.
  int attempt() const { return attempt_; }

  /// Aborts the connection from any thread; harmless when repeated or after the end.
  void Cancel();
  /// Whether Cancel() was called.
  bool canceled() const { return canceled_.load(); }

  /// Opens a new session (channel) for one command or shell.
  Result<std::unique_ptr<SshSession>> OpenSession();

  /// Runs `command` in a session of its own, writes `input` to its standard input followed by
  /// end of input, and collects its output. A non-zero exit status is not an error here.
  Result<SshOutput> Run(const std::string& command, std::string_view input = {});

 private:
  friend class SshSession;
  SshClient(ssh_session ssh, int fd, int cancelFd, std::string address);
  // One set-up attempt; `dropped` tells whether the server closed the connection before it
  // identified itself, the one failure that another attempt may mend.
  static Result<std::shared_ptr<SshClient>> connectOnce(const SshEndpoint& endpoint,
                                                        const SshTrust& trust,
                                                        const SshConnectOptions& options,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        bool& dropped);
  // The connection's last error after a failed libssh call, after "what: " when given.
  Error transportError(const std::string& what);

  ssh_session ssh_;
  int socket_;    // the socket libssh talks over
  int cancelFd_;  // our duplicate of it, open until destruction, for Cancel()
  std::string address_;
  int attempt_ = 1;
  std::atomic<bool> canceled_{false};
  std::mutex mu_;  // held around every libssh call on this connection
};

/// The address a host is dialled at: its `addr`, ":" and its `port`, 22 when the port is 0.
std::string sshAddress(const Host& host);

/// Opens an authenticated connection to `host` with its user and password, the set-up bounded by
/// `timeout`. The caller owns the connection; errors carry the cause's own text.
Result<std::shared_ptr<SshClient>> sshClientTimeout(std::chrono::milliseconds timeout,
                                                    const Host& host, const SshTrust& trust);
/// The same with every set-up option: `options.timeout` is the limit.
Result<std::shared_ptr<SshClient>> sshClientTimeout(const SshConnectOptions& options,
                                                    const Host& host, const SshTrust& trust);

}  // namespace tess
