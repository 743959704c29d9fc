#pragma once

// Host records become the plain connection settings of the protocol clients here, so that the
// clients know nothing of the store.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "net/ssh_client.h"
#include "net/winrm/client.h"
#include "store/records.h"

namespace tess {

class Store;

/// Finds a host record by id (a copy with its secrets), or nothing.
using HostLookup = std::function<std::optional<Host>(const std::string& id)>;

/// The WinRM settings of a host record (its addr, port, https, user, password), requests
/// bounded by `timeout`, certificates not vouched for by the system pinned in `pinFile`.
WinrmConfig winrmConfigOf(const Host& host, std::chrono::milliseconds timeout,
                          const std::filesystem::path& pinFile);

/// The SSH settings of a host record: address, account, login method and its secrets, and the
/// jump host that `lookup` finds for `jumpHostId` (one level: the jump host's own jump host is
/// not followed). Errors: a port out of range, an unknown login method, a jump host that is
/// missing, or a secret of either host that this user's key can't unprotect (`unreadable`
/// words it).
Result<SshEndpoint> sshEndpointOf(const Host& host, const HostLookup& lookup,
                                  const std::function<std::string(const Host&)>& unreadable = {});

/// The same with the jump host looked up in `store` and its messages for unreadable secrets.
Result<SshEndpoint> sshEndpointOf(const Store& store, const Host& host);

/// Why the host's own login can't work with what the store could read ("" when it can): its
/// password or key is sealed with a key this user lacks. The message is the store's.
std::string hostSecretsUnreadable(const Store& store, const Host& host);

/// The login method's name as the page shows it: "密码", "私钥" or "SSH 代理".
std::string authMethodLabel(const std::string& authMethod);

}  // namespace tess
