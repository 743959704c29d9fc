#include "net/ssh_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "core/stop_wait.h"
#include "net/ssh_dial.h"
#include "net/ssh_session.h"
#include "platform/sockets.h"
#include "store/records.h"

namespace tess {
namespace {

using Clock = std::chrono::steady_clock;

std::string secondsText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// Answers every keyboard-interactive prompt with the password until the server decides.
int keyboardInteractive(ssh_session s, const std::string& password) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  // A PAM conversation asks a few questions at most; a server that keeps asking is refused.
  for (int round = 0; rc == SSH_AUTH_INFO && round < 8; ++round) {
    int prompts = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < prompts; ++i) {
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str()) < 0) {
        return SSH_AUTH_ERROR;
      }
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

Status checkEndpoint(const SshEndpoint& ep) {
  if (ep.addr.empty()) return Error("主机地址为空");
  for (char c : ep.addr) {
    // libssh would read "user@addr" as a user name, and blanks are never part of an address.
    if (c == '@' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      return Error("主机地址 \"" + ep.addr + "\" 无效");
    }
  }
  if (ep.port < 0 || ep.port > 65535) return Error("端口 " + std::to_string(ep.port) + " 无效");
  if (ep.user.empty()) return Error("SSH 用户名为空");
  return Status::Ok();
}

// Closes a descriptor unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    closeSocket(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Closes `fd` if it still is the socket that `ref` duplicates. libssh 0.10 leaves a socket handed
// in with SSH_OPTIONS_FD open on some paths and closes it on others; while our duplicate keeps
// the socket alive, no other descriptor can name the same socket, so a reused number is never
// closed by mistake.
void closeIfSameSocket(int fd, int ref) {
  if (sameSocket(fd, ref)) closeSocket(fd);
}

// Frees a libssh session that did not become a client, with its socket.
struct SessionGuard {
  ssh_session s;
  int fd;
  int ref;
  ~SessionGuard() {
    if (s) {
      ssh_disconnect(s);
      ssh_free(s);
      closeIfSameSocket(fd, ref);
    }
  }
};

}  // namespace

Status SshOutput::exitError() const {
  if (exitStatus == 0) return Status::Ok();
  return Error("远端命令退出码 " + std::to_string(exitStatus));
}

SshClient::SshClient(ssh_session ssh, int fd, int cancelFd, std::string address)
    : ssh_(ssh), socket_(fd), cancelFd_(cancelFd), address_(std::move(address)) {}

SshClient::~SshClient() {
  {
    std::lock_guard lock(mu_);
    ssh_disconnect(ssh_);
    ssh_free(ssh_);
  }
  closeIfSameSocket(socket_, cancelFd_);
  closeSocket(cancelFd_);
}

void SshClient::Cancel() {
  canceled_.store(true);
  // shutdown() on our duplicate reaches the socket libssh polls, without touching libssh's
  // state; the descriptor itself stays open until destruction, so its number cannot be reused.
  if (cancelFd_ >= 0) shutdownSocket(cancelFd_);
}

Error SshClient::transportError(const std::string& what) {
  if (canceled_.load()) return Error("SSH 连接已被中止", ECANCELED);
  std::string cause = ssh_get_error(ssh_);
  if (cause.empty()) cause = "SSH 连接已断开";
  return Error(what.empty() ? cause : what + ": " + cause);
}

Result<std::shared_ptr<SshClient>> SshClient::Connect(const SshEndpoint& endpoint,
                                                      const SshTrust& trust,
                                                      std::chrono::milliseconds timeout) {
  SshConnectOptions options;
  options.timeout = timeout;
  return Connect(endpoint, trust, options);
}

