#include "net/winrm/client.h"

#include <cerrno>

#include "core/text.h"
#include "net/winrm/commands.h"
#include "net/winrm/crypto.h"

namespace tess {
namespace {

using winrm::Clock;
using namespace std::chrono_literals;

// The server may hold a Receive this long waiting for output; it must end well before the
// request's own time limit, else a quiet command would look like a dead service.
std::chrono::seconds operationTimeoutFor(std::chrono::milliseconds timeout) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  if (secs <= 2s) return 1s;
  return std::min<std::chrono::seconds>(60s, std::max(secs / 2, secs - 5s));
}

Error canceledError() { return Error("WinRM 命令已取消", ECANCELED); }

// How long tidying up after a cancelled or failed command may take: short enough that a run
// stopped by StopAll (which waits 5 seconds for all runs) ends in time even on a hung host.
constexpr std::chrono::milliseconds kCleanupBound = 2s;

}  // namespace

WinrmClient::WinrmClient(WinrmConfig cfg) : cfg_(std::move(cfg)) {
  ep_.host = cfg_.host;
  ep_.https = cfg_.https;
  ep_.port = cfg_.port != 0 ? cfg_.port : (cfg_.https ? 5986 : 5985);
  params_.url = ep_.url();
  params_.operationTimeout = operationTimeoutFor(cfg_.timeout);
}

WinrmClient::~WinrmClient() = default;

void WinrmClient::cleanup(winrm::Transport& t, const std::string& shellId,
                          const std::string& commandId, std::chrono::milliseconds bound) {
  // Best effort: the shell goes away with the connection's owner at the latest, so failures
  // here are not reported over the command's own outcome.
  auto deadline = Clock::now() + bound;
  if (!commandId.empty())
    (void)t.post(winrm::terminateMessage(params_, shellId, commandId), deadline);
  (void)t.post(winrm::deleteShellMessage(params_, shellId), deadline);
}

WinrmOutcome WinrmClient::run(std::stop_token stop, std::optional<Clock::time_point> deadline,
                              const std::string& command, const WinrmOutputFn& out,
                              const WinrmOutputFn& err) {
  // Held for the whole command: the connection serves one command at a time.
  auto transport = transport_.lock();
  if (!*transport || (*transport)->cancelled()) {
    *transport = std::make_unique<winrm::Transport>(ep_, cfg_.user, cfg_.password, cfg_.pinFile);
  }
  winrm::Transport& t = **transport;
  if (stop.stop_requested()) return {-1, canceledError()};
  std::stop_callback onStop(stop, [&t] { t.cancel(); });
  auto requestDeadline = [&] {
    auto d = Clock::now() + cfg_.timeout;
    return deadline && *deadline < d ? *deadline : d;
  };
  auto deadlineError = [&] { return Error("WinRM 命令超出时限，已终止", ETIMEDOUT); };
  auto failed = [&](const Error& e) -> Error {
    if (t.cancelled()) return canceledError();
    if (deadline && Clock::now() >= *deadline) return deadlineError();
    return e;
  };

  auto created = t.post(winrm::createShellMessage(params_), requestDeadline());
  if (!created) return {1, failed(created.error())};
  auto shellId = winrm::parseShellId(created->soap);
  if (!shellId) return {1, shellId.error()};

  auto started = t.post(winrm::commandMessage(params_, *shellId, command), requestDeadline());
  Result<std::string> commandId =
      started ? winrm::parseCommandId(started->soap) : Result<std::string>(started.error());
  if (!commandId) {
    Error e = failed(commandId.error());
    if (t.cancelled()) {
      winrm::Transport fresh(ep_, cfg_.user, cfg_.password, cfg_.pinFile);
      cleanup(fresh, *shellId, "", std::min(cfg_.timeout, kCleanupBound));
    } else {
      cleanup(t, *shellId, "", std::min(cfg_.timeout, kCleanupBound));
    }
    return {1, e};
  }

  WinrmOutcome outcome;
  for (;;) {
    if (deadline && Clock::now() >= *deadline) {
      outcome.status = deadlineError();
      break;
    }
    auto answer = t.post(winrm::receiveMessage(params_, *shellId, *commandId), requestDeadline());
    if (!answer) {
      outcome.status = failed(answer.error());
      break;
    }
    if (auto fault = winrm::parseFault(answer->soap); fault && fault->timedOut) continue;
    auto chunk = winrm::parseReceive(answer->soap);
    if (!chunk) {
      outcome.status = chunk.error();
      break;
    }
    for (const auto& piece : chunk->pieces) {
      const WinrmOutputFn& sink = piece.stream == winrm::StreamPiece::Stream::Stdout ? out : err;
      if (sink) sink(piece.bytes);
    }
    if (chunk->done) {
      outcome.exitCode = chunk->exitCode;
      break;
    }
  }

  if (t.cancelled()) {
    // The cancelled connection is gone; a short-lived one asks the host to stop the command.
    winrm::Transport fresh(ep_, cfg_.user, cfg_.password, cfg_.pinFile);
    cleanup(fresh, *shellId, *commandId, std::min(cfg_.timeout, kCleanupBound));
    return {-1, canceledError()};
  }
  cleanup(t, *shellId, *commandId,
          outcome.status.ok() ? cfg_.timeout : std::min(cfg_.timeout, kCleanupBound));
  return outcome;
}

