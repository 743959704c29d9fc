// Hosts (hosts.json) and services (services.json).
#include <algorithm>
#include <cerrno>
#include <mutex>

#include "core/ids.h"
#include "store/store.h"

namespace tess {
namespace {

template <typename T>
auto findID(std::vector<T>& list, const std::string& id) {
  return std::find_if(list.begin(), list.end(), [&](const T& v) { return v.id == id; });
}

template <typename T>
auto findID(const std::vector<T>& list, const std::string& id) {
  return std::find_if(list.begin(), list.end(), [&](const T& v) { return v.id == id; });
}

}  // namespace

std::vector<tess::Host> Store::Hosts() const {
  std::shared_lock lock(mu_);
  std::vector<tess::Host> out = hosts_;
  for (tess::Host& h : out) {
    if (!h.password.empty()) h.password = kPasswordMask;
    h.sealedPassword.clear();
    if (!h.privateKey.empty() || !h.sealedPrivateKey.empty()) h.privateKey = kPasswordMask;
    if (!h.passphrase.empty() || !h.sealedPassphrase.empty()) h.passphrase = kPasswordMask;
    h.sealedPrivateKey.clear();
    h.sealedPassphrase.clear();
  }
  return out;
}

std::optional<tess::Host> Store::Host(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = findID(hosts_, id);
  if (it == hosts_.end()) return std::nullopt;
  return *it;
}

Status Store::UpsertHost(tess::Host host) {
  std::unique_lock lock(mu_);
  if (host.transport.empty()) host.transport = host.os == "windows" ? "winrm" : "ssh";
  if (host.port == 0) {
    if (host.transport == "winrm") {
      host.port = host.https ? 5986 : 5985;
    } else {
      host.port = 22;
    }
  }
  // A new password replaces an unreadable one; the flag itself is never taken from a request.
  host.passwordUnreadable = false;
  host.sealedPassword.clear();
  host.keyUnreadable = false;
  host.sealedPrivateKey.clear();
  host.sealedPassphrase.clear();
  if (host.authMethod == "password") host.authMethod.clear();
  const bool keyKept = host.privateKey.empty() || host.privateKey == kPasswordMask;
  if (host.authMethod != "key") {
    // A host that no longer logs in with a key keeps no key lying around.
    host.privateKey.clear();
    host.passphrase.clear();
  } else if (keyKept) {
    host.privateKey.clear();
  }
  // A mask names the stored value; any other text is a new value.
  if (host.passphrase == kPasswordMask) host.passphrase.clear();
  TESS_TRY(checkJumpHost(host));
  auto it = findID(hosts_, host.id);
  if (it != hosts_.end()) {
    // The page sends the mask (or nothing) back when the operator typed no new password.
    if (host.password.empty() || host.password == kPasswordMask) {
      host.password = it->password;
      host.passwordUnreadable = it->passwordUnreadable;
      host.sealedPassword = it->sealedPassword;
    }
    // Likewise for the key and its passphrase, each kept unless a new one is typed (a key that
    // is not encrypted ignores a passphrase, so one kept beside a new key does no harm).
    if (host.authMethod == "key") {
      if (keyKept) {
        host.privateKey = it->privateKey;
        host.sealedPrivateKey = it->sealedPrivateKey;
      }
      if (host.passphrase.empty()) {
        host.passphrase = it->passphrase;
        host.sealedPassphrase = it->sealedPassphrase;
      }
      // Still unreadable while either sealed half stays.
      host.keyUnreadable = !host.sealedPrivateKey.empty() || !host.sealedPassphrase.empty();
    }
    if (host.status.empty()) {
      host.status = it->status;
      host.probeOS = it->probeOS;
      host.probeAt = it->probeAt;
    }
    *it = std::move(host);
  } else {
    hosts_.push_back(std::move(host));
  }
  return saveHosts();
}

// One level of jump host is followed: the jump host must exist, log in over SSH directly, and
// a host that others reach through may not itself go through one. Anything else would be a
// chain or a loop, which is refused here rather than found when connecting.
Status Store::checkJumpHost(const tess::Host& host) const {
  if (host.jumpHostId.empty()) return Status{};
  if (host.jumpHostId == host.id) return Error("跳板机不能是主机自己", EINVAL);
  auto jump = findID(hosts_, host.jumpHostId);
  if (jump == hosts_.end()) return Error("跳板机不存在: " + host.jumpHostId, EINVAL);
  if (jump->transport == "winrm") return Error("跳板机须通过 SSH 连接", EINVAL);
  if (!jump->jumpHostId.empty()) {
    if (jump->jumpHostId == host.id)
      return Error("跳板机形成循环：" + jump->name + " 经由本主机连接", EINVAL);
    return Error("跳板机 " + jump->name + " 本身经由跳板机连接，只支持一级跳板", EINVAL);
  }
  for (const tess::Host& other : hosts_) {
    if (other.id != host.id && other.jumpHostId == host.id)
      return Error("本主机是 " + other.name + " 的跳板机，不能再经由跳板机连接", EINVAL);
  }
  return Status{};
}

Status Store::SetHostProbe(const std::string& id, const std::string& status,
                           const std::string& probeOS) {
  std::unique_lock lock(mu_);
  auto it = findID(hosts_, id);
  if (it == hosts_.end()) return Error("host not found");
  it->status = status;
  it->probeOS = probeOS;
  it->probeAt = Time::now();
  return saveHosts();
}

Status Store::DeleteHost(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = findID(hosts_, id);
  if (it == hosts_.end()) return Error("host not found");
  hosts_.erase(it);
  return saveHosts();
}

std::vector<tess::Service> Store::Services() const {
  std::shared_lock lock(mu_);
  return services_;
}

std::optional<tess::Service> Store::Service(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = findID(services_, id);
  if (it == services_.end()) return std::nullopt;
  return *it;
}

Status Store::UpsertService(tess::Service& svc) {
  std::unique_lock lock(mu_);
  if (svc.id.empty()) svc.id = newID("svc");
  auto it = findID(services_, svc.id);
  if (it != services_.end()) {
    *it = svc;
  } else {
    services_.push_back(svc);
  }
  return saveServices();
}

Status Store::DeleteService(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = findID(services_, id);
  if (it == services_.end()) return Error("service not found");
  services_.erase(it);
  for (tess::Script& s : cat_.scripts) std::erase(s.services, id);
  // The catalog goes first, so that when it can't be written services.json still holds the
  // service that the scripts on disk link.
  TESS_TRY(saveCatalog());
  return saveServices();
}

}  // namespace tess
