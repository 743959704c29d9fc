// Private keys and passphrases of hosts: protected at rest and kept like passwords, and the
// jump host checks of a save.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/json.h"
#include "store/store.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "support/test_tree.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::StoreFixture;

const SeedLibrary& tinySeed() {
  static test::TestTree tree(
      std::map<std::string, std::string>{{"catalog.json", R"({"scripts":null,"docs":null})"}});
  static SeedLibrary lib(tree.tree());
  return lib;
}

constexpr char kKey[] = "-----BEGIN OPENSSH PRIVATE KEY-----\nkey-body-secret\n-----END OPENSSH PRIVATE KEY-----\n";

Host host(const std::string& id, const std::string& authMethod = "", const std::string& key = "",
          const std::string& passphrase = "") {
  Host h;
  h.id = id;
  h.name = id;
  h.addr = "127.0.0.1";
  h.user = "root";
  h.os = "linux";
  h.authMethod = authMethod;
  h.privateKey = key;
  h.passphrase = passphrase;
  return h;
}

TEST(HostKeys, KeyAndPassphraseAreProtectedMaskedAndKeptWhenTheMaskComesBack) {
  StoreFixture fx;
  auto s = fx.mustOpen(&tinySeed());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->UpsertHost(host("k", "key", kKey, "phrase-secret")));
  std::string file = readText(fx.dataDir() / "hosts.json");
  EXPECT_EQ(file.find("key-body-secret"), std::string::npos) << file;
  EXPECT_EQ(file.find("phrase-secret"), std::string::npos) << file;
  EXPECT_NE(file.find("\"privateKey\": \"enc:v1:"), std::string::npos) << file;
  EXPECT_NE(file.find("\"passphrase\": \"enc:v1:"), std::string::npos) << file;

  // The listing shows masks only.
  Host listed = s->Hosts().at(0);
  EXPECT_EQ(listed.privateKey, kPasswordMask);
  EXPECT_EQ(listed.passphrase, kPasswordMask);
  std::string answer = toJson(listed).dump();
  EXPECT_EQ(answer.find("secret"), std::string::npos) << answer;

  // Saved back as listed (masks, or nothing): the stored values stay.
  for (const std::string& sent : {std::string(kPasswordMask), std::string()}) {
    Host back = listed;
    back.privateKey = sent;
    back.passphrase = sent;
    back.name = "renamed";
    ASSERT_TRUE(s->UpsertHost(back));
    EXPECT_EQ(s->Host("k")->privateKey, kKey);
    EXPECT_EQ(s->Host("k")->passphrase, "phrase-secret");
  }
  // Each is replaced alone: a new passphrase keeps the key, a new key keeps the passphrase.
  Host phrase = listed;
  phrase.passphrase = "phrase-two";
  ASSERT_TRUE(s->UpsertHost(phrase));
  EXPECT_EQ(s->Host("k")->privateKey, kKey);
  EXPECT_EQ(s->Host("k")->passphrase, "phrase-two");
  const std::string otherKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nother\n-----END OPENSSH PRIVATE KEY-----\n";
  Host newKey = listed;
  newKey.privateKey = otherKey;
  newKey.passphrase = "";
  ASSERT_TRUE(s->UpsertHost(newKey));
  EXPECT_EQ(s->Host("k")->privateKey, otherKey);
  EXPECT_EQ(s->Host("k")->passphrase, "phrase-two");
  // Switching to the agent drops the key from the record and the file.
  Host agent = listed;
  agent.authMethod = "agent";
  ASSERT_TRUE(s->UpsertHost(agent));
  EXPECT_EQ(s->Host("k")->privateKey, "");
  EXPECT_EQ(readText(fx.dataDir() / "hosts.json").find("privateKey"), std::string::npos);

  // A package carries neither.
  ASSERT_TRUE(s->UpsertHost(host("k2", "key", kKey, "phrase-secret")));
  WorkspaceSnapshot snap = s->ExportSnapshot();
  for (const Host& h : snap.hosts) {
    EXPECT_TRUE(h.privateKey.empty() && h.passphrase.empty()) << h.id;
    EXPECT_TRUE(h.sealedPrivateKey.empty() && h.sealedPassphrase.empty()) << h.id;
  }
}

