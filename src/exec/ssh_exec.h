#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"
#include "exec/executor.h"

namespace tess {

class SshClient;
class Store;
struct SshTrust;

/// How long `execSSH` and the host test give the SSH set-up.
inline constexpr std::chrono::seconds kSshExecConnectTimeout{15};

/// The remembered host keys of the store's data directory.
SshTrust sshTrustOf(const Store& store);

/// Writes `content` to `remotePath` through one command session fed on its standard input; a
/// start or write failure, or a non-zero exit status, is an error.
Status upload(SshClient& client, std::string_view content, const std::string& remotePath, bool windows);

/// Runs `command` in a session of its own; on failure the error reads "<cause>: <output>"
/// with both output streams together, surrounding white space removed.
Status sshRun(SshClient& client, const std::string& command);

/// Runs a script for Linux hosts and Windows hosts whose transport is not WinRM: connects,
/// makes the remote folder, uploads the script and its companions, runs it under its
/// interpreter and streams both output streams into the run. The connection is registered
/// with the run, so cancelling closes it at once. See Executor for the contract.
ExecResult execSSH(const ExecCall& call);

}  // namespace tess
