/*
 * Turns Host records into connection settings: WinRM configs, and SSH endpoints with an optional
 * jump host that is found by id. Before the jump host's endpoint is built, its stored secrets can
 * be checked for readability. Also gives display labels for login methods.
 */
#include "exec/host_settings.h"

#include "store/store.h"

namespace tess {
namespace {

// The login method of a record; an empty one is a password login, as before the field existed.
Result<SshAuth> authOf(const Host& host) {
  // Any other method text is an error naming the host and the method.
  if (host.authMethod.empty() || host.authMethod == "password") return SshAuth::Password;
  if (host.authMethod == "key") return SshAuth::Key;
  if (host.authMethod == "agent") return SshAuth::Agent;
  return Error("主机 " + host.name + " 的认证方式无效: " + host.authMethod);
}

// The settings of one host without its jump host.
Result<SshEndpoint> directEndpoint(const Host& host) {
  // The check runs before the cast to int, so a port outside 0..65535 is never truncated.
  if (host.port < 0 || host.port > 65535) return Error("端口 " + std::to_string(host.port) + " 无效");
  auto auth = authOf(host);
  if (!auth) return auth.error();
  SshEndpoint ep;
  ep.addr = host.addr;
  ep.port = static_cast<int>(host.port);
  ep.user = host.user;
  ep.password = host.password;
  ep.auth = *auth;
  // The password is always copied, but the key and passphrase are copied only for key logins.
  if (ep.auth == SshAuth::Key) {
    ep.privateKey = host.privateKey;
    ep.passphrase = host.passphrase;
  }
  return ep;
}

}  // namespace

WinrmConfig winrmConfigOf(const Host& host, std::chrono::milliseconds timeout,
                          const std::filesystem::path& pinFile) {
  WinrmConfig cfg;
  cfg.host = host.addr;
  cfg.port = static_cast<int>(host.port);
  // An out-of-range port becomes -1 instead of a truncated value.
  if (host.port < 0 || host.port > 65535) cfg.port = -1;
  cfg.https = host.https;
  cfg.user = host.user;
  cfg.password = host.password;
  cfg.timeout = timeout;
  cfg.pinFile = pinFile;
  return cfg;
}

Result<SshEndpoint> sshEndpointOf(const Host& host, const HostLookup& lookup,
                                  const std::function<std::string(const Host&)>& unreadable) {
  auto ep = directEndpoint(host);
  if (!ep) return ep.error();
  // A host that names itself as its jump host connects directly. Only one level is followed,
  // because the jump host's endpoint is built without its own jump host.
  if (host.jumpHostId.empty() || host.jumpHostId == host.id) return ep;
  // With an empty lookup, every jump host counts as missing.
  std::optional<Host> jump = lookup ? lookup(host.jumpHostId) : std::nullopt;
  if (!jump) return Error("主机 " + host.name + " 的跳板机不存在（" + host.jumpHostId + "），请重新选择跳板机");
  // Only the jump host's secrets are checked here; the target host's own secrets are not.
  if (unreadable) {
    if (std::string why = unreadable(*jump); !why.empty()) return Error("跳板机: " + why);
  }
  auto via = directEndpoint(*jump);
  if (!via) return via.error().wrap("跳板机 " + jump->name + ": ");
  ep->jump = std::make_shared<const SshEndpoint>(std::move(*via));
  return ep;
}

std::string hostSecretsUnreadable(const Store& store, const Host& host) {
  // For key logins only the key's readability matters.
  if (host.authMethod == "key") {
    if (host.keyUnreadable) return store.UnreadableKeyMessage("主机 " + host.name);
    return "";
  }
  // An agent login needs no stored secret; the password is then only a fallback.
  if (host.authMethod == "agent") return "";
  // Password logins and any other method depend on the password being readable.
  if (host.passwordUnreadable) return store.UnreadablePasswordMessage("主机 " + host.name);
  return "";
}

Result<SshEndpoint> sshEndpointOf(const Store& store, const Host& host) {
  return sshEndpointOf(
      host, [&store](const std::string& id) { return store.Host(id); },
      [&store](const Host& h) { return hostSecretsUnreadable(store, h); });
}

std::string authMethodLabel(const std::string& authMethod) {
  if (authMethod == "key") return "私钥";
  if (authMethod == "agent") return "SSH 代理";
  // Any method other than "key" or "agent", including an empty one, is labelled as a password
  // login.
  return "密码";
}

}  // namespace tess
