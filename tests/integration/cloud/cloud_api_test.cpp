// The cloud backup endpoints and manager over loopback HTTP against real WebDAV servers:
// settings rules, backup (a real workspace package under the right name), listing, retention,
// restore with passwords kept, delete, recorded failures, refused names, the busy lock, the
// debounced automatic backup and the start-up backup.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "api/api.h"
#include "app/background_tasks.h"
#include "cloud/cloud_mgr.h"
#include "exec/runner.h"
#include "store/store.h"
#include "support/api_server.h"
#include "support/dav_peer.h"
#include "support/http_test_server.h"
#include "support/served_handler.h"
#include "support/silent_listener.h"
#include "support/store_fixture.h"
#include "support/zip_files.h"
#include "transfer/workspace_package.h"
#include "transfer/zip_reader.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ApiReply;
using test::DavPeer;
using test::DavServer;

// A distinctive host password that the round trip searches for, byte for byte, in the uploaded
// package, so that a match could only come from the workspace.
constexpr char kHostPw[] = "Host-Secret-5b1e";
// regex_match must cover the whole name: "tessaline-", eight digits, a hyphen, six digits, a dot,
// three digits and ".zip".
const std::regex kNameForm(R"(tessaline-\d{8}-\d{6}\.\d{3}\.zip)");

