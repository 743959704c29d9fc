// Hosts, services and the run history.
#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "platform/file_io.h"
#include "store/store.h"
#include "support/store_fixture.h"
#include "support/test_tree.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::StoreFixture;
using test::writeText;

const SeedLibrary& emptySeed() {
  static test::TestTree tree(
      std::map<std::string, std::string>{{"catalog.json", R"({"scripts":null,"docs":null})"}});
  static SeedLibrary lib(tree.tree());
  return lib;
}

tess::Host host(const std::string& id, const std::string& os, const std::string& password = "") {
  tess::Host h;
  h.id = id;
  h.name = id;
  h.addr = "127.0.0.1";
  h.user = "admin";
  h.os = os;
  h.password = password;
  return h;
}

std::shared_ptr<tess::Run> newRun(const std::string& id) {
  auto r = std::make_shared<tess::Run>();
  r->id = id;
  r->scriptId = "s";
  r->status = "running";
  r->exitCode = -1;
  r->startedAt = Time::now();
  return r;
}

class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = fx_.mustOpen(&emptySeed());
    ASSERT_TRUE(store_);
  }
  fs::path data(const std::string& rel) const { return fx_.dataDir() / rel; }

  StoreFixture fx_;
  std::unique_ptr<Store> store_;
};

TEST_F(InventoryTest, ListsMaskPasswordsAndTheMaskNeverReplacesOne) {
  ASSERT_TRUE(store_->UpsertHost(host("h1", "linux", "pw1")));
  ASSERT_TRUE(store_->UpsertHost(host("h2", "linux")));
  EXPECT_EQ(store_->Hosts()[0].password, "******");
  EXPECT_EQ(store_->Hosts()[1].password, "");
  EXPECT_EQ(store_->Host("h1")->password, "pw1");

  for (const char* sent : {"******", ""}) {
    ASSERT_TRUE(store_->UpsertHost(host("h1", "linux", sent)));
    EXPECT_EQ(store_->Host("h1")->password, "pw1") << "sent '" << sent << "'";
  }
  ASSERT_TRUE(store_->UpsertHost(host("h1", "linux", "pw2")));
  EXPECT_EQ(store_->Host("h1")->password, "pw2");
  EXPECT_EQ(store_->Hosts()[0].id, "h1");  // still in its place
  EXPECT_FALSE(store_->Host("nope"));
}

TEST_F(InventoryTest, TransportAndPortDefaults) {
  struct Case {
    const char* os;
    const char* transport;
    bool https;
    int64_t port;
    const char* wantTransport;
    int64_t wantPort;
  };
  const Case cases[] = {
      {"windows", "", false, 0, "winrm", 5985}, {"windows", "", true, 0, "winrm", 5986},
      {"linux", "", false, 0, "ssh", 22},       {"linux", "", true, 0, "ssh", 22},
      {"windows", "ssh", false, 0, "ssh", 22},  {"windows", "winrm", false, 15985, "winrm", 15985},
  };
  int n = 0;
  for (const Case& c : cases) {
    tess::Host h = host("h" + std::to_string(n++), c.os);
    h.transport = c.transport;
    h.https = c.https;
    h.port = c.port;
    ASSERT_TRUE(store_->UpsertHost(h));
    auto got = store_->Host(h.id);
    EXPECT_EQ(got->transport, c.wantTransport) << h.id;
    EXPECT_EQ(got->port, c.wantPort) << h.id;
  }
}

