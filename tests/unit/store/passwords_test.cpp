// Host and cloud passwords: protected in the record files, plain in memory.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/log.h"
#include "store/store.h"
#include "support/log_capture.h"
#include "support/store_fixture.h"
#include "support/test_tree.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::StoreFixture;
using test::writeText;

const SeedLibrary& tinySeed() {
  static test::TestTree tree(
      std::map<std::string, std::string>{{"catalog.json", R"({"scripts":null,"docs":null})"}});
  static SeedLibrary lib(tree.tree());
  return lib;
}

Host host(const std::string& id, const std::string& password) {
  Host h;
  h.id = id;
  h.name = id;
  h.addr = "127.0.0.1";
  h.user = "root";
  h.password = password;
  h.os = "linux";
  return h;
}

TEST(Passwords, FilesHoldTheProtectedFormAndMemoryThePlainText) {
  StoreFixture fx;
  {
    auto s = fx.mustOpen(&tinySeed());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->UpsertHost(host("h1", "hunter2-host")));
    ASSERT_TRUE(s->UpsertHost(host("h2", "")));
    CloudBackup c;
    c.url = "http://127.0.0.1:1/dav";
    c.password = "hunter2-cloud";
    ASSERT_TRUE(s->SetCloud(c));
    EXPECT_EQ(s->Host("h1")->password, "hunter2-host");
  }
  std::string hosts = readText(fx.dataDir() / "hosts.json");
  std::string config = readText(fx.dataDir() / "config.json");
  EXPECT_EQ(hosts.find("hunter2"), std::string::npos) << hosts;
  EXPECT_EQ(config.find("hunter2"), std::string::npos) << config;
  EXPECT_NE(hosts.find("\"password\": \"enc:v1:"), std::string::npos) << hosts;
  EXPECT_NE(config.find("\"password\": \"enc:v1:"), std::string::npos) << config;

  auto s = fx.mustOpen(&tinySeed());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host("h1")->password, "hunter2-host");
  EXPECT_EQ(s->Host("h2")->password, "");
  EXPECT_EQ(s->Config().cloud.password, "hunter2-cloud");
}

TEST(Passwords, PlainValuesLoadAndAreProtectedAtTheNextWrite) {
  StoreFixture fx;
  ASSERT_TRUE(fx.open(&tinySeed()));
  writeText(fx.dataDir() / "hosts.json",
            R"([{"id":"h1","name":"h1","addr":"127.0.0.1","port":22,"user":"root","password":"legacy-host","os":"linux","probeAt":"0001-01-01T00:00:00Z"}])");
  writeText(fx.dataDir() / "config.json",
            R"({"updateSource":"","cloud":{"enabled":false,"url":"","user":"","password":"legacy-cloud","dir":"","keep":10,"lastAt":"0001-01-01T00:00:00Z"}})");
  auto s = fx.mustOpen(&tinySeed());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host("h1")->password, "legacy-host");
  EXPECT_EQ(s->Config().cloud.password, "legacy-cloud");

  ASSERT_TRUE(s->SetHostProbe("h1", "online", "Linux"));
  ASSERT_TRUE(s->SetUpdateSource(""));
  EXPECT_EQ(readText(fx.dataDir() / "hosts.json").find("legacy"), std::string::npos);
  EXPECT_EQ(readText(fx.dataDir() / "config.json").find("legacy"), std::string::npos);
  auto again = fx.mustOpen(&tinySeed());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Host("h1")->password, "legacy-host");
  EXPECT_EQ(again->Config().cloud.password, "legacy-cloud");
}

TEST(Passwords, AValueThatCannotBeUnprotectedLoadsEmptyWithALogLine) {
  StoreFixture fx;
  ASSERT_TRUE(fx.open(&tinySeed()));
  // Protected under another user's key, and a damaged value.
  test::TempDir other;
  std::string foreign = *newDataProtector(other / "key")->protectSecret("theirs");
  writeText(fx.dataDir() / "hosts.json",
            R"([{"id":"h1","addr":"127.0.0.1","user":"u","password":")" + foreign +
                R"(","os":"linux"},{"id":"h2","addr":"127.0.0.1","user":"u","password":"enc:v1:@@","os":"linux"}])");
  writeText(fx.dataDir() / "config.json", R"({"cloud":{"password":")" + foreign + R"("}})");

  test::LogCapture logs;
  auto s = fx.mustOpen(&tinySeed());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host("h1")->password, "");
  EXPECT_EQ(s->Host("h2")->password, "");
  EXPECT_EQ(s->Config().cloud.password, "");
  std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("h1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("h2"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("云备份"), std::string::npos) << lines[2];
  for (const std::string& l : lines) EXPECT_EQ(l.find(foreign), std::string::npos) << l;
}