// The real API with a Runner and a cloud manager over a store in a temporary folder, served on
// loopback. The store's changes reach the manager as in the shell.
class CloudApi {
 public:
  // config.json is written before the store opens, so the store starts from that file; the
  // start-up test uses this to begin with a chosen lastAt.
  explicit CloudApi(CloudManagerOptions opts = {}, const std::string& configJson = "") {
    if (!configJson.empty()) test::writeText(fixture_.dataDir() / "config.json", configJson);
    store_ = fixture_.mustOpen();
    runner_ = std::make_unique<Runner>(*store_);
    // The hook only records each delay the manager asks for, under mu_, and does not wait, so the
    // retry test can check the sequence of back-off delays.
    opts.dav.pause = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
    };
    // The manager is given a way to stop every live run within 5s; the restore tests check that
    // runs end before the workspace is replaced.
    cloud_ = newCloudManager(
        *store_, [r = runner_.get()] { r->StopAll(5s); }, std::move(opts));
    api_ = std::make_unique<API>(*store_);
    api_->runner = runner_.get();
    api_->cloud = cloud_.get();
    // Each store change calls Trigger, so the automatic-backup tests see saves exactly as they
    // would be seen outside the tests.
    store_->SetOnChange([c = cloud_.get()] { c->Trigger(); });
    served_ = std::make_unique<test::ServedHandler>(
        [router = api_->Routes()](http::Request& req, http::Response& res) {
          router.serve(req, res);
        });
  }

  // Teardown order matters. The server goes first, so no new request arrives. The API goes next
  // and waits for its background work. The change hook is cleared before the manager it points to
  // is freed. The runner goes after the manager, because the manager's stop callback holds a raw
  // pointer to it.
  ~CloudApi() {
    served_.reset();
    api_.reset();  // waits for its background work, the start-up backup included
    store_->SetOnChange({});
    cloud_.reset();
    runner_.reset();
    store_.reset();
  }

  Store& store() { return *store_; }
  API& api() { return *api_; }
  CloudManager& cloud() { return *cloud_; }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  // A null body sends no body and no Content-Type. A transport failure is recorded without
  // aborting the test and returns an empty reply. json stays unset when the answer is not JSON.
  ApiReply call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    ApiReply out;
    std::string text = body.is_null() ? "" : dumpJson(body);
    auto r = test::httpRequest(
        served_->port(), method, target,
        body.is_null() ? std::map<std::string, std::string>{}
                       : std::map<std::string, std::string>{{"Content-Type", "application/json"}},
        text);
    if (!r) {
      ADD_FAILURE() << method << " " << target << ": " << r.error().message;
      return out;
    }
    out.status = r->status;
    out.body = r->body;
    if (auto j = parseJson(r->body)) out.json = std::move(*j);
    return out;
  }

  // Saves cloud settings through the endpoint and fails the test when that is refused.
  void configure(const CloudBackup& c) {
    // All six fields are sent, the password included. The ASSERT returns only from this helper,
    // but the test still counts as failed.
    ApiReply r = call("POST", "/api/cloud/config",
                      Json{{"enabled", c.enabled},
                           {"url", c.url},
                           {"user", c.user},
                           {"password", c.password},
                           {"dir", c.dir},
                           {"keep", c.keep}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

 private:
  // Declared first, so it is destroyed last: the temporary data folder outlives every object that
  // uses it.
  test::StoreFixture fixture_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Runner> runner_;
  std::unique_ptr<CloudManager> cloud_;
  std::unique_ptr<API> api_;
  std::unique_ptr<test::ServedHandler> served_;
  // Guards pauses_ between the pause hook and pauses(), which may run on different threads.
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

// Backup names one second apart from a fixed day, so that a test knows their order.
std::function<Time()> steppingClock() {
  // The counter is shared, so every copy of the returned function draws from one sequence: the
  // first call gives the base second and the second call gives the next one.
  auto n = std::make_shared<std::atomic<int64_t>>(0);
  return [n] { return Time::fromUnixSeconds(1767225600 + (*n)++); };  // 2026-01-01 UTC
}

// Only regular files are listed. The error_code overload turns a missing folder into an empty set
// instead of an exception.
std::set<std::string> backupsIn(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) out.insert(e.path().filename().string());
  return out;
}

// On failure this records the error and returns null, so the caller's ASSERT_TRUE(peer) ends the
// test.
std::unique_ptr<DavPeer> startPeer(DavServer kind) {
  auto peer = DavPeer::start(kind);
  if (!peer.ok()) {
    ADD_FAILURE() << peer.error().message;
    return nullptr;
  }
  return std::move(*peer);
}

TEST(CloudConfig, SavesCleanedSettingsAndNeverShowsThePassword) {
  CloudApi app;
  ApiReply info = app.call("GET", "/api/cloud");
  ASSERT_EQ(info.status, 200);
  std::vector<std::string> keys;
  for (auto it = info.json.begin(); it != info.json.end(); ++it) keys.push_back(it.key());
  // Comparing the full key list also proves that no extra field, such as the password itself,
  // appears in the answer.
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "enabled", "hasPassword", "keep", "lastAt",
                                            "lastMsg", "lastName", "lastSize", "url", "user"}));
  // An unset lastAt is reported as the zero time, not omitted.
  EXPECT_EQ(info.json["lastAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(info.json["hasPassword"], false);

  // Rows are checked in order against one store. The first row shows whitespace and outer slashes
  // trimmed, backslashes turned into slashes, and keep 0 becoming 10. Other rows show keep 500
  // capped at 100, keep -4 becoming 10, an upper-case scheme accepted, and an empty url accepted.
  // dir and keep are compared only for accepted rows.
  struct Case {
    Json body;
    int status;
    std::string error;  // for a refusal
    std::string dir;
    int64_t keep;
  } cases[] = {
      {{{"url", "  https://dav.test/remote.php/  "}, {"dir", "\\backup\\ws\\"}, {"keep", 0}},
       200,
       "",
       "backup/ws",
       10},
      {{{"url", ""}, {"dir", "/a/b/"}, {"keep", 500}}, 200, "", "a/b", 100},
      {{{"url", "HTTP://127.0.0.1:1/x"}, {"keep", -4}}, 200, "", "", 10},
      {{{"url", "http://h"}, {"keep", 100}}, 200, "", "", 100},
      {{{"url", "ftp://h/dav"}}, 400, "云端地址须为 http(s) URL", "", 0},
      {{{"url", "https:///nohost"}}, 400, "云端地址须为 http(s) URL", "", 0},
      {{{"url", "dav.test/backup"}}, 400, "云端地址须为 http(s) URL", "", 0},
      {{{"url", "http://:8080/"}}, 400, "云端地址须为 http(s) URL", "", 0},
      {{{"url", "http://h"}, {"dir", "a/../b"}}, 400, "远端目录不能包含 ..", "", 0},
      {{{"url", "http://h"}, {"dir", "..\\up"}}, 400, "远端目录不能包含 ..", "", 0},
      {{{"url", "http://h"}, {"keep", "many"}}, 400, "请求格式错误", "", 0},
  };
  // The refused rows cover a non-http scheme, a missing host, a missing scheme, a port with no
  // host, ".." written with either separator, and a keep that is not a number (a format error
  // rather than a rule error).
  for (const auto& c : cases) {
    ApiReply r = app.call("POST", "/api/cloud/config", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.json.value("error", ""), c.error) << c.body.dump();
      continue;
    }
    EXPECT_EQ(r.json["dir"], c.dir) << c.body.dump();
    EXPECT_EQ(r.json["keep"], c.keep) << c.body.dump();
  }
  EXPECT_EQ(app.store().Config().cloud.url, "http://h") << "refused settings change nothing";

  // A password is kept by a later save without one, and appears in no answer and no file.
  const std::string pw = "Cloud-Pw-93e1d";
  // The user is sent with spaces around it and must come back trimmed.
  ApiReply set =
      app.call("POST", "/api/cloud/config",
               Json{{"enabled", true}, {"url", "http://h"}, {"user", "  ops  "}, {"password", pw}});
  ASSERT_EQ(set.status, 200);
  EXPECT_EQ(set.json["hasPassword"], true);
  EXPECT_EQ(set.json["user"], "ops");
  // An empty password counts as "no new password", so the stored one stays, while enabled is still
  // switched off.
  ApiReply keep = app.call("POST", "/api/cloud/config",
                           Json{{"enabled", false}, {"url", "http://h"}, {"password", ""}});
  ASSERT_EQ(keep.status, 200);
  EXPECT_EQ(keep.json["hasPassword"], true);
  EXPECT_EQ(keep.json["enabled"], false);
  EXPECT_EQ(app.store().Config().cloud.password, pw);
  // Every reply body is searched, including a fresh GET, along with config.json below.
  for (const ApiReply& r : {set, keep, app.call("GET", "/api/cloud")})
    EXPECT_EQ(r.body.find(pw), std::string::npos) << r.body;
  EXPECT_EQ(test::readText(app.store().Dir() / "config.json").find(pw), std::string::npos);
  EXPECT_TRUE(app.store().Config().cloud.lastAt.isZero()) << "saving starts no backup";
}

