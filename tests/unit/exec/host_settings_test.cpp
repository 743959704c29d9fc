// Host records as the connection settings of the SSH and WinRM clients.
#include "exec/host_settings.h"

#include <gtest/gtest.h>

#include <map>

namespace tess {
namespace {

using namespace std::chrono_literals;

Host host(const std::string& id) {
  Host h;
  h.id = id;
  h.name = id;
  h.addr = "10.0.0." + std::to_string(id.size());
  h.port = 2200;
  h.user = "ops";
  h.password = "pw-" + id;
  h.os = "linux";
  return h;
}

TEST(HostSettings, LoginMethodsKeyAndJumpHostBecomeTheEndpoint) {
  std::map<std::string, Host> inventory;
  Host bastion = host("bastion");
  bastion.authMethod = "agent";
  bastion.jumpHostId = "elsewhere";  // one level only: never followed
  inventory["bastion"] = bastion;
  // Resolves jump-host ids against the local inventory, and std::nullopt stands for an unknown id.
  HostLookup lookup = [&](const std::string& id) -> std::optional<Host> {
    auto it = inventory.find(id);
    if (it == inventory.end()) return std::nullopt;
    return it->second;
  };

  struct Case {
    const char* method;
    SshAuth auth;
    bool keyKept;
  };
  // An empty method behaves as password login.
  for (const Case& c :
       {Case{"", SshAuth::Password, false}, Case{"password", SshAuth::Password, false},
        Case{"key", SshAuth::Key, true}, Case{"agent", SshAuth::Agent, false}}) {
    SCOPED_TRACE(c.method);
    Host h = host("db");
    h.authMethod = c.method;
    h.privateKey = "KEY";
    h.passphrase = "PHRASE";
    h.jumpHostId = "bastion";
    auto ep = sshEndpointOf(h, lookup);
    ASSERT_TRUE(ep.ok()) << ep.error().message;
    EXPECT_EQ(ep->auth, c.auth);
    EXPECT_EQ(ep->addr, h.addr);
    EXPECT_EQ(ep->port, 2200);
    EXPECT_EQ(ep->password, "pw-db");
    // A key is handed on only to a key login.
    EXPECT_EQ(ep->privateKey, c.keyKept ? "KEY" : "");
    EXPECT_EQ(ep->passphrase, c.keyKept ? "PHRASE" : "");
    // The jump endpoint is built from the bastion's own record, so it uses agent login and the
    // bastion's address and password regardless of the target's settings.
    ASSERT_TRUE(ep->jump);
    EXPECT_EQ(ep->jump->addr, bastion.addr);
    EXPECT_EQ(ep->jump->auth, SshAuth::Agent);
    EXPECT_EQ(ep->jump->password, "pw-bastion");
    // The bastion names a jump host of its own, yet no second hop appears.
    EXPECT_FALSE(ep->jump->jump);
  }

  // An unresolvable jump id fails the endpoint instead of dialling the target directly.
  Host lost = host("db");
  lost.jumpHostId = "gone";
  auto missing = sshEndpointOf(lost, lookup);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("跳板机不存在"), std::string::npos) << missing.error().message;
  Host odd = host("db");
  odd.authMethod = "telepathy";
  // An unrecognised login method is an error rather than falling back to password.
  EXPECT_FALSE(sshEndpointOf(odd, lookup).ok());
  Host badPort = host("db");
  // 70000 is above the 65535 limit of a TCP port, and the error quotes the value.
  badPort.port = 70000;
  auto port = sshEndpointOf(badPort, lookup);
  ASSERT_FALSE(port.ok());
  EXPECT_NE(port.error().message.find("70000"), std::string::npos);
  // A jump host whose secret can't be read stops the connection before any dial.
  auto sealed = sshEndpointOf(host("db2"), lookup, [](const Host&) { return std::string("sealed"); });
  EXPECT_TRUE(sealed.ok());  // no jump host named: nothing to check
  Host viaSealed = host("db");
  viaSealed.jumpHostId = "bastion";
  auto refused = sshEndpointOf(viaSealed, lookup, [](const Host&) { return std::string("sealed"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "跳板机: sealed");
}

TEST(HostSettings, WinrmSettingsFromTheHostRecord) {
  Host h = host("win");
  h.os = "windows";
  h.https = true;
  h.port = 0;
  WinrmConfig cfg = winrmConfigOf(h, 30s, "pins");
  EXPECT_EQ(cfg.host, h.addr);
  // Port 0 passes through unchanged, so no default port is chosen at this step.
  EXPECT_EQ(cfg.port, 0);
  EXPECT_TRUE(cfg.https);
  EXPECT_EQ(cfg.user, "ops");
  EXPECT_EQ(cfg.password, "pw-win");
  EXPECT_EQ(cfg.timeout, 30s);
  EXPECT_EQ(cfg.pinFile, "pins");
  h.port = 70000;
  // An out-of-range port maps to -1 instead of being truncated, and winrmClientTimeout then
  // rejects the whole config.
  EXPECT_EQ(winrmConfigOf(h, 30s, "pins").port, -1);  // refused by the client
  EXPECT_FALSE(winrmClientTimeout(winrmConfigOf(h, 30s, "pins")).ok());
}

}  // namespace
}  // namespace tess