Result<std::shared_ptr<WinrmClient>> winrmClientTimeout(const WinrmConfig& cfg) {
  if (cfg.host.empty()) return Error("WinRM 主机地址为空");
  if (cfg.port < 0 || cfg.port > 65535) return Error("WinRM 端口无效: " + std::to_string(cfg.port));
  if (cfg.timeout <= std::chrono::milliseconds::zero()) return Error("WinRM 超时设置无效");
  return std::make_shared<WinrmClient>(cfg);
}

WinrmRunResult winrmRun(std::stop_token stop, std::optional<Clock::time_point> deadline,
                        WinrmClient& client, const std::string& command) {
  WinrmRunResult r;
  auto collect = [&r](std::string_view s) { r.output += s; };
  WinrmOutcome o = client.run(stop, deadline, command, collect, collect);
  r.exitCode = o.exitCode;
  r.status = o.status;
  return r;
}

Status winrmUpload(std::stop_token stop, WinrmClient& client, std::string_view content,
                   const std::string& remotePath) {
  auto pieces = uploadPieces(content);
  for (size_t i = 0; i < pieces.size(); ++i) {
    WinrmRunResult r =
        winrmRun(stop, std::nullopt, client, winrmUploadCommand(pieces[i], remotePath, i == 0));
    if (!r.status) return r.status.error();
    // A piece that PowerShell could not write leaves a partial file behind; running the
    // script anyway would run something other than what the operator chose.
    if (r.exitCode != 0) {
      std::string out(trimSpace(r.output));
      return Error("写入 " + remotePath + " 的命令失败 (exit=" + std::to_string(r.exitCode) + ")" +
                   (out.empty() ? "" : ": " + out));
    }
  }
  // The file is run only if it is exactly what was sent: a piece lost or written twice by the
  // host or on the way would otherwise run some other script.
  std::string want = winrm::toHex(winrm::sha256(content));
  WinrmRunResult check = winrmRun(stop, std::nullopt, client, winrmDigestCommand(remotePath));
  if (!check.status) return check.status.error();
  std::string got;
  for (char c : check.output)
    if (!isAsciiSpace(c)) got += c;
  got = lowerAscii(got);
  if (check.exitCode != 0 || got != want) {
    return Error("目标机上的 " + remotePath + " 与上传内容不一致 (SHA-256 应为 " + want + "，实为 " +
                 (got.empty() ? "空" : got.substr(0, 64)) + ")");
  }
  return Status{};
}

bool winrmDialErr(const Error& err) {
  switch (err.kind) {
    case ErrorKind::Refused:
    case ErrorKind::Timeout:
    case ErrorKind::Unreachable:
      return true;
    default:
      return false;
  }
}

}  // namespace tess