class CloudRoundTrip : public ::testing::TestWithParam<DavServer> {};

TEST_P(CloudRoundTrip, BackupListRestoreAndDelete) {
  // The test is skipped, not failed, when this server kind cannot run here.
  if (auto why = DavPeer::unavailableReason(GetParam()); !why.empty()) GTEST_SKIP() << why;
  auto peer = startPeer(GetParam());
  ASSERT_TRUE(peer);
  CloudManagerOptions opts;
  opts.clock = steppingClock();
  CloudApi app(opts);
  // The folder has a space, non-ASCII text and outer slashes; the remote path below shows where it
  // must end up after cleaning.
  CloudBackup c = peer->settings("/backup/我的 ws/");
  c.enabled = false;  // manual backups work with automatic ones off
  c.keep = 5;
  app.configure(c);
  const fs::path remote = peer->root() / "backup" / "我的 ws";

  // The connection check answers with exactly {"ok":true} and nothing else.
  ApiReply ok = app.call("POST", "/api/cloud/test");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json, Json({{"ok", true}}));

  Host h1;
  h1.id = "host-1";
  h1.name = "db1";
  h1.addr = "127.0.0.1";
  h1.user = "root";
  h1.password = kHostPw;
  h1.os = "linux";
  ASSERT_TRUE(app.store().UpsertHost(h1).ok());
  // The seeded workspace must hold scripts, so the package carries real content whose count can be
  // compared after import.
  const int64_t scripts = app.store().Info().scripts;
  ASSERT_GT(scripts, 0);

  ApiReply first = app.call("POST", "/api/cloud/backup");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string name = first.json["name"];
  EXPECT_TRUE(std::regex_match(name, kNameForm)) << name;
  EXPECT_EQ(first.json["ok"], true);
  ASSERT_TRUE(fs::exists(remote / name)) << "the package lies in the remote folder";
  const std::string pkg = test::readText(remote / name);
  // The size in the reply must equal the bytes actually stored on the server.
  EXPECT_EQ(first.json["size"], static_cast<int64_t>(pkg.size()));
  ApiReply info = app.call("GET", "/api/cloud");
  EXPECT_EQ(info.json["lastName"], name);
  EXPECT_EQ(info.json["lastMsg"], "ok");
  EXPECT_EQ(info.json["lastSize"], static_cast<int64_t>(pkg.size()));

  // The uploaded file is a workspace package another store can import, without passwords.
  EXPECT_EQ(pkg.find(kHostPw), std::string::npos);
  EXPECT_EQ(pkg.find(c.password), std::string::npos);
  {
    auto zip = ZipArchive::open(pkg);
    ASSERT_TRUE(zip.ok()) << zip.error().message;
    // The package is imported into a second, empty store to prove it is a complete workspace
    // package.
    test::StoreFixture other;
    auto copy = other.mustOpen(&test::emptySeed());
    ASSERT_TRUE(importWorkspace(*copy, **zip).ok());
    EXPECT_EQ(copy->Info().scripts, scripts);
    EXPECT_EQ(copy->Info().hosts, 1);
  }

  // The stepping clock makes this name one second later than the first, so the list order is known
  // in advance.
  ApiReply second = app.call("POST", "/api/cloud/backup");
  ASSERT_EQ(second.status, 200) << second.body;
  ApiReply listed = app.call("GET", "/api/cloud/list");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json["items"].size(), 2u) << listed.body;
  EXPECT_EQ(listed.json["items"][0]["name"], second.json["name"]) << "newest first";
  EXPECT_EQ(listed.json["items"][1]["name"], name);
  for (const Json& item : listed.json["items"]) {
    EXPECT_EQ(item["size"],
              static_cast<int64_t>(fs::file_size(remote / item["name"].get<std::string>())));
    auto when = Time::parseRFC3339(item["modified"].get<std::string>());
    ASSERT_TRUE(when.has_value());
    // The names come from the fixed clock, but modified must be near the real time, with an hour
    // of slack for clock drift.
    EXPECT_LT(std::abs(when->unixNano() - Time::now().unixNano()), int64_t{3600} * 1'000'000'000)
        << "the server's time of the upload";
  }

  // Change the workspace, then bring the first backup back.
  Host h1changed = h1;
  // The test changes host-1's password, adds host-2 and clears the workspace, so that the restore
  // has differences to settle.
  h1changed.password = "Changed-Pw-77";
  ASSERT_TRUE(app.store().UpsertHost(h1changed).ok());
  Host h2 = h1;
  h2.id = "host-2";
  h2.name = "db2";
  ASSERT_TRUE(app.store().UpsertHost(h2).ok());
  ASSERT_TRUE(app.store().Clear().ok());
  ASSERT_TRUE(app.store().UpsertHost(h2).ok());
  ASSERT_TRUE(app.store().UpsertHost(h1changed).ok());
  // Clear removed every script, so the count in the restore reply can only come from the backup.
  ASSERT_EQ(app.store().Info().scripts, 0);

  ApiReply restored = app.call("POST", "/api/cloud/restore", Json{{"name", name}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.json["scripts"], scripts);
  EXPECT_EQ(restored.json["hosts"], 1);
  auto host = app.store().Host("host-1");
  ASSERT_TRUE(host.has_value());
  // The package holds no passwords, so host-1, present both live and in the backup, keeps its
  // current password. host-2 exists only live and disappears.
  EXPECT_EQ(host->password, "Changed-Pw-77") << "the live password of a host on both sides stays";
  EXPECT_FALSE(app.store().Host("host-2").has_value());
  EXPECT_EQ(app.store().Config().cloud.password, c.password) << "the cloud password stays too";
  EXPECT_EQ(app.store().Config().cloud.url, c.url);

  ApiReply del = app.call("POST", "/api/cloud/delete", Json{{"name", name}});
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.json, Json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(remote / name));
  // Deleting a name that is already gone still answers 200.
  ApiReply again = app.call("POST", "/api/cloud/delete", Json{{"name", name}});
  EXPECT_EQ(again.status, 200) << "a backup already gone counts as deleted: " << again.body;
  ApiReply missing = app.call("POST", "/api/cloud/restore", Json{{"name", name}});
  // A restore of a missing backup passes the server's 404 through as a 502 with that status in the
  // message.
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.json.value("error", ""), "WebDAV 返回状态 404");
  // Nothing in the round trip needed a retry.
  EXPECT_TRUE(app.pauses().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, CloudRoundTrip,
                         ::testing::Values(DavServer::Rclone, DavServer::Apache),
                         [](const auto& info) {
                           // Each instance is named after its server kind, so the test output
                           // shows which server failed.
                           return std::string(test::davServerName(info.param));
                         });