TEST_F(InventoryTest, ProbeFieldsSurviveASaveWithoutStatus) {
  ASSERT_TRUE(store_->UpsertHost(host("h1", "linux")));
  ASSERT_TRUE(store_->SetHostProbe("h1", "online", "Debian 12"));
  tess::Host probed = *store_->Host("h1");
  EXPECT_FALSE(probed.probeAt.isZero());

  tess::Host edit = host("h1", "linux");
  edit.name = "renamed";
  ASSERT_TRUE(store_->UpsertHost(edit));
  EXPECT_EQ(store_->Host("h1")->status, "online");
  EXPECT_EQ(store_->Host("h1")->probeOS, "Debian 12");
  EXPECT_EQ(store_->Host("h1")->probeAt, probed.probeAt);

  edit.status = "probing";
  ASSERT_TRUE(store_->UpsertHost(edit));
  EXPECT_EQ(store_->Host("h1")->status, "probing");
  EXPECT_EQ(store_->Host("h1")->probeOS, "");

  EXPECT_EQ(store_->SetHostProbe("nope", "online", "").error().message, "host not found");
  EXPECT_EQ(store_->DeleteHost("nope").error().message, "host not found");
  ASSERT_TRUE(store_->DeleteHost("h1"));
  EXPECT_TRUE(store_->Hosts().empty());
  EXPECT_EQ(readText(data("hosts.json")), "null");
}

TEST_F(InventoryTest, ServicesGetIdsAndLeaveScriptsWhenDeleted) {
  tess::Service a;
  a.name = "web";
  a.protocol = "http";
  a.host = "127.0.0.1";
  ASSERT_TRUE(store_->UpsertService(a));
  EXPECT_TRUE(a.id.starts_with("svc-")) << a.id;
  tess::Service b = a;
  b.id = "";
  b.name = "db";
  ASSERT_TRUE(store_->UpsertService(b));
  EXPECT_NE(a.id, b.id);

  a.port = 8080;
  ASSERT_TRUE(store_->UpsertService(a));
  ASSERT_EQ(store_->Services().size(), 2u);
  EXPECT_EQ(store_->Services()[0].port, 8080);

  for (const char* id : {"s1", "s2", "s3"}) {
    tess::Script s;
    s.id = id;
    s.file = std::string(id) + ".sh";
    s.os = "linux";
    s.services = {b.id, a.id};
    if (std::string(id) == "s3") s.services = {b.id};
    ASSERT_TRUE(store_->UpsertScript("", s));
  }
  ASSERT_TRUE(store_->DeleteService(a.id));
  EXPECT_EQ(store_->Script("s1")->services, std::vector<std::string>{b.id});
  EXPECT_EQ(store_->Script("s2")->services, std::vector<std::string>{b.id});
  EXPECT_EQ(store_->Script("s3")->services, std::vector<std::string>{b.id});
  EXPECT_EQ(readText(data("catalog.json")).find(a.id), std::string::npos);
  EXPECT_EQ(readText(data("services.json")).find(a.id), std::string::npos);
  EXPECT_FALSE(store_->Service(a.id));
  EXPECT_EQ(store_->DeleteService(a.id).error().message, "service not found");
}

TEST_F(InventoryTest, AFailedCatalogWriteKeepsServicesJson) {
  tess::Service a;
  a.id = "svc-1";
  a.name = "web";
  ASSERT_TRUE(store_->UpsertService(a));
  // A folder in the way of the next temporary file (uniqueTempPath counts up by one).
  std::string next = uniqueTempPath(data("catalog.json")).string();
  size_t dash = next.rfind('-');
  fs::create_directories(next.substr(0, dash + 1) +
                         std::to_string(std::stoul(next.substr(dash + 1)) + 1) + "/x");
  ASSERT_FALSE(store_->DeleteService("svc-1"));
  EXPECT_NE(readText(data("services.json")).find("svc-1"), std::string::npos);
}