Result<std::shared_ptr<SshClient>> SshClient::Connect(const SshEndpoint& endpoint,
                                                      const SshTrust& trust,
                                                      const SshConnectOptions& options) {
  TESS_TRY(checkEndpoint(endpoint));
  // A write to a socket that Cancel() shut down must come back as an error, not end the
  // process.
  ignoreBrokenPipes();
  const auto deadline = Clock::now() + options.timeout;
  thread_local std::minstd_rand random{std::random_device{}()};
  for (int attempt = 1;; ++attempt) {
    bool dropped = false;
    auto client = connectOnce(endpoint, trust, options, deadline, dropped);
    if (client.ok()) {
      (*client)->attempt_ = attempt;
      return client;
    }
    // Spread the attempts of a batch that was turned away together, so that they do not all
    // knock again at the same moment.
    auto pause = std::chrono::milliseconds(100 * attempt + static_cast<int>(random() % 300));
    if (!dropped || attempt >= kSshConnectAttempts || Clock::now() + pause >= deadline) {
      if (attempt == 1) return client.error();
      Error err = client.error();
      err.message += "（已尝试 " + std::to_string(attempt) + " 次）";
      return err;
    }
    if (options.pause) {
      options.pause(pause);
    } else {
      (void)waitForStop(options.cancel, pause);
    }
    if (options.cancel.stop_requested()) return Error("SSH 连接已被中止", ECANCELED);
  }
}

Result<std::shared_ptr<SshClient>> SshClient::connectOnce(const SshEndpoint& endpoint,
                                                          const SshTrust& trust,
                                                          const SshConnectOptions& options,
                                                          Clock::time_point deadline, bool& dropped) {
  const std::chrono::milliseconds timeout = options.timeout;
  const int port = endpoint.port == 0 ? 22 : endpoint.port;
  const std::string address = endpoint.addr + ":" + std::to_string(port);

  auto fd = dialTcp(endpoint.addr, port, deadline, options.cancel);
  if (!fd.ok()) {
    if (fd.error().is(ErrorKind::Canceled)) return Error("SSH 连接已被中止", ECANCELED);
    if (fd.error().is(ErrorKind::Timeout)) {
      return Error("连接 " + address + " 超时（" + secondsText(timeout) + "）", ETIMEDOUT);
    }
    return fd.error().wrap("连接 " + address + " 失败: ");
  }

  // The watchdog and Cancel() shut the socket down through a duplicate that stays open until
  // they are done: libssh may close its own descriptor on failure, and the number could be
  // reused by another thread meanwhile.
  FdGuard cancelFd{duplicateSocket(*fd)};
  if (cancelFd.fd < 0) {
    int err = lastSocketError();
    closeSocket(*fd);
    return Error("dup socket failed", err);
  }
  SessionGuard guard{ssh_new(), *fd, cancelFd.fd};
  ssh_session s = guard.s;
  if (!s) {
    closeSocket(*fd);
    return Error("ssh_new failed");
  }
  int verbosity = SSH_LOG_NOLOG;
  bool processConfig = false;
  unsigned int uport = static_cast<unsigned>(port);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  long secs = std::max<long>(1, static_cast<long>((left.count() + 999) / 1000));
  socket_t sock = *fd;
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
  ssh_options_set(s, SSH_OPTIONS_HOST, endpoint.addr.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &uport);
  ssh_options_set(s, SSH_OPTIONS_USER, endpoint.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, trust.knownHostsFile.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, trust.globalKnownHostsFile.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  if (ssh_options_set(s, SSH_OPTIONS_FD, &sock) != SSH_OK) {
    return Error(std::string("ssh options: ") + ssh_get_error(s));
  }

  // libssh bounds each wait by the option above; the watchdog bounds the whole set-up.
  SetupDeadline watchdog(cancelFd.fd, deadline, options.cancel);
  auto fail = [&](Error err) -> Error {
    watchdog.stop();
    if (watchdog.canceled() || options.cancel.stop_requested()) {
      return Error("SSH 连接已被中止", ECANCELED);
    }
    // libssh's own wait limit can end the handshake a moment before the watchdog fires;
    // either way the set-up ran out of time.
    if (watchdog.fired() || Clock::now() >= deadline) {
      return Error("SSH 连接 " + address + " 超时（" + secondsText(timeout) + "）", ETIMEDOUT);
    }
    return err;
  };

  if (ssh_connect(s) != SSH_OK) {
    Error err = fail(Error("SSH 握手失败 (" + address + "): " + ssh_get_error(s)));
    // Without a version line the server turned the connection away at the door (too many
    // logins in progress) rather than refusing this client; a moment later it may take it.
    dropped = !err.is(ErrorKind::Timeout) && !err.is(ErrorKind::Canceled) &&
              ssh_get_serverbanner(s) == nullptr;
    return err;
  }
  auto verdict = checkHostKey(s, endpoint.addr, port, trust);
  if (!verdict.ok()) return fail(verdict.error());

  int rc = ssh_userauth_password(s, nullptr, endpoint.password.c_str());
  if (rc != SSH_AUTH_SUCCESS && rc != SSH_AUTH_ERROR) {
    rc = keyboardInteractive(s, endpoint.password);
  }
  if (rc != SSH_AUTH_SUCCESS) {
    std::string why = ssh_get_error(s);
    if (rc == SSH_AUTH_ERROR) return fail(Error("SSH 认证出错 (" + address + "): " + why));
    return fail(Error("用户 " + endpoint.user + " 登录 " + address +
                          " 失败：密码错误，或服务器不允许密码和键盘交互登录 (" + why + ")",
                      EACCES));
  }
  if (*verdict == HostKeyVerdict::kUnknown) {
    Status remembered = rememberHostKey(s, endpoint.addr, port, trust);
    if (!remembered.ok()) return fail(remembered.error());
  }
  watchdog.stop();
  if (watchdog.fired() || watchdog.canceled()) return fail(Error("timed out"));

  // From here on waits have no limit of their own: Cancel() ends them.
  long forever = 0;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &forever);
  int one = 1;
  setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  guard.s = nullptr;
  return std::shared_ptr<SshClient>(new SshClient(s, *fd, cancelFd.release(), address));
}

