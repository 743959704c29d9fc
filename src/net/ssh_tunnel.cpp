#include "net/ssh_tunnel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "core/thread_guard.h"
#include "net/ssh_client.h"
#include "platform/sockets.h"

namespace tess {
namespace {

// What the relay holds from the jump host before it stops reading the channel: the server's
// window then stays closed until the local side has taken its share.
constexpr size_t kRelayBacklog = 1 << 20;
constexpr size_t kRelayPiece = 32 * 1024;
// The longest wait without an event; libssh may hold a whole packet without a socket event.
constexpr int kRelayIdleMs = 100;
// How long the end of a tunnel waits for its relay before shutting the jump connection down.
constexpr auto kRelayStopWait = std::chrono::seconds(2);

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EINTR; }

}  // namespace

SshTunnel::SshTunnel(std::shared_ptr<SshClient> via, ssh_channel channel, int fd)
    : via_(std::move(via)), channel_(channel), fd_(fd) {}

Result<std::unique_ptr<SshTunnel>> SshTunnel::open(std::shared_ptr<SshClient> via,
                                                   const std::string& addr, int port,
                                                   int& localFd) {
  ssh_channel channel;
  {
    std::lock_guard lock(via->mu_);
    channel = ssh_channel_new(via->ssh_);
    if (!channel) return via->transportError("");
    // The originator fields are informational for the server; the loopback address says that
    // the connection starts on the jump host's client side, as OpenSSH's own jump does.
    if (ssh_channel_open_forward(channel, addr.c_str(), port, "127.0.0.1", 0) != SSH_OK) {
      Error err = via->transportError("");
      ssh_channel_free(channel);
      return Error("跳板机 " + via->address() + " 未能转发到 " + addr + ":" + std::to_string(port) +
                   "（跳板机拒绝转发，或目标不可达）: " + err.message);
    }
  }
  int pair[2];
  if (!localSocketPair(pair)) {
    int err = lastSocketError();
    std::lock_guard lock(via->mu_);
    ssh_channel_close(channel);
    ssh_channel_free(channel);
    return Error("socket pair: " + socketErrorText(err), err);
  }
  setSocketBlocking(pair[1], false);
  std::unique_ptr<SshTunnel> tunnel(new SshTunnel(std::move(via), channel, pair[1]));
  tunnel->thread_ = std::thread([t = tunnel.get()] {
    guardThread("ssh jump relay", [t] { t->relay(); });
    std::lock_guard lock(t->doneMu_);
    t->done_ = true;
    t->doneCv_.notify_all();
  });
  localFd = pair[0];
  return tunnel;
}

SshTunnel::~SshTunnel() {
  stopping_.store(true);
  stop_.signal();
  {
    // A relay step that waits on a jump host that stopped answering ends only when the jump
    // connection is shut down; a healthy one stays usable for another attempt.
    std::unique_lock lock(doneMu_);
    if (!doneCv_.wait_for(lock, kRelayStopWait, [this] { return done_; })) via_->cancel();
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(via_->mu_);
    if (!via_->canceled() && ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  }
  closeSocket(fd_);
}

void SshTunnel::cancel() { via_->cancel(); }

void SshTunnel::relay() {
  std::string toLocal;      // read from the channel, not yet taken by the local side
  bool channelEnded = false;  // the jump host sent end of data or closed the channel
  bool localEnded = false;    // the local side shut its writing down
  bool localShut = false;     // end of data passed on to the local side
  std::string buf(kRelayPiece, '\0');
  int jumpFd;
  {
    std::lock_guard lock(via_->mu_);
    jumpFd = ssh_get_fd(via_->ssh_);
  }
  while (!stopping_.load() && !via_->canceled()) {
    bool progress = false;
    size_t window = 0;
    {
      std::lock_guard lock(via_->mu_);
      while (!channelEnded && toLocal.size() < kRelayBacklog) {
        int n = ssh_channel_read_nonblocking(channel_, buf.data(), static_cast<uint32_t>(buf.size()), 0);
        if (n == SSH_ERROR) {
          channelEnded = true;
          break;
        }
        if (n == 0) {
          if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_)) channelEnded = true;
          break;
        }
        toLocal.append(buf.data(), static_cast<size_t>(n));
        progress = true;
      }
      if (!localEnded && ssh_channel_is_open(channel_)) window = ssh_channel_window_size(channel_);
    }
    if (!toLocal.empty()) {
      long w = sendSome(fd_, toLocal.data(), toLocal.size());
      if (w > 0) {
        toLocal.erase(0, static_cast<size_t>(w));
        progress = true;
      } else if (!wouldBlock(lastSocketError())) {
        return;  // the local session has gone
      }
    }
    if (channelEnded && toLocal.empty() && !localShut) {
      shutdownSending(fd_);
      localShut = true;
    }
    if (!localEnded && window > 0) {
      long r = recvSome(fd_, buf.data(), std::min(window, buf.size()));
      if (r > 0) {
        std::lock_guard lock(via_->mu_);
        if (ssh_channel_write(channel_, buf.data(), static_cast<uint32_t>(r)) == SSH_ERROR) return;
        progress = true;
      } else if (r == 0) {
        localEnded = true;
        std::lock_guard lock(via_->mu_);
        if (ssh_channel_is_open(channel_)) ssh_channel_send_eof(channel_);
        progress = true;
      } else if (!wouldBlock(lastSocketError())) {
        return;
      }
    }
    if (localEnded && localShut) return;
    if (progress) continue;

    SocketWait w[3];
    w[0].fd = jumpFd;
    w[0].readable = toLocal.size() < kRelayBacklog;
    w[1].fd = fd_;
    w[1].readable = !localEnded && window > 0;
    w[1].writable = !toLocal.empty();
    w[2].fd = stop_.readFd();
    w[2].readable = true;
    pollSockets(w, 3, kRelayIdleMs);
  }
}

}  // namespace tess
