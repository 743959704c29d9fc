#include "net/ssh_session.h"

#include <libssh/server.h>  // ssh_send_keepalive, which clients may send too

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "net/ssh_client.h"
#include "platform/sockets.h"

namespace tess {
namespace {

// The wait between looks at the socket when nothing arrives. Data and posted input wake the wait
// at once; the limit only matters if libssh kept a whole packet buffered without a socket event.
constexpr int kIdleWaitMs = 200;
// Input is written in pieces of at most this size so that output keeps flowing in between.
constexpr size_t kWritePiece = 256 * 1024;

}  // namespace

SshSession::SshSession(std::shared_ptr<SshClient> client, ssh_channel channel)
    : client_(std::move(client)), channel_(channel) {}

SshSession::~SshSession() {
  {
    std::lock_guard lock(client_->mu_);
    if (!client_->canceled() && ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  }
}

Status SshSession::requestPty(const PtyRequest& pty) {
  std::lock_guard lock(client_->mu_);
  if (ssh_channel_request_pty_size(channel_, pty.term.c_str(), pty.cols, pty.rows) != SSH_OK) {
    return client_->transportError("");
  }
  return Status{};
}

Status SshSession::exec(const std::string& command) {
  std::lock_guard lock(client_->mu_);
  if (ssh_channel_request_exec(channel_, command.c_str()) != SSH_OK) {
    return client_->transportError("");
  }
  return Status{};
}

Status SshSession::shell() {
  std::lock_guard lock(client_->mu_);
  if (ssh_channel_request_shell(channel_) != SSH_OK) return client_->transportError("");
  return Status{};
}

void SshSession::wake() {
  wake_.signal();
}

void SshSession::postInput(std::string_view bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard lock(postMu_);
    if (posted_.eof) return;
    posted_.input.append(bytes);
  }
  wake();
}

void SshSession::postEof() {
  {
    std::lock_guard lock(postMu_);
    posted_.eof = true;
  }
  wake();
}

void SshSession::postResize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return;
  {
    std::lock_guard lock(postMu_);
    posted_.cols = cols;
    posted_.rows = rows;
    posted_.resize = true;
  }
  wake();
}

void SshSession::interrupt() {
  interrupted_.store(true);
  wake();
}

Status SshSession::flushPosted() {
  Posted p;
  size_t window;
  {
    std::lock_guard lock(client_->mu_);
    window = ssh_channel_window_size(channel_);
  }
  {
    std::lock_guard lock(postMu_);
    // Take no more input than the server's window accepts, so the write below never waits.
    size_t take = std::min({window, posted_.input.size(), kWritePiece});
    p.input = posted_.input.substr(0, take);
    posted_.input.erase(0, take);
    p.eof = posted_.eof && posted_.input.empty() && !eofSent_;
    p.resize = std::exchange(posted_.resize, false);
    p.cols = posted_.cols;
    p.rows = posted_.rows;
  }
  std::lock_guard lock(client_->mu_);
  if (p.resize) ssh_channel_change_pty_size(channel_, p.cols, p.rows);
  if (!p.input.empty()) {
    int n = ssh_channel_write(channel_, p.input.data(), static_cast<uint32_t>(p.input.size()));
    if (n == SSH_ERROR) {
      if (client_->canceled()) return client_->transportError("");
      // The command may have ended without reading its input: drop the rest and let the
      // output and exit status tell what happened.
      // Later input is refused as after an end of input, which is not sent either.
      std::lock_guard plock(postMu_);
      posted_.input.clear();
      posted_.eof = true;
      eofSent_ = true;
      return Status{};
    }
  }
  if (p.eof) {
    eofSent_ = true;
    ssh_channel_send_eof(channel_);
  }
  return Status{};
}

bool SshSession::canWriteMore() {
  {
    std::lock_guard lock(postMu_);
    if (posted_.input.empty()) return false;
  }
  std::lock_guard lock(client_->mu_);
  return ssh_channel_window_size(channel_) > 0;
}