// A backup is checked completely before any live run is stopped: a 0-byte file is no ZIP at
// all, and a ZIP without a manifest is refused too.
TEST(CloudBackup, ARefusedBackupStopsNoRun) {
  auto peer = startPeer(DavServer::Rclone);
  ASSERT_TRUE(peer);
  CloudApi app;
  CloudBackup c = peer->settings("refused");
  app.configure(c);
  const fs::path remote = peer->root() / "refused";
  // The empty file fails the ZIP check. The next file is a valid ZIP holding only catalog.json, so
  // it fails the manifest check.
  test::writeText(remote / "tessaline-20260101-000000.000.zip", "");
  test::writeText(remote / "tessaline-20260101-000001.000.zip",
                  test::makeZip({{"catalog.json", R"({"scripts":[],"docs":[]})"}}));

  tess::Script s;
  s.id = "sc-long";
  s.name = "long";
  s.file = "long.sh";
  s.os = "linux";
  s.lang = "bash";
  // A local script that sleeps for 30s keeps a run live throughout the refused restores.
  ASSERT_TRUE(app.store().UpsertScript("sleep 30\n", s).ok());
  RunRequest req;
  req.scriptId = "sc-long";
  req.target = "local";
  Result<tess::Run> started = app.api().runner->Start(req);
  ASSERT_TRUE(started.ok()) << started.error().message;
  const int64_t scripts = app.store().Info().scripts;

  ApiReply empty =
      app.call("POST", "/api/cloud/restore", Json{{"name", "tessaline-20260101-000000.000.zip"}});
  EXPECT_NE(empty.status, 200);
  EXPECT_TRUE(empty.json.value("error", "").starts_with("备份包不是有效 zip: ")) << empty.body;
  ApiReply bare =
      app.call("POST", "/api/cloud/restore", Json{{"name", "tessaline-20260101-000001.000.zip"}});
  EXPECT_NE(bare.status, 200);
  EXPECT_EQ(bare.json.value("error", ""), "导出包缺少 manifest.json，不是 Tessaline 工作区包")
      << bare.body;
  // The run is still live and the script count is unchanged, so neither refusal reached the step
  // that stops runs or the replacement of the workspace.
  EXPECT_FALSE(app.api().runner->Live(started->id)->finished());
  EXPECT_EQ(app.store().Info().scripts, scripts);
  // The sleeping run is ended here so that it does not outlast the test.
  app.api().runner->StopAll(5s);
}