Result<std::unique_ptr<SshSession>> SshClient::OpenSession() {
  std::lock_guard lock(mu_);
  if (canceled_.load()) return Error("SSH 连接已被中止", ECANCELED);
  ssh_channel ch = ssh_channel_new(ssh_);
  if (!ch) return transportError("");
  if (ssh_channel_open_session(ch) != SSH_OK) {
    Error err = transportError("");
    ssh_channel_free(ch);
    return err;
  }
  return std::unique_ptr<SshSession>(new SshSession(shared_from_this(), ch));
}

Result<SshOutput> SshClient::Run(const std::string& command, std::string_view input) {
  auto session = OpenSession();
  if (!session.ok()) return session.error();
  TESS_TRY((*session)->Exec(command));
  if (!input.empty()) (*session)->PostInput(input);
  (*session)->PostEof();
  SshOutput out;
  SshPumpHandlers handlers;
  handlers.onStdout = [&](std::string_view b) {
    out.out.append(b);
    out.combined.append(b);
  };
  handlers.onStderr = [&](std::string_view b) {
    out.err.append(b);
    out.combined.append(b);
  };
  auto status = (*session)->Pump(handlers);
  if (!status.ok()) return status.error();
  out.exitStatus = *status;
  return out;
}

std::string sshAddress(const Host& host) {
  return host.addr + ":" + std::to_string(host.port == 0 ? 22 : host.port);
}

Result<std::shared_ptr<SshClient>> sshClientTimeout(std::chrono::milliseconds timeout,
                                                    const Host& host, const SshTrust& trust) {
  SshConnectOptions options;
  options.timeout = timeout;
  return sshClientTimeout(options, host, trust);
}

Result<std::shared_ptr<SshClient>> sshClientTimeout(const SshConnectOptions& options,
                                                    const Host& host, const SshTrust& trust) {
  if (host.port < 0 || host.port > 65535) {
    return Error("端口 " + std::to_string(host.port) + " 无效");
  }
  SshEndpoint ep;
  ep.addr = host.addr;
  ep.port = static_cast<int>(host.port);
  ep.user = host.user;
  ep.password = host.password;
  return SshClient::Connect(ep, trust, options);
}

}  // namespace tess