TEST_F(InventoryTest, HistoryKeeps200RunsAndDeletesTheLogsOfDroppedOnes) {
  for (int i = 0; i < 200; ++i) {
    std::string id = "run-" + std::to_string(1000 + i);
    writeText(data("runs/" + id + ".log"), "log " + id);
    store_->AddRun(newRun(id));
  }
  ASSERT_EQ(store_->Runs().size(), 200u);
  EXPECT_TRUE(fs::exists(data("runs/run-1000.log")));
  store_->AddRun(newRun("run-2000"));
  std::vector<tess::Run> runs = store_->Runs();
  ASSERT_EQ(runs.size(), 200u);
  EXPECT_EQ(runs.front().id, "run-2000");
  EXPECT_EQ(runs.back().id, "run-1001");
  EXPECT_FALSE(fs::exists(data("runs/run-1000.log")));
  EXPECT_TRUE(fs::exists(data("runs/run-1001.log")));
  std::vector<tess::Run> onDisk;
  ASSERT_TRUE(fromJsonList(*parseJson(readText(data("runs.json"))), onDisk));
  EXPECT_EQ(onDisk.size(), 200u);
  EXPECT_EQ(onDisk.front().id, "run-2000");
}

TEST_F(InventoryTest, DroppingARunWithAHostileIdDeletesNothingOutside) {
  writeText(data("victim.log"), "keep");
  writeText(data("runs.json"), R"([{"id":"../victim","status":"success"}])");
  auto s = fx_.mustOpen(&emptySeed());
  ASSERT_TRUE(s);
  for (int i = 0; i < 200; ++i) s->AddRun(newRun("run-" + std::to_string(i)));
  EXPECT_EQ(s->Runs().size(), 200u);
  EXPECT_EQ(readText(data("victim.log")), "keep");
}

TEST_F(InventoryTest, EndFieldsChangeTogetherAndReachTheFileOnFinish) {
  auto r = newRun("run-1");
  store_->AddRun(r);
  EXPECT_EQ(store_->RunSnapshot(r).status, "running");
  store_->EndRun(r, "success", 0);
  tess::Run got = *store_->Run("run-1");
  EXPECT_EQ(got.status, "success");
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_FALSE(got.endedAt.isZero());
  EXPECT_NE(readText(data("runs.json")).find("\"running\""), std::string::npos);
  store_->FinishRun(r);
  EXPECT_EQ(readText(data("runs.json")).find("\"running\""), std::string::npos);
  EXPECT_FALSE(store_->Run("nope"));
}

// Readers see whole records while writers change them from other threads.
TEST_F(InventoryTest, ConcurrentWritersAndReadersSeeConsistentRecords) {
  constexpr int kPerThread = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = newRun("run-" + std::to_string(t) + "-" + std::to_string(i));
        store_->AddRun(r);
        store_->EndRun(r, "success", 0);
        store_->FinishRun(r);
        (void)store_->UpsertHost(host("h" + std::to_string(t), "linux", "pw" + std::to_string(i)));
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 3 * kPerThread; ++i) {
      for (const tess::Run& r : store_->Runs())
        EXPECT_TRUE((r.status == "running") == r.endedAt.isZero()) << r.id;
      for (const tess::Host& h : store_->Hosts()) EXPECT_EQ(h.password, "******");
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store_->Runs().size(), 3u * kPerThread);
  EXPECT_EQ(store_->Hosts().size(), 3u);
  auto again = fx_.mustOpen(&emptySeed());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Runs().size(), 3u * kPerThread);
  EXPECT_EQ(again->Host("h1")->password, "pw" + std::to_string(kPerThread - 1));
}

TEST_F(InventoryTest, RunLogReadsOnlyPlainIdsInRuns) {
  writeText(data("runs/run-1.log"), "line\n");
  writeText(data("x.log"), "outside");
  writeText(data("runs/sub/x.log"), "nested");
  EXPECT_EQ(*store_->RunLog("run-1"), "line\n");
  for (const char* id : {"..\\x", "../x", "sub/x", "sub\\x", "..", "", "."}) {
    Result<std::string> r = store_->RunLog(id);
    EXPECT_FALSE(r) << id << " read: " << (r ? *r : "");
  }
  EXPECT_EQ(store_->RunLog("nope").error().code, ENOENT);
}

}  // namespace
}  // namespace tess