// A restore that passed its checks ends the live runs before the workspace is replaced: the
// run is over, and recorded as canceled, by the time the answer comes.
TEST(CloudBackup, ARestoreStopsTheLiveRuns) {
  auto peer = startPeer(DavServer::Rclone);
  ASSERT_TRUE(peer);
  CloudApi app;
  app.configure(peer->settings("stops"));
  // The backup is taken before the long script exists.
  ApiReply made = app.call("POST", "/api/cloud/backup");
  ASSERT_EQ(made.status, 200) << made.body;

  tess::Script s;
  s.id = "sc-long";
  s.name = "long";
  s.file = "long.sh";
  s.os = "linux";
  s.lang = "bash";
  ASSERT_TRUE(app.store().UpsertScript("sleep 30\n", s).ok());
  RunRequest req;
  req.scriptId = "sc-long";
  req.target = "local";
  Result<tess::Run> started = app.api().runner->Start(req);
  ASSERT_TRUE(started.ok()) << started.error().message;

  ApiReply restored = app.call("POST", "/api/cloud/restore", Json{{"name", made.json["name"]}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  // Live still returns the run after it finishes, so its final state can be read.
  std::shared_ptr<LiveRun> live = app.api().runner->Live(started->id);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->finished());
  EXPECT_EQ(app.store().RunSnapshot(live->run()).status, "canceled");
}

TEST(CloudBackup, PruneKeepsTheNewest) {
  auto peer = startPeer(DavServer::Rclone);
  ASSERT_TRUE(peer);
  CloudApi app;
  CloudBackup c = peer->settings("keep");
  c.keep = 3;
  app.configure(c);
  // Including the new backup there are six, and keep is 3: the new one plus the two latest by name
  // date (0104 and 0105) stay.
  const char* old[] = {"tessaline-20200101-000000.000.zip", "tessaline-20200102-000000.000.zip",
                       "tessaline-20200103-000000.000.zip", "tessaline-20200104-000000.000.zip",
                       "tessaline-20200105-000000.000.zip"};
  for (const char* n : old) test::writeText(peer->root() / "keep" / n, "old");
  // A file that does not match the backup name form is left alone by pruning.
  test::writeText(peer->root() / "keep" / "notes.txt", "not a backup");

  ApiReply r = app.call("POST", "/api/cloud/backup");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(backupsIn(peer->root() / "keep"),
            (std::set<std::string>{r.json["name"], old[4], old[3], "notes.txt"}));
}

TEST(CloudBackup, FailuresAreRecordedWithTheirMessage) {
  auto peer = startPeer(DavServer::Rclone);
  ASSERT_TRUE(peer);
  CloudApi app;
  CloudBackup c = peer->settings("ws");
  app.configure(c);
  ApiReply good = app.call("POST", "/api/cloud/backup");
  ASSERT_EQ(good.status, 200) << good.body;

  c.password = "wrong-password";
  app.configure(c);
  // The time of the last successful backup, which the failure must move forward.
  const Time before = app.store().Config().cloud.lastAt;
  // With a folder the refusal comes at its creation; without one, at the upload.
  ApiReply r = app.call("POST", "/api/cloud/backup");
  EXPECT_EQ(r.status, 502);
  // The folder "ws" appears in the message as "/ws". The folder is created before the upload, so
  // the refusal appears at that step.
  EXPECT_EQ(r.json.value("error", ""), "创建远端目录 /ws 失败（状态 401）");
  c.dir = "";
  app.configure(c);
  r = app.call("POST", "/api/cloud/backup");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json.value("error", ""), "认证失败（状态 401）：请检查账号与密码/应用密码");
  EXPECT_EQ(app.call("POST", "/api/cloud/test").json.value("error", ""),
            "认证失败（状态 401）：请检查账号与密码/应用密码");
  EXPECT_TRUE(app.pauses().empty()) << "an authentication failure is never retried";
  CloudBackup rec = app.store().Config().cloud;
  // A failure is recorded as an attempt: lastAt advances, and lastName and lastSize are cleared
  // even though an earlier backup succeeded.
  EXPECT_GT(rec.lastAt, before);
  EXPECT_EQ(rec.lastName, "");
  EXPECT_EQ(rec.lastSize, 0);
  EXPECT_EQ(rec.lastMsg, "认证失败（状态 401）：请检查账号与密码/应用密码");

  // No address: refused before anything is recorded.
  app.configure(CloudBackup{});
  ApiReply none = app.call("POST", "/api/cloud/backup");
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.json.value("error", ""), "未配置云备份地址");
  EXPECT_EQ(app.store().Config().cloud.lastAt, rec.lastAt);
  EXPECT_EQ(app.call("POST", "/api/cloud/test").json.value("error", ""), "未配置云备份地址");
}

