#include "net/ssh_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "core/stop_wait.h"
#include "net/ssh_auth.h"
#include "net/ssh_dial.h"
#include "net/ssh_session.h"
#include "net/ssh_tunnel.h"
#include "platform/sockets.h"

namespace tess {
namespace {

using Clock = std::chrono::steady_clock;

std::string secondsText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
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
  return Status{};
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
  if (exitStatus == 0) return Status{};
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
  // The relay goes after the session: the disconnect above still travels through it.
  tunnel_.reset();
}

void SshClient::cancel() {
  canceled_.store(true);
  // shutdown() on our duplicate reaches the socket libssh polls, without touching libssh's
  // state; the descriptor itself stays open until destruction, so its number cannot be reused.
  if (cancelFd_ >= 0) shutdownSocket(cancelFd_);
  if (tunnel_) tunnel_->cancel();
}

Error SshClient::transportError(const std::string& what) {
  if (canceled_.load()) return Error("SSH 连接已被中止", ECANCELED);
  std::string cause = ssh_get_error(ssh_);
  if (cause.empty()) cause = "SSH 连接已断开";
  return Error(what.empty() ? cause : what + ": " + cause);
}

Result<std::shared_ptr<SshClient>> SshClient::connect(const SshEndpoint& endpoint,
                                                      const SshTrust& trust,
                                                      std::chrono::milliseconds timeout) {
  SshConnectOptions options;
  options.timeout = timeout;
  return connect(endpoint, trust, options);
}

Result<std::shared_ptr<SshClient>> SshClient::connect(const SshEndpoint& endpoint,
                                                      const SshTrust& trust,
                                                      const SshConnectOptions& options) {
  TESS_TRY(checkEndpoint(endpoint));
  if (endpoint.jump) {
    if (Status st = checkEndpoint(*endpoint.jump); !st) return st.error().wrap("跳板机: ");
    if (endpoint.jump->jump) return Error("跳板机 " + sshAddress(*endpoint.jump) + " 本身不能再经由跳板机连接");
  }
  // A write to a socket that cancel() shut down must come back as an error, not end the
  // process.
  ignoreBrokenPipes();
  const auto deadline = Clock::now() + options.timeout;
  std::shared_ptr<SshClient> via;
  if (endpoint.jump) {
    // The jump host's connection is set up once, with its own host key and login, within the
    // same deadline; every attempt at the target opens a channel of its own over it.
    SshConnectOptions jumpOptions = options;
    jumpOptions.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    jumpOptions.keepAlive = std::chrono::milliseconds::zero();
    auto jumped = connect(*endpoint.jump, trust, jumpOptions);
    if (!jumped) {
      if (jumped.error().code == ECANCELED) return jumped.error();
      return jumped.error().wrap("跳板机 " + sshAddress(*endpoint.jump) + ": ");
    }
    via = std::move(*jumped);
  }
  thread_local std::minstd_rand random{std::random_device{}()};
  for (int attempt = 1;; ++attempt) {
    bool dropped = false;
    auto client = connectOnce(endpoint, trust, options, deadline, via, dropped);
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
                                                          Clock::time_point deadline,
                                                          const std::shared_ptr<SshClient>& via,
                                                          bool& dropped) {
  const std::chrono::milliseconds timeout = options.timeout;
  const int port = endpoint.port == 0 ? 22 : endpoint.port;
  const std::string address = endpoint.addr + ":" + std::to_string(port);

  std::unique_ptr<SshTunnel> tunnel;
  Result<int> fd = -1;
  if (via) {
    // The channel request waits for the jump host's answer without a limit of its own; the
    // watchdog shuts the jump connection down at the deadline or on a cancel.
    SetupDeadline watch(via->cancelFd_, deadline, options.cancel);
    int local = -1;
    auto opened = SshTunnel::open(via, endpoint.addr, port, local);
    watch.stop();
    if (!opened) {
      if (watch.canceled() || options.cancel.stop_requested())
        return Error("SSH 连接已被中止", ECANCELED);
      if (watch.fired() || Clock::now() >= deadline) {
        return Error("连接 " + address + " 超时（" + secondsText(timeout) + "）", ETIMEDOUT);
      }
      return opened.error();
    }
    tunnel = std::move(*opened);
    fd = local;
  } else {
    fd = dialTcp(endpoint.addr, port, deadline, options.cancel);
  }
  if (!fd.ok()) {
    if (fd.error().is(ErrorKind::Canceled)) return Error("SSH 连接已被中止", ECANCELED);
    if (fd.error().is(ErrorKind::Timeout)) {
      return Error("连接 " + address + " 超时（" + secondsText(timeout) + "）", ETIMEDOUT);
    }
    return fd.error().wrap("连接 " + address + " 失败: ");
  }

  // The watchdog and cancel() shut the socket down through a duplicate that stays open until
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

  auto used = sshLogin(s, endpoint, address);
  if (!used) return fail(used.error());
  if (*verdict == HostKeyVerdict::Unknown) {
    Status remembered = rememberHostKey(s, endpoint.addr, port, trust);
    if (!remembered.ok()) return fail(remembered.error());
  }
  watchdog.stop();
  if (watchdog.fired() || watchdog.canceled()) return fail(Error("timed out"));

  // From here on waits have no limit of their own: cancel() ends them.
  long forever = 0;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &forever);
  int one = 1;
  setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  guard.s = nullptr;
  std::shared_ptr<SshClient> client(new SshClient(s, *fd, cancelFd.release(), address));
  client->authUsed_ = std::move(*used);
  client->keepAlive_ = options.keepAlive;
  client->keepAliveMisses_ = std::max(1, options.keepAliveMisses);
  client->tunnel_ = std::move(tunnel);
  ssh_set_counters(s, nullptr, &client->received_);
  return client;
}

Result<std::unique_ptr<SshSession>> SshClient::openSession() {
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

Result<SshOutput> SshClient::run(const std::string& command, std::string_view input) {
  auto session = openSession();
  if (!session.ok()) return session.error();
  TESS_TRY((*session)->exec(command));
  if (!input.empty()) (*session)->postInput(input);
  (*session)->postEof();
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
  auto status = (*session)->pump(handlers);
  if (!status.ok()) return status.error();
  out.exitStatus = *status;
  return out;
}

std::string sshAddress(const SshEndpoint& endpoint) {
  return endpoint.addr + ":" + std::to_string(endpoint.port == 0 ? 22 : endpoint.port);
}

}  // namespace tess
