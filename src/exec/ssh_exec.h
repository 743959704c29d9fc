#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "exec/executor.h"
#include "net/ssh_client.h"

namespace tess {

class SshClient;
class Store;
struct SshTrust;

/// How long `execSSH` and the host test give the SSH set-up.
inline constexpr std::chrono::seconds kSshExecConnectTimeout{15};

/// The remembered host keys of the store's data directory.
SshTrust sshTrustOf(const Store& store);

/// Writes `content` to `remotePath` through one command session fed on its standard input; a
/// start or write failure, or a non-zero exit status, is an error (on Linux hosts the one of a
/// working folder that fails the safety check says so).
Status upload(SshClient& client, std::string_view content, const std::string& remotePath, bool windows);

/// Runs `command` in a session of its own; on failure the error reads "<cause>: <output>"
/// with both output streams together, surrounding white space removed.
Status sshRun(SshClient& client, const std::string& command);

/// What an SSH executor is built with besides the call; the defaults are the production ones.
struct SshExecOptions {
  /// Waits out the back-off between set-up attempts (SshConnectOptions::pause); empty: a real
  /// wait that the run's cancel ends.
  std::function<void(std::chrono::milliseconds)> connectPause;
  /// The keep-alive period of the run's connection (SshConnectOptions::keepAlive).
  std::chrono::milliseconds keepAlive = kSshKeepAlive;
};

/// Runs a script for Linux hosts and Windows hosts whose transport is not WinRM: connects,
/// makes the remote folder, uploads the script and its companions, runs it under its
/// interpreter with no input (end of input is sent at once) and streams both output streams
/// into the run. A cancel cuts the set-up short; later it closes the connection at once, except
/// while a Linux script runs: then the script's process group on the host is ended first over a
/// second session (SIGTERM, SIGKILL after a short grace), and the connection closed after that.
/// See Executor for the contract.
ExecResult execSSH(const ExecCall& call);

/// An SSH executor built with `options`.
Executor sshExecutor(SshExecOptions options);

}  // namespace tess
