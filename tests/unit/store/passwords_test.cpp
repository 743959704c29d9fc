// Host and cloud passwords: protected in the record files, plain in memory.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/log.h"
#include "store/store.h"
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

// Collects log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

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

  LogCapture logs;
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

}  // namespace
}  // namespace tess