TEST(CloudBackup, ClosedPortIsRetriedAndHinted) {
  test::RefusingPort closed;
  CloudApi app;
  CloudBackup c;
  c.url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/dav";
  c.dir = "a/b";
  app.configure(c);
  ApiReply r = app.call("POST", "/api/cloud/backup");
  EXPECT_EQ(r.status, 502);
  const std::string msg = r.json.value("error", "");
  EXPECT_NE(msg.find("\n目标端口拒绝连接：请核对地址与端口，并确认服务器 WebDAV 服务正在运行。"),
            std::string::npos)
      << msg;
  // Two recorded pauses, the second twice the first, and no pause after the last attempt.
  EXPECT_EQ(app.pauses(), (std::vector<std::chrono::milliseconds>{600ms, 1200ms}));
  // The recorded message is the full error from the reply, hint included.
  EXPECT_EQ(app.store().Config().cloud.lastMsg, msg);
  ApiReply listed = app.call("GET", "/api/cloud/list");
  EXPECT_EQ(listed.status, 502);
}

TEST(CloudBackup, InvalidNamesAreRefusedWithoutAnyRequest) {
  // The listener counts accepted connections; zero at the end proves each name was refused before
  // any connection was made.
  test::SilentListener server;
  ASSERT_TRUE(server.ok());
  CloudApi app;
  CloudBackup c;
  c.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  app.configure(c);
  // The names cover empty, path traversal, a separator on either side, "..", the wrong extension,
  // the wrong prefix and upper case.
  for (const char* name :
       {"", "../tessaline-1.zip", "x/tessaline-1.zip", "tessaline-1/x.zip", "tessaline-..zip",
        "tessaline-1.txt", "backup-1.zip", "Tessaline-1.zip"}) {
    for (const char* route : {"/api/cloud/restore", "/api/cloud/delete"}) {
      ApiReply r = app.call("POST", route, Json{{"name", name}});
      EXPECT_EQ(r.status, 502) << route << " " << name;
      EXPECT_EQ(r.json.value("error", ""), "非法备份名") << route << " " << name;
    }
  }
  EXPECT_EQ(server.accepted(), 0);
  // A name that is not a string is a format error (400), not a refused name (502).
  EXPECT_EQ(app.call("POST", "/api/cloud/restore", Json{{"name", 5}}).status, 400);
}