Status SshSession::keepAlive(KeepAliveState& state) {
  const auto period = client_->keepAlive_;
  if (period <= std::chrono::milliseconds::zero()) return Status{};
  const auto now = std::chrono::steady_clock::now();
  if (now < state.next) return Status{};
  state.next = now + period;
  std::lock_guard lock(client_->mu_);
  const uint64_t packets = client_->received_.in_packets;
  if (packets != state.packets) {
    // The server spoke during the last period: it is there, and the path is not idle.
    state.packets = packets;
    state.missed = 0;
    state.outstanding = false;
    return Status{};
  }
  if (state.outstanding && ++state.missed >= client_->keepAliveMisses_) {
    return Error("连续 " + std::to_string(state.missed) + " 次 SSH 保活（每 " +
                     std::to_string(period.count() / 1000 > 0 ? period.count() / 1000 : 1) +
                     " 秒一次）无应答，连接已中断（网络不通、防火墙断开了空闲连接，或主机已停止响应）",
                 ETIMEDOUT);
  }
  // A global request that asks for an answer, which a server must give even though it does not
  // know the name. libssh keeps one such request open at a time, so while one is unanswered the
  // later periods only count; it sends without waiting here, and the answer arrives like any
  // other packet.
  ssh_set_blocking(client_->ssh_, 0);
  ssh_send_keepalive(client_->ssh_);
  ssh_set_blocking(client_->ssh_, 1);
  state.outstanding = true;
  return Status{};
}

Result<int> SshSession::pump(const SshPumpHandlers& handlers) {
  std::vector<char> buf(std::max<size_t>(handlers.maxChunk, 1));
  int sock;
  KeepAliveState alive;
  {
    std::lock_guard lock(client_->mu_);
    sock = ssh_get_fd(client_->ssh_);
    alive.packets = client_->received_.in_packets;
  }
  alive.next = std::chrono::steady_clock::now() + client_->keepAlive_;
  for (;;) {
    if (client_->canceled()) return client_->transportError("");
    if (interrupted_.load()) return Error("SSH 会话已被中止", ECANCELED);
    TESS_TRY(flushPosted());
    TESS_TRY(keepAlive(alive));

    int got = 0;
    for (int stream : {0, 1}) {
      int n;
      {
        std::lock_guard lock(client_->mu_);
        n = ssh_channel_read_nonblocking(channel_, buf.data(), static_cast<uint32_t>(buf.size()),
                                         stream);
        if (n == SSH_ERROR) {
          if (ssh_channel_is_closed(channel_) && !client_->canceled()) break;
          return client_->transportError("");
        }
      }
      if (n <= 0) continue;
      got += n;
      const auto& receiver = stream == 0 ? handlers.onStdout : handlers.onStderr;
      if (receiver) receiver(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    if (got > 0) continue;

    bool ended;
    {
      std::lock_guard lock(client_->mu_);
      // True only when both stream buffers are empty as well.
      ended = ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_);
    }
    if (ended) break;
    if (canWriteMore()) continue;  // more input and room for it: no reason to wait

    SocketWait w[2];
    w[0].fd = sock;
    w[0].readable = true;
    w[1].fd = wake_.readFd();
    w[1].readable = true;
    int n = pollSockets(w, 2, kIdleWaitMs);
    if (n > 0 && w[1].readable) wake_.drain();
  }

  int status;
  {
    std::lock_guard lock(client_->mu_);
    // The server sends the exit status right around its end of output; this waits for it or for
    // the channel to close.
    status = ssh_channel_get_exit_status(channel_);
  }
  if (client_->canceled()) return client_->transportError("");
  if (status < 0) {
    return Error("远端命令结束时没有报告退出码（可能被信号终止，或连接已断开）");
  }
  return status;
}

}  // namespace tess
