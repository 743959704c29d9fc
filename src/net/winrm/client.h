#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "core/result.h"
#include "net/winrm/transport.h"
#include "net/winrm/wsman.h"

namespace tess {

/// Connection settings of a WinRM client.
struct WinrmConfig {
  std::string host;
  int port = 0;  // 0: 5986 with https, 5985 without
  bool https = false;
  std::string user;  // "user", "DOMAIN\user" or "user@domain"
  std::string password;
  std::chrono::milliseconds timeout{30'000};  // bound of each request to the service
  std::filesystem::path pinFile;              // remembered HTTPS certificates (data directory)
};

/// What the client reports for one command: the remote exit code (-1 when none arrived) and
/// the first error met (ok when none).
struct WinrmOutcome {
  int exitCode = -1;
  Status status;
};

/// Receives a piece of a command's output as it arrives (bytes as the host wrote them, UTF-8).
using WinrmOutputFn = std::function<void(std::string_view)>;

/// A WinRM (WS-Management) client for one host: NTLM with message encryption over HTTP or
/// HTTPS, one kept-alive connection reused by its commands, one cmd shell per command.
/// Commands of one client run one at a time; the stop token may fire from any thread.
class WinrmClient {
 public:
  explicit WinrmClient(WinrmConfig cfg);
  ~WinrmClient();

  /// Runs `command` in a new remote shell, passing output to `out` and `err` on the calling
  /// thread. Exit code 1 and the error when the shell or the command cannot be created;
  /// otherwise the exit code and any error met while reading the output. A stop request or the
  /// passing of `deadline` terminates the command and answers -1 with the reason.
  WinrmOutcome run(std::stop_token stop, std::optional<winrm::Clock::time_point> deadline,
                   const std::string& command, const WinrmOutputFn& out, const WinrmOutputFn& err);

  const winrm::Endpoint& endpoint() const { return ep_; }
  std::chrono::milliseconds timeout() const { return cfg_.timeout; }

 private:
  void cleanup(winrm::Transport& t, const std::string& shellId, const std::string& commandId,
               std::chrono::milliseconds bound);

  WinrmConfig cfg_;
  winrm::Endpoint ep_;
  winrm::WsmanParams params_;
  // The kept-alive connection, replaced after a cancel; its lock is held for a whole command.
  Guarded<std::unique_ptr<winrm::Transport>> transport_;
};

/// Makes a client for the settings; the host is not contacted until the first command.
Result<std::shared_ptr<WinrmClient>> winrmClientTimeout(const WinrmConfig& cfg);

/// Output text, exit code and error of one command run by `winrmRun`.
struct WinrmRunResult {
  std::string output;
  int exitCode = -1;
  Status status;
};

/// Runs one command with both output streams gathered into one text; stops on `stop` or when
/// `deadline` passes.
WinrmRunResult winrmRun(std::stop_token stop, std::optional<winrm::Clock::time_point> deadline,
                        WinrmClient& client, const std::string& command);

/// Writes `content` to `remotePath` on the host through base64 pieces, one command each (the
/// first creates or empties the file, the rest append). Ends at the first failing piece: a
/// client error, or a non-zero exit code with the command's output.
Status winrmUpload(std::stop_token stop, WinrmClient& client, std::string_view content,
                   const std::string& remotePath);

/// True when the error shows that the WinRM service was never reached: the name did not
/// resolve, the connection was refused or unreachable, or the time ran out.
bool winrmDialErr(const Error& err);

}  // namespace tess