TEST(CloudBackup, BackupDuringARestoreAnswersBusy) {
  // The listener accepts connections but never answers, so the restore's download stays pending
  // while the lock is held.
  test::SilentListener server;
  ASSERT_TRUE(server.ok());
  CloudApi app;
  CloudBackup c;
  c.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  app.configure(c);
  const Time lastAt = app.store().Config().cloud.lastAt;

  ApiReply restore;
  std::thread t([&] {
    restore = app.call("POST", "/api/cloud/restore", Json{{"name", "tessaline-1.zip"}});
  });
  // Waits until the listener holds the restore's connection, so the lock is certainly taken before
  // the backup is tried.
  ASSERT_TRUE(server.waitHeld(1, 10s)) << "the restore's download is under way";
  ApiReply busy = app.call("POST", "/api/cloud/backup");
  EXPECT_EQ(busy.status, 502);
  EXPECT_EQ(busy.json.value("error", ""), "已有备份/恢复任务进行中，请稍后再试");
  ApiReply busyRestore = app.call("POST", "/api/cloud/restore", Json{{"name", "tessaline-2.zip"}});
  EXPECT_EQ(busyRestore.json.value("error", ""), "已有备份/恢复任务进行中，请稍后再试");
  // Releasing the held connection lets the restore fail, so the thread can be joined.
  server.release();
  t.join();
  EXPECT_EQ(restore.status, 502) << restore.body;
  EXPECT_EQ(app.store().Config().cloud.lastAt, lastAt) << "the refused backup records nothing";
  // The failed download changed nothing: the seeded scripts are still there.
  EXPECT_GT(app.store().Info().scripts, 0) << "a failed download leaves the workspace";
}

// Waits until `pred` holds, at most `limit`.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  // Polls every 50ms, then checks one last time after the deadline, so a condition that becomes
  // true right at the limit still counts.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