// Started once without the right key (another user, a copied data folder, a lost key file):
// the stored values must survive every rewrite, so that the right key brings them back.
TEST(Passwords, AnUnreadableValueStaysOnDiskUntilANewPasswordIsSaved) {
  StoreFixture fx;
  {
    auto s = fx.mustOpen(&tinySeed());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->UpsertHost(host("h1", "pw-one")));
    ASSERT_TRUE(s->UpsertHost(host("h2", "pw-two")));
    CloudBackup c;
    c.url = "http://127.0.0.1:1/dav";
    c.password = "pw-cloud";
    ASSERT_TRUE(s->SetCloud(c));
  }
  auto stored = [&] {
    std::map<std::string, std::string> out;
    Json hosts = *parseJson(readText(fx.dataDir() / "hosts.json"));
    for (const Json& h : hosts) out[h["id"]] = h.value("password", "");
    out["cloud"] =
        (*parseJson(readText(fx.dataDir() / "config.json")))["cloud"].value("password", "");
    return out;
  };
  const std::map<std::string, std::string> before = stored();

  test::TempDir elsewhere;
  const fs::path missingKey = elsewhere / "nokey" / "key";
  {
    StoreOptions opts;
    opts.protector = newDataProtector(missingKey);
    opts.seed = &tinySeed();
    auto s = newStore(fx.dataDir(), opts);
    ASSERT_TRUE(s) << s.error().message;
    Store& st = **s;
    std::optional<Host> h1 = st.Host("h1");
    ASSERT_TRUE(h1);
    EXPECT_EQ(h1->password, "");
    EXPECT_TRUE(h1->passwordUnreadable);
    EXPECT_TRUE(st.Config().cloud.passwordUnreadable);
    EXPECT_EQ(toJson(st.Hosts().at(0))["passwordUnreadable"], true);
    EXPECT_NE(st.UnreadablePasswordMessage("主机 h1").find(missingKey.string()), std::string::npos);

    // Rewrites of both record files, a save with the mask, and a new password for h2 only.
    ASSERT_TRUE(st.SetHostProbe("h1", "online", "Linux"));
    ASSERT_TRUE(st.SetUpdateSource("https://127.0.0.1:9/rel"));
    Host masked = *h1;
    masked.password = std::string(kPasswordMask);
    masked.name = "renamed";
    ASSERT_TRUE(st.UpsertHost(masked));
    EXPECT_TRUE(st.Host("h1")->passwordUnreadable);
    CloudBackup c = st.Config().cloud;
    c.password = "";
    c.keep = 3;
    ASSERT_TRUE(st.SetCloud(c));
    ASSERT_TRUE(st.UpsertHost(host("h2", "pw-new")));
    EXPECT_FALSE(st.Host("h2")->passwordUnreadable);
    EXPECT_EQ(st.Host("h2")->password, "pw-new");
    // A package carries no password at all, an unreadable one included.
    WorkspaceSnapshot snap = st.ExportSnapshot();
    for (const Host& h : snap.hosts) EXPECT_TRUE(h.password.empty() && h.sealedPassword.empty());
    EXPECT_TRUE(snap.cfg.cloud.sealedPassword.empty());
  }
  std::map<std::string, std::string> after = stored();
  EXPECT_EQ(after["h1"], before.at("h1")) << "kept byte for byte";
  EXPECT_EQ(after["cloud"], before.at("cloud")) << "kept byte for byte";
  EXPECT_NE(after["h2"], before.at("h2")) << "replaced by the new password";
  std::string hostsFile = readText(fx.dataDir() / "hosts.json");
  EXPECT_EQ(hostsFile.find("passwordUnreadable"), std::string::npos) << hostsFile;

  // With the right key back the kept values read again.
  auto s = fx.mustOpen(&tinySeed());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host("h1")->password, "pw-one");
  EXPECT_EQ(s->Host("h1")->name, "renamed");
  EXPECT_FALSE(s->Host("h1")->passwordUnreadable);
  EXPECT_EQ(s->Config().cloud.password, "pw-cloud");
  EXPECT_EQ(s->Config().cloud.keep, 3);
}

}  // namespace
}  // namespace tess