TEST(HostKeys, AnOldHostsFileLoadsUnchangedAndAKeyThatCannotBeReadStaysOnDisk) {
  StoreFixture fx;
  {
    auto s = fx.mustOpen(&tinySeed());
    ASSERT_TRUE(s);
    Host plain = host("pw");
    plain.password = "pw-secret";
    ASSERT_TRUE(s->UpsertHost(plain));
    ASSERT_TRUE(s->UpsertHost(host("k", "key", kKey, "phrase-secret")));
  }
  // A host saved before the new fields writes none of them.
  Json hosts = *parseJson(readText(fx.dataDir() / "hosts.json"));
  for (const char* field : {"authMethod", "privateKey", "passphrase", "jumpHostId", "keyUnreadable"})
    EXPECT_FALSE(hosts.at(0).contains(field)) << field;
  const std::string storedKey = hosts.at(1)["privateKey"], storedPhrase = hosts.at(1)["passphrase"];

  test::TempDir elsewhere;
  {
    StoreOptions opts;
    opts.protector = newDataProtector(elsewhere / "nokey" / "key");
    opts.seed = &tinySeed();
    auto s = newStore(fx.dataDir(), opts);
    ASSERT_TRUE(s) << s.error().message;
    std::optional<Host> k = (*s)->Host("k");
    ASSERT_TRUE(k);
    EXPECT_TRUE(k->keyUnreadable);
    EXPECT_EQ(k->privateKey, "");
    EXPECT_EQ(toJson((*s)->Hosts().at(1))["keyUnreadable"], true);
    EXPECT_NE((*s)->UnreadableKeyMessage("主机 k").find((elsewhere / "nokey" / "key").string()), std::string::npos);
    // Rewrites, and a save with the masks, keep both values byte for byte.
    ASSERT_TRUE((*s)->SetHostProbe("k", "online", "Linux"));
    Host back = (*s)->Hosts().at(1);
    back.name = "renamed";
    ASSERT_TRUE((*s)->UpsertHost(back));
    EXPECT_TRUE((*s)->Host("k")->keyUnreadable);
  }
  Json after = *parseJson(readText(fx.dataDir() / "hosts.json"));
  EXPECT_EQ(after.at(1)["privateKey"], storedKey);
  EXPECT_EQ(after.at(1)["passphrase"], storedPhrase);
  EXPECT_FALSE(after.at(1).contains("keyUnreadable"));
  auto s = fx.mustOpen(&tinySeed());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host("k")->privateKey, kKey);
  EXPECT_EQ(s->Host("k")->passphrase, "phrase-secret");
  EXPECT_EQ(s->Host("k")->name, "renamed");
}

TEST(HostKeys, AJumpHostMustExistAndMakeNeitherAChainNorALoop) {
  StoreFixture fx;
  auto s = fx.mustOpen(&tinySeed());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->UpsertHost(host("a")));
  Host b = host("b");
  b.jumpHostId = "a";
  ASSERT_TRUE(s->UpsertHost(b));
  Host win = host("w");
  win.os = "windows";
  ASSERT_TRUE(s->UpsertHost(win));  // WinRM by default

  struct Case {
    const char* id;
    const char* jump;
    const char* says;
  };
  for (const Case& c : {Case{"a", "b", "跳板机形成循环"}, Case{"c", "b", "只支持一级跳板"},
                        Case{"a", "a", "不能是主机自己"}, Case{"c", "nope", "跳板机不存在"},
                        Case{"c", "w", "须通过 SSH 连接"}}) {
    SCOPED_TRACE(std::string(c.id) + " via " + c.jump);
    Host h = s->Host(c.id).value_or(host(c.id));
    h.jumpHostId = c.jump;
    Status st = s->UpsertHost(h);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, EINVAL);
    EXPECT_NE(st.error().message.find(c.says), std::string::npos) << st.error().message;
  }
  // The refused saves changed nothing.
  EXPECT_EQ(s->Host("a")->jumpHostId, "");
  EXPECT_FALSE(s->Host("c"));
  // A host others jump through may not get a jump host of its own.
  ASSERT_TRUE(s->UpsertHost(host("d")));
  Host a = *s->Host("a");
  a.jumpHostId = "d";
  Status st = s->UpsertHost(a);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("本主机是 b 的跳板机"), std::string::npos) << st.error().message;
}

}  // namespace
}  // namespace tess