TEST(CloudAuto, TwentySavesMakeOneBackupAfterTheQuietTime) {
  auto peer = startPeer(DavServer::Rclone);
  ASSERT_TRUE(peer);
  CloudManagerOptions opts;
  // A 2s quiet time: a burst of saves should produce a single backup 2s after the last one.
  opts.debounce = 2s;
  CloudApi app(opts);
  app.configure(peer->settings("auto"));

  Time lastSave;  // taken before each save, so the last save's signal came after it
  for (int i = 0; i < 20; ++i) {
    Service svc;
    svc.name = "svc" + std::to_string(i);
    svc.protocol = "http";
    svc.host = "127.0.0.1";
    lastSave = Time::now();
    ASSERT_TRUE(app.store().UpsertService(svc).ok());
  }
  // Waits up to 30s for the first recorded backup name.
  ASSERT_TRUE(waitFor([&] { return !app.store().Config().cloud.lastName.empty(); }, 30s));
  const CloudBackup rec = app.store().Config().cloud;
  EXPECT_GE(rec.lastAt.unixNano() - lastSave.unixNano(), int64_t{2'000'000'000})
      << "the backup waits for the quiet time after the last save";
  std::this_thread::sleep_for(3s);  // longer than the quiet time: a second backup would show
  // Exactly one file exists, and it is the one recorded.
  EXPECT_EQ(backupsIn(peer->root() / "auto"), (std::set<std::string>{rec.lastName}));
}

TEST(CloudAuto, SavesWithBackupsOffMakeNone) {
  auto peer = startPeer(DavServer::Rclone);
  ASSERT_TRUE(peer);
  CloudManagerOptions opts;
  // With a 300ms quiet time, the 1500ms wait below allows five quiet periods, enough for a wrongly
  // started backup to show.
  opts.debounce = 300ms;
  CloudApi app(opts);
  CloudBackup c = peer->settings("off");
  c.enabled = false;
  app.configure(c);
  Service svc;
  svc.name = "svc";
  svc.protocol = "http";
  svc.host = "127.0.0.1";
  ASSERT_TRUE(app.store().UpsertService(svc).ok());
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(app.store().Config().cloud.lastAt.isZero());
  // Nothing was sent to the server: not even the folder was created.
  EXPECT_FALSE(fs::exists(peer->root() / "off"));
}

TEST(CloudAuto, StartUpBackupRunsWhenTheLastAttemptIsOverADayOld) {
  auto peer = startPeer(DavServer::Rclone);
  ASSERT_TRUE(peer);
  // One peer serves both rounds, so the folder keeps the backup from the 25-hour round, and the
  // 23-hour round must leave the count at one.
  for (int hours : {25, 23}) {
    const Time last =
        Time::fromUnixNano(Time::now().unixNano() - int64_t{hours} * 3600 * 1'000'000'000);
    // The preset config holds no password; it is added through SetCloud, and the next assertion
    // confirms that this keeps the preset lastAt.
    Json cfg = {{"updateSource", ""},
                {"cloud",
                 {{"enabled", true},
                  {"url", peer->url()},
                  {"user", peer->user()},
                  {"dir", "start"},
                  {"keep", 10},
                  {"lastAt", last.rfc3339()}}}};
    CloudApi app({}, dumpJson(cfg));
    CloudBackup c = app.store().Config().cloud;
    c.password = peer->password();
    ASSERT_TRUE(app.store().SetCloud(c).ok());
    ASSERT_EQ(app.store().Config().cloud.lastAt, last);

    // The start-up backup runs as API background work; waiting on it makes the result visible
    // before the checks.
    startCloudBackup(app.api());
    app.api().background.wait();
    if (hours == 25) {
      EXPECT_EQ(backupsIn(peer->root() / "start").size(), 1u) << hours << " h";
      EXPECT_EQ(app.store().Config().cloud.lastMsg, "ok");
    } else {
      EXPECT_EQ(backupsIn(peer->root() / "start").size(), 1u) << "no second backup at 23 h";
      // No attempt was made, so lastAt is exactly the preset time.
      EXPECT_EQ(app.store().Config().cloud.lastAt, last);
    }
  }
}

}  // namespace
}  // namespace tess
