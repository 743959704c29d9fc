#pragma once

#include <libssh/libssh.h>

#include <string>

#include "core/result.h"

namespace tess {

/// Where the remembered host keys live and which file stands in for the system-wide list.
struct SshTrust {
  /// Our own known-hosts file in the data directory; created on the first remembered key.
  std::string knownHostsFile;
  /// Read but never written; empty so that keys trusted by the system's OpenSSH count for nothing.
  std::string globalKnownHostsFile = "/dev/null";
};

/// The known-hosts file of a data directory: "<dataDir>/ssh_known_hosts".
std::string sshKnownHostsFile(const std::string& dataDir);

/// What the key a server presented means for trust on first use.
enum class HostKeyVerdict {
  Known,    // the same key as remembered for this address and port
  Unknown,  // nothing remembered yet: remember it once the login succeeded
};

/// Checks the key the connected `session` presented against the one remembered for `addr` and
/// `port`. A different key, or one of another type, is an error that names the address, the
/// known-hosts file and the entry to delete to accept the new key.
Result<HostKeyVerdict> checkHostKey(ssh_session session, const std::string& addr, int port,
                                    const SshTrust& trust);

/// Remembers the key of `session` unless another connection remembered one meanwhile; a
/// different key remembered meanwhile is refused as in checkHostKey.
Status rememberHostKey(ssh_session session, const std::string& addr, int port,
                       const SshTrust& trust);

/// The line prefix libssh writes for an address in a known-hosts file ("h" or "[h]:port").
std::string knownHostsEntryName(const std::string& addr, int port);

}  // namespace tess
