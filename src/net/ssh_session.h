#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/wake_pipe.h"

namespace tess {

class SshClient;

/// A pseudo-terminal to ask for before starting a shell or command.
struct PtyRequest {
  std::string term = "xterm-256color";
  int cols = 80;
  int rows = 24;
};

/// Receivers of a session's output, called on the thread that runs pump().
struct SshPumpHandlers {
  std::function<void(std::string_view)> onStdout;  // also the output of a terminal session
  std::function<void(std::string_view)> onStderr;
  size_t maxChunk = 32 * 1024;  // the largest piece handed to a receiver at once, in bytes
};

/// One channel on an SshClient: a command or a shell, its input, its output and exit status.
///
/// Start it (requestPty, then exec or shell) and run pump() on one thread. Input, end of input
/// and window changes may be posted from any thread; pump() sends them in order, never more than
/// the server's window takes, so a command that stops reading its input cannot stall its output.
class SshSession {
 public:
  ~SshSession();
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  /// Asks for a pseudo-terminal of the given type and size (before exec or shell).
  Status requestPty(const PtyRequest& pty);
  /// Starts `command`, parsed by the remote login shell.
  Status exec(const std::string& command);
  /// Starts the login shell.
  Status shell();

  /// Queues bytes for the standard input; callable from any thread.
  void postInput(std::string_view bytes);
  /// Queues the end of input after what is already queued; callable from any thread.
  void postEof();
  /// Queues a window-change request (ignored unless both sizes are above 0); any thread.
  void postResize(int cols, int rows);
  /// Makes pump() return at once with an ECANCELED error, now or when it is next called,
  /// leaving the channel and the connection open (the owner may still use the connection, for
  /// example to stop what the session started); any thread.
  void interrupt();

  /// Relays output to `handlers` until the remote side ends the channel, then returns the exit
  /// status. An error when the connection broke or was cancelled, or the command ended without
  /// an exit status (killed by a signal).
  Result<int> pump(const SshPumpHandlers& handlers);

 private:
  friend class SshClient;
  SshSession(std::shared_ptr<SshClient> client, ssh_channel channel);

  struct Posted {
    std::string input;  // not yet sent
    bool eof = false;   // send end of input once `input` is empty
    int cols = 0, rows = 0;
    bool resize = false;
  };
  // Keep-alive bookkeeping of one pump().
  struct KeepAliveState {
    std::chrono::steady_clock::time_point next;  // when the next period ends
    uint64_t packets = 0;                          // packets received when the period began
    int missed = 0;                                // periods in a row without an answer
    bool outstanding = false;                      // a keep-alive was sent and not answered
  };
  Status flushPosted();
  // Sends a keep-alive when the server was silent for a whole period; an error once it stayed
  // silent for the client's number of periods in a row after one.
  Status keepAlive(KeepAliveState& state);
  // Whether input is queued and the server's window has room for some of it.
  bool canWriteMore();
  void wake();

  std::shared_ptr<SshClient> client_;
  ssh_channel channel_;
  WakePipe wake_;  // interrupts pump()'s wait
  std::mutex postMu_;
  Posted posted_;
  bool eofSent_ = false;
  std::atomic<bool> interrupted_{false};
};

}  // namespace tess
