// The workspace endpoints over loopback HTTP: the package round trip with passwords kept but
// never packed, every refused package leaving the workspace byte for byte as it was, what an
// accepted package may leave out, clear and reset with live runs stopped, and the packages'
// compatibility with Info-ZIP and bsdtar.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>

#include "exec/runner.h"
#include "store/store.h"
#include "support/api_server.h"
#include "support/http_call.h"
#include "support/temp_dir.h"
#include "support/test_tree.h"
#include "support/zip_files.h"
#include "transfer/zip_reader.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::ApiReply;
using test::readText;
using test::treeBytes;
using test::writeText;

// Two distinct passwords, searched for in export bytes. A hit shows which one leaked.
constexpr char kHostPw[] = "Host-Secret-7f3a91";
constexpr char kCloudPw[] = "Cloud-Secret-c0ffee42";

// A library of one script, so that a reset visibly brings something back.
test::TestTree& seedTree() {
  // Function-local static, built on first use and shared by every test: a catalog with one script
  // and that script's file.
  static test::TestTree tree({
      {"catalog.json",
       R"({"scripts":[{"id":"seed-1","name":"seed","file":"linux/seed.sh","os":"linux","lang":"bash","app":"general","category":"tool","risk":"read"}],"docs":[]})"},
      {"scripts/linux/seed.sh", "echo seed\n"},
  });
  return tree;
}

const SeedLibrary& oneScriptSeed() {
  // Static for the same reason: ApiServer keeps a pointer to the seed, so the seed must outlive
  // every server.
  static SeedLibrary lib(seedTree().tree());
  return lib;
}

class WorkspaceApi : public ::testing::Test {
 protected:
  // Seeded with seed-1, which reset is expected to bring back.
  test::ApiServer srv{&oneScriptSeed()};

  fs::path data() const { return srv.dataDir(); }

  // Scripts with a revision, a document, a host and the cloud with passwords, a service, a
  // finished run with its log, program logs, and a folder that packages never carry.
  void populate() {
    // ASSERTs here return only from populate. Records go through the Store, while logs and the
    // stray upgrade file are written directly.
    Store& st = srv.store();
    tess::Script s;
    s.id = "sc-1";
    s.name = "a";
    s.file = "linux/a.sh";
    s.os = "linux";
    s.lang = "bash";
    s.custom = true;
    s.desc = "uses <tags> & more";
    ASSERT_TRUE(st.UpsertScript("echo one\n", s).ok());
    // A second upsert of the same id with new content keeps the first content as a revision.
    ASSERT_TRUE(st.UpsertScript("echo <two> & more\n", s).ok());  // keeps a revision
    tess::Script u = s;
    u.id = "sc-2";
    // A non-ASCII file name with a blank must survive the round trip.
    u.file = "linux/中文 name.sh";
    ASSERT_TRUE(st.UpsertScript("echo 中文\n", u).ok());
    ASSERT_TRUE(st.UpsertDoc("doc-1", "Guide", "doc-1.md", true, "# Guide\n").ok());
    tess::Host h;
    h.id = "host-1";
    h.name = "db";
    h.addr = "127.0.0.1";
    h.user = "root";
    h.password = kHostPw;
    h.os = "linux";
    ASSERT_TRUE(st.UpsertHost(h).ok());
    CloudBackup c;
    c.enabled = true;
    c.url = "http://127.0.0.1:9/dav";
    c.user = "u";
    c.password = kCloudPw;
    c.dir = "bk";
    c.keep = 3;
    ASSERT_TRUE(st.SetCloud(c).ok());
    // The update source lives in config. Import, clear and reset are each expected to keep it.
    ASSERT_TRUE(st.SetUpdateSource("https://127.0.0.1:9/rel").ok());
    tess::Service svc;
    svc.name = "redis";
    svc.protocol = "tcp";
    svc.host = "127.0.0.1";
    svc.port = 6379;
    ASSERT_TRUE(st.UpsertService(svc).ok());
    auto run = std::make_shared<tess::Run>();
    run->id = "run-1";
    run->scriptId = "sc-1";
    run->status = "success";
    st.AddRun(run);
    writeText(data() / "runs" / "run-1.log", "line 1\nline 2\n");
    // app.log is treated as the live program log, which import keeps from the local side.
    writeText(data() / "logs" / "app.log", "local program log\n");
    writeText(data() / "logs" / "old.log", "older log\n");
    // upgrade/ is not among the packed folders, so this file must not appear in an export.
    writeText(data() / "upgrade" / "next.exe.part", "not packed");
    // The schedule list as the store writes a list never set, so that every record file exists.
    writeText(data() / "schedules.json", "null");
  }

  // EXPECT, not ASSERT, so the body is returned even after a failed check.
  std::string exportPackage() {
    ApiReply r = srv.call("GET", "/api/workspace/export");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/zip");
    return r.body;
  }

  // The import, then, when it was accepted, one more request on the same connection: the
  // server answers it once the import's handler has returned, so the replaced workspace,
  // removed after the import's answer went out, is gone by then. (A refused body may be left
  // unread, which ends the connection.)
  ApiReply import(const std::string& pkg) {
    ApiReply out;
    test::HttpCall conn(srv.port());
    // A failed request is reported, and an empty reply is returned.
    auto r = conn.request("POST", "/api/workspace/import", {{"Content-Type", "application/zip"}}, pkg);
    if (!r) {
      ADD_FAILURE() << "import: " << r.error().message;
      return out;
    }
    out.status = r->status;
    out.contentType = r->header("Content-Type");
    out.body = r->body;
    // json stays empty when the body is not JSON.
    if (Result<Json> j = parseJson(r->body)) out.json = std::move(*j);
    // A refused import can close the connection, so no second request is sent.
    if (out.status != 200) return out;
    // Sent on the same connection as the import. Its reply proves the import's handler, and the
    // removal of the replaced workspace, has finished.
    auto after = conn.request("GET", "/api/workspace");
    EXPECT_TRUE(after.ok() && after->status == 200) << "the connection ends after the import";
    return out;
  }

  // Staging folders are named ".import-…" directly under the data directory, and any one left
  // there means cleanup failed.
  bool stagingLeft() const {
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().filename().string().starts_with(".import-")) return true;
    return false;
  }
};

// Entry names in archive order. The list is empty when the package cannot be opened, so callers
// check that it is not empty before relying on it.
std::vector<std::string> entryNames(const std::string& zip) {
  std::vector<std::string> out;
  auto za = ZipArchive::open(zip);
  if (!za) return out;
  for (size_t i = 0; i < (*za)->size(); ++i) out.push_back((*za)->name(i));
  return out;
}

// Drops the password of every host in an array and the cloud password in an object, since sealed
// values differ on each write.
Json withoutPasswords(const std::string& text) {
  Json j = parseJson(text).value();
  if (j.is_array())
    for (Json& h : j) h.erase("password");
  if (j.is_object() && j.contains("cloud")) j["cloud"].erase("password");
  return j;
}

TEST_F(WorkspaceApi, RoundTripKeepsEveryFileAndPasswordThoughThePackageHoldsNone) {
  populate();
  Result<test::HttpReply> r = test::httpRequest(srv.port(), "GET", "/api/workspace/export");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/zip");
  // The stamp is the local time as year-month-day, hyphen, hour-minute-second.
  EXPECT_TRUE(
      std::regex_match(r->header("Content-Disposition"),
                       std::regex(R"(attachment; filename=tessaline-workspace-\d{8}-\d{6}\.zip)")))
      << r->header("Content-Disposition");
  std::string pkg = r->body;
  std::map<std::string, std::string> entries = test::unzipAll(pkg);

  // Passwords leave the machine neither in the compressed bytes nor in any entry.
  for (const char* pw : {kHostPw, kCloudPw}) {
    // Searches the raw package bytes as well as each unpacked entry.
    EXPECT_EQ(pkg.find(pw), std::string::npos) << pw;
    for (const auto& [name, bytes] : entries) EXPECT_EQ(bytes.find(pw), std::string::npos) << name;
  }
  Json hosts = parseJson(entries["hosts.json"]).value();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_FALSE(hosts[0].contains("password"));
  EXPECT_FALSE(parseJson(entries["config.json"]).value()["cloud"].contains("password"));

  // Record entries first, then the five folders in walk order; nothing else.
  std::vector<std::string> want = {"manifest.json", "catalog.json",   "hosts.json", "services.json",
                                   "runs.json",     "schedules.json", "config.json"};
  for (const char* folder : {"scripts", "docs", "runs", "revisions", "logs"})
    for (const std::string& f : test::filesBelow(data() / folder))
      want.push_back(std::string(folder) + "/" + f);
  EXPECT_EQ(entryNames(pkg), want);

  Json manifest = parseJson(entries["manifest.json"]).value();
  std::vector<std::string> keys;
  for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
  // The manifest's keys come in sorted order.
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "docs", "exportedAt", "hosts", "runs", "scripts",
                                            "services", "version"}));
  EXPECT_EQ(manifest["app"], "tessaline");
  // Three scripts: seed-1 from the seed plus sc-1 and sc-2.
  EXPECT_EQ(manifest["scripts"], 3);
  EXPECT_EQ(manifest["version"], 1);
  EXPECT_TRUE(std::regex_match(manifest["exportedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
  EXPECT_TRUE(entries["catalog.json"].ends_with("}\n"));
  EXPECT_NE(entries["catalog.json"].find("uses \\u003ctags\\u003e \\u0026 more"), std::string::npos)
      << entries["catalog.json"];

  // Snapshot of the exported state, compared after the import.
  std::map<std::string, std::string> before = treeBytes(data());

  // Change the workspace, then bring the package back.
  ASSERT_TRUE(srv.store().DeleteScript("sc-2").ok());
  writeText(data() / "runs" / "run-1.log", "changed\n");
  writeText(data() / "scripts" / "stray.sh", "stray\n");
  writeText(data() / "logs" / "app.log", "local log after export\n");
  ApiReply imp = import(pkg);
  ASSERT_EQ(imp.status, 200) << imp.body;
  EXPECT_EQ(imp.json["scripts"], 3);
  EXPECT_EQ(imp.json["hosts"], 1);
  EXPECT_EQ(imp.json["dir"], data().string());

  // stray.sh is gone, which shows that scripts/ was replaced, not merged.
  std::map<std::string, std::string> after = treeBytes(data());
  EXPECT_EQ(after["logs/app.log"], "local log after export\n") << "the live program log stays";
  for (auto* m : {&before, &after}) m->erase("logs/app.log");
  // Password fields are left out of the comparison because their sealed bytes differ; the rest of
  // each file must match.
  for (const char* f : {"hosts.json", "config.json"}) {
    // Protected passwords are sealed with a fresh nonce on every write.
    EXPECT_EQ(withoutPasswords(after[f]), withoutPasswords(before[f])) << f;
    before.erase(f);
    after.erase(f);
  }
  EXPECT_EQ(after, before);
  // The package held no passwords, yet both are still usable: they are taken from the workspace
  // being replaced.
  EXPECT_EQ(srv.store().Host("host-1")->password, kHostPw);
  EXPECT_EQ(srv.store().Config().cloud.password, kCloudPw);
  // On disk the host password is stored sealed with an "enc:" prefix.
  EXPECT_NE(readText(data() / "hosts.json").find("\"password\": \"enc:"), std::string::npos);
  EXPECT_FALSE(stagingLeft());
}

// A package holds only what lies in the data directory: links to folders or files elsewhere
// are left out, and so are temporary files that a write cut short left behind.
TEST_F(WorkspaceApi, ExportLeavesOutLinksAndLeftoverTemporaryFiles) {
  populate();
  test::TempDir outside;
  writeText(outside / "secret" / "key.pem", "outside secret");
  // One link to a folder and one to a file, both pointing outside the data directory.
  fs::create_directory_symlink(outside / "secret", data() / "scripts" / "linked-dir");
  fs::create_symlink(outside / "secret" / "key.pem", data() / "docs" / "linked.md");
  // A name in the temporary-file pattern, as a write cut short would leave it.
  writeText(data() / "scripts" / "linux" / "a.sh.tmp-4242-1", "half written");
  std::vector<std::string> names = entryNames(exportPackage());
  ASSERT_FALSE(names.empty());
  // A normal file is still exported, so the empty checks below mean something.
  EXPECT_NE(std::find(names.begin(), names.end(), "runs/run-1.log"), names.end());
  for (const std::string& n : names) {
    EXPECT_EQ(n.find("linked"), std::string::npos) << n;
    EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
  }
}

// Info reports record counts and the bytes that an export would pack, with its keys in the fixed
// order listed.
TEST_F(WorkspaceApi, InfoCountsRecordsAndSumsTheFilesOfThePackage) {
  populate();
  ApiReply r = srv.call("GET", "/api/workspace");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> keys;
  for (auto it = r.json.begin(); it != r.json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "scripts", "docs", "hosts", "services", "runs",
                                            "schedules", "bytes"}));
  EXPECT_EQ(r.json["scripts"], 3);
  EXPECT_EQ(r.json["docs"], 1);
  EXPECT_EQ(r.json["services"], 1);
  EXPECT_EQ(r.json["runs"], 1);
  // Sums the sizes of top-level ".json" files and of the files under the five packed folders.
  // upgrade/next.exe.part is in neither group, so it does not count.
  int64_t sum = 0;
  for (const auto& [rel, bytes] : treeBytes(data())) {
    bool top = rel.find('/') == std::string::npos;
    bool packed = rel.starts_with("scripts/") || rel.starts_with("docs/") ||
                  rel.starts_with("runs/") || rel.starts_with("revisions/") ||
                  rel.starts_with("logs/");
    bool record = top && rel.ends_with(".json");
    if (packed || record) sum += static_cast<int64_t>(bytes.size());
  }
  EXPECT_EQ(r.json["bytes"], sum);
}

struct Refused {
  const char* what;
  std::vector<std::pair<std::string, std::string>> entries;
  std::string message;  // exact, or a prefix when it ends in ": "
  // Entry whose checksum is broken after zipping, or nullptr for none.
  const char* corrupt = nullptr;
};

TEST_F(WorkspaceApi, EveryRefusedPackageLeavesTheWorkspaceByteIdentical) {
  populate();
  const std::string manifest = R"({"app":"tessaline","version":1})";
  const std::string catalog = R"({"scripts":[],"docs":[]})";
  // app is compared with case, and a missing app shows as empty. A version given as text fails the
  // parse. Backslashes are reported as slashes. Drive letters, UNC paths and ".." elements are
  // refused. A missing or invalid catalog, hosts or config file is refused. For the bad checksum,
  // any non-empty message is accepted.
  std::vector<Refused> cases = {
      {"no manifest",
       {{"catalog.json", catalog}},
       "导出包缺少 manifest.json，不是 Tessaline 工作区包"},
      {"other app",
       {{"manifest.json", R"({"app":"other"})"}, {"catalog.json", catalog}},
       "导出包标识不符（app=other）"},
      {"app in another case",
       {{"manifest.json", R"({"app":"Tessaline"})"}, {"catalog.json", catalog}},
       "导出包标识不符（app=Tessaline）"},
      {"empty app",
       {{"manifest.json", R"({"version":1})"}, {"catalog.json", catalog}},
       "导出包标识不符（app=）"},
      {"version as text",
       {{"manifest.json", R"({"app":"tessaline","version":"1"})"}, {"catalog.json", catalog}},
       "manifest.json 解析失败: "},
      {"manifest not JSON",
       {{"manifest.json", "{"}, {"catalog.json", catalog}},
       "manifest.json 解析失败: "},
      {"parent in a script path",
       {{"manifest.json", manifest}, {"catalog.json", catalog}, {"scripts/../evil.sh", "x"}},
       "导出包含非法路径: scripts/../evil.sh"},
      {"parent element inside a path",
       {{"manifest.json", manifest}, {"catalog.json", catalog}, {"docs\\x\\..\\..\\b.md", "x"}},
       "导出包含非法路径: docs/x/../../b.md"},
      {"drive letter",
       {{"manifest.json", manifest}, {"catalog.json", catalog}, {"C:/x.txt", "x"}},
       "导出包含非法路径: C:/x.txt"},
      {"UNC path",
       {{"manifest.json", manifest}, {"catalog.json", catalog}, {"\\\\server\\share\\x", "x"}},
       "导出包含非法路径: //server/share/x"},
      {"no catalog",
       {{"manifest.json", manifest}, {"scripts/a.sh", "x"}},
       "导出包 catalog.json 无效: "},
      {"invalid catalog",
       {{"manifest.json", manifest}, {"catalog.json", R"({"scripts":5})"}},
       "导出包 catalog.json 无效: "},
      {"invalid hosts",
       {{"manifest.json", manifest}, {"catalog.json", catalog}, {"hosts.json", "[{"}},
       "导出包 hosts.json 无效: "},
      {"invalid config",
       {{"manifest.json", manifest}, {"catalog.json", catalog}, {"config.json", "[]"}},
       "导出包 config.json 无效: "},
      {"bad checksum",
       {{"manifest.json", manifest}, {"catalog.json", catalog}, {"scripts/x.sh", "echo damaged\n"}},
       "",
       "scripts/x.sh"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    std::string pkg = test::makeZip(c.entries);
    if (c.corrupt) test::breakChecksum(pkg, c.corrupt);
    // Snapshot taken per case, so each refusal is checked on its own.
    std::map<std::string, std::string> before = treeBytes(data());
    ApiReply r = import(pkg);
    EXPECT_EQ(r.status, 400) << r.body;
    std::string msg = r.json.value("error", "");
    if (c.message.empty()) {
      EXPECT_FALSE(msg.empty());
    } else if (c.message.ends_with(": ")) {
      // A prefix match also requires detail after the prefix.
      EXPECT_TRUE(msg.starts_with(c.message) && msg.size() > c.message.size()) << msg;
    } else {
      EXPECT_EQ(msg, c.message);
    }
    EXPECT_EQ(treeBytes(data()), before);
    // No staging folder remains after any refusal.
    EXPECT_FALSE(stagingLeft());
  }

  // Not a ZIP at all, and a package past 64 MiB (which would arrive cut off).
  std::map<std::string, std::string> before = treeBytes(data());
  ApiReply junk = import("not a zip file");
  EXPECT_EQ(junk.status, 400);
  EXPECT_EQ(junk.json.value("error", ""), "无法读取 zip 导出包");
  std::string big = test::makeZip({{"manifest.json", manifest}, {"catalog.json", catalog}});
  // Padded with blanks to 64 MiB plus one byte (67108865). It gets the same message as junk, not a
  // partial import.
  big.resize((64u << 20) + 1, ' ');
  ApiReply huge = import(big);
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.json.value("error", ""), "无法读取 zip 导出包");
  EXPECT_EQ(treeBytes(data()), before);
  // The sealed host password still opens after all these refusals.
  EXPECT_EQ(srv.store().Host("host-1")->password, kHostPw);
}

TEST_F(WorkspaceApi, AcceptedPackageMayLeaveRecordsOutAndMergesLogs) {
  populate();
  // A run saved as "running" with a zero end time. After import it is marked failed (see the end
  // of this test).
  std::string runs =
      R"([{"id":"run-9","scriptId":"sc-1","status":"running","exitCode":0,"startedAt":"2025-01-31T23:59:59Z","endedAt":"0001-01-01T00:00:00Z"}])";
  std::string pkg = test::makeZip({
      {"readme.txt", "ignored"},
      {"Catalog.json", R"({"scripts":5})"},  // another letter case: ignored, not parsed
      {"manifest.json", R"({"app":"quillnest","version":7} trailing text)"},
      {"catalog.json", R"({"scripts":[],"docs":[{"id":"d","title":"T","file":"d.md"}]})"},
      {"docs/d.md", "# T\n"},
      {"docs/notes..v2.md", "# v2\n"},  // dots inside a name are no parent element
      {"runs.json", runs},
      {"logs/app.log", "the package's program log\n"},
      {"logs/sub/extra.log", "extra\n"},
      {"scripts/", ""},
  });
  ApiReply r = import(pkg);
  ASSERT_EQ(r.status, 200) << r.body;
  // A package without hosts.json imports with no hosts.
  EXPECT_EQ(r.json["hosts"], 0) << "no hosts.json: no hosts";
  EXPECT_EQ(r.json["docs"], 1);
  // Without config.json, the local update source and cloud password are kept.
  EXPECT_EQ(srv.store().Config().updateSource, "https://127.0.0.1:9/rel");
  EXPECT_EQ(srv.store().Config().cloud.password, kCloudPw);
  // logs/ is merged: local app.log and old.log stay, and the package's sub/extra.log is added.
  EXPECT_EQ(readText(data() / "logs" / "app.log"), "local program log\n");
  EXPECT_EQ(readText(data() / "logs" / "old.log"), "older log\n");
  EXPECT_EQ(readText(data() / "logs" / "sub" / "extra.log"), "extra\n");
  EXPECT_EQ(readText(data() / "docs" / "notes..v2.md"), "# v2\n");
  // Top-level files other than the record files are not extracted.
  EXPECT_FALSE(fs::exists(data() / "readme.txt"));
  // The directory entry "scripts/" leaves an empty folder.
  EXPECT_EQ(test::filesBelow(data() / "scripts"), std::set<std::string>{});
  std::optional<tess::Run> run = srv.store().Run("run-9");
  ASSERT_TRUE(run);
  // An imported run that was still running ends as failed with exit code -1.
  EXPECT_EQ(run->status, "failed");
  EXPECT_EQ(run->exitCode, -1);
}

// A package of many files is extracted by several threads: every file arrives whole, a name
// given twice keeps its last bytes, and of two faulty entries the first in package order is
// the one reported, whichever thread met it.
TEST_F(WorkspaceApi, ManyEntriesArriveWholeAndTheFirstFaultInOrderIsReported) {
  populate();
  const std::string manifest = R"({"app":"tessaline","version":1})";
  std::vector<std::pair<std::string, std::string>> entries = {
      {"manifest.json", manifest}, {"catalog.json", R"({"scripts":[],"docs":[]})"}};
  // The first copy of each doubled name is large and the second follows at once, so that a
  // second writer racing the first would leave a mix of both.
  std::map<std::string, std::string> want;
  // Each of 8 names comes twice: first 1 MiB of "a", then a short text. The later entry must win
  // whole.
  for (int i = 0; i < 8; ++i) {
    std::string name = "scripts/twice-" + std::to_string(i) + ".sh";
    entries.push_back({name, std::string(1 << 20, 'a')});
    entries.push_back({name, "echo second\n"});
    want[name] = "echo second\n";
  }
  // 60 logs of i*3000+2 bytes each (i=2 gives 6002), with a letter that cycles every 26, so a
  // mixed-up file would show.
  for (int i = 0; i < 60; ++i) {
    std::string name = "runs/run-" + std::to_string(i) + ".log";
    std::string bytes = std::string(static_cast<size_t>(i) * 3000 + 1, static_cast<char>('a' + i % 26)) + "\n";
    entries.push_back({name, bytes});
    want[name] = bytes;
  }
  ApiReply ok = import(test::makeZip(entries));
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::map<std::string, std::string> got = treeBytes(data());
  for (const auto& [name, bytes] : want) EXPECT_EQ(got[name], bytes) << name;
  EXPECT_FALSE(stagingLeft());

  // Two faults of different kinds: a damaged entry and a file name too long for the disk.
  const std::string damaged = "scripts/damaged.sh", tooLong = "scripts/" + std::string(300, 'n');
  // Builds a package from the manifest and catalog (the first two entries), 40 fillers of 20000
  // bytes, and each faulty entry followed by 20 small docs named from the four characters after
  // "scripts/". Returns the refusal message with the staging name masked.
  auto refusal = [&](const std::vector<std::string>& faulty) {
    std::vector<std::pair<std::string, std::string>> pkg(entries.begin(), entries.begin() + 2);
    for (int i = 0; i < 40; ++i)
      pkg.push_back({"docs/filler-" + std::to_string(i) + ".md", std::string(20000, 'f')});
    for (const std::string& name : faulty) {
      pkg.push_back({name, "echo faulty\n"});
      for (int i = 0; i < 20; ++i)
        pkg.push_back({"docs/" + name.substr(8, 4) + std::to_string(i) + ".md", "after\n"});
    }
    std::string zip = test::makeZip(pkg);
    // The checksum is broken only when the damaged entry is part of the package.
    if (std::find(faulty.begin(), faulty.end(), damaged) != faulty.end())
      test::breakChecksum(zip, damaged);
    ApiReply r = import(zip);
    EXPECT_EQ(r.status, 400) << r.body;
    // A message naming the file names it in the staging folder, whose name differs each time.
    return std::regex_replace(r.json.value("error", ""), std::regex("\\.import-[0-9a-f]+"), ".import-*");
  };
  const std::string damagedAlone = refusal({damaged}), tooLongAlone = refusal({tooLong});
  // The two faults give different messages, so the next checks can tell which one was reported.
  EXPECT_NE(damagedAlone, tooLongAlone);
  // Each of the two faults is reported only when it comes first in package order.
  EXPECT_EQ(refusal({damaged, tooLong}), damagedAlone);
  EXPECT_EQ(refusal({tooLong, damaged}), tooLongAlone);
  EXPECT_FALSE(stagingLeft());
}

// The live runs are stopped only for a package that passed every check: an empty body is
// no ZIP at all, and a ZIP that fails a later check stops nothing either.
TEST_F(WorkspaceApi, RefusedPackagesStopNoLiveRun) {
  populate();
  // A runner over the same store, attached so that import can stop live runs. It is detached at
  // the end, before it is destroyed.
  Runner runner(srv.store());
  srv.api().runner = &runner;
  tess::Script s;
  s.id = "sc-long";
  s.name = "long";
  s.file = "long.sh";
  s.os = "linux";
  s.lang = "bash";
  ASSERT_TRUE(srv.store().UpsertScript("sleep 30\n", s).ok());
  RunRequest req;
  req.scriptId = "sc-long";
  req.target = "local";
  // A local run of sleep 30 that stays live unless something stops it.
  Result<tess::Run> started = runner.Start(req);
  ASSERT_TRUE(started.ok()) << started.error().message;

  const std::string manifest = R"({"app":"tessaline","version":1})";
  struct Case {
    const char* what;
    std::string body;
    std::string message;
  } cases[] = {
      {"empty body", "", "无法读取 zip 导出包"},
      {"no manifest", test::makeZip({{"catalog.json", "{}"}}),
       "导出包缺少 manifest.json，不是 Tessaline 工作区包"},
      {"illegal path",
       test::makeZip({{"manifest.json", manifest}, {"catalog.json", "{}"}, {"../x", "x"}}),
       "导出包含非法路径: ../x"},
      {"control character in a name",
       test::makeZip(
           {{"manifest.json", manifest}, {"catalog.json", "{}"}, {"scripts/a\tb.sh", "x"}}),
       "导出包含非法路径: scripts/a\tb.sh"},
      {"no catalog", test::makeZip({{"manifest.json", manifest}}), "导出包 catalog.json 无效: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApiReply r = import(c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    std::string msg = r.json.value("error", "");
    // An exact match, or a prefix match for messages ending in ": ".
    EXPECT_TRUE(msg == c.message || (c.message.ends_with(": ") && msg.starts_with(c.message)))
        << msg;
    // After each refusal the run is still live.
    EXPECT_FALSE(runner.Live(started->id)->finished());
  }
  // Waits up to 5 s for the run to stop. finished() then shows the check above could tell a
  // stopped run from a live one.
  runner.StopAll(std::chrono::seconds(5));
  EXPECT_TRUE(runner.Live(started->id)->finished());
  srv.api().runner = nullptr;
}

TEST_F(WorkspaceApi, ClearAndResetStopLiveRunsAndKeepConfigurationAndLogs) {
  populate();
  Runner runner(srv.store());
  srv.api().runner = &runner;
  tess::Script s;
  s.id = "sc-long";
  s.name = "long";
  s.file = "long.sh";
  s.os = "linux";
  s.lang = "bash";
  ASSERT_TRUE(srv.store().UpsertScript("sleep 30\n", s).ok());
  RunRequest req;
  req.scriptId = "sc-long";
  req.target = "local";
  Result<tess::Run> started = runner.Start(req);
  ASSERT_TRUE(started.ok()) << started.error().message;

  // The request body is ignored.
  ApiReply clear = srv.call("POST", "/api/workspace/clear", std::string("ignored body"));
  ASSERT_EQ(clear.status, 200) << clear.body;
  // Clear stops the live run before removing records.
  EXPECT_TRUE(runner.Live(started->id)->finished());
  // Every record count is zero after clear.
  for (const char* k : {"scripts", "docs", "hosts", "services", "runs", "schedules"})
    EXPECT_EQ(clear.json[k], 0) << k;
  EXPECT_EQ(test::filesBelow(data() / "scripts"), std::set<std::string>{});
  // Clear keeps logs and configuration, including the cloud password.
  EXPECT_EQ(readText(data() / "logs" / "old.log"), "older log\n");
  EXPECT_EQ(srv.store().Config().cloud.password, kCloudPw);

  ApiReply reset = srv.call("POST", "/api/workspace/reset");
  ASSERT_EQ(reset.status, 200) << reset.body;
  // Reset brings back the seed's one script and no hosts, and keeps the update source.
  EXPECT_EQ(reset.json["scripts"], 1);
  EXPECT_EQ(reset.json["hosts"], 0);
  EXPECT_EQ(srv.store().Scripts().at(0).id, "seed-1");
  EXPECT_EQ(readText(data() / "scripts" / "linux" / "seed.sh"), "echo seed\n");
  EXPECT_EQ(srv.store().Config().updateSource, "https://127.0.0.1:9/rel");
  srv.api().runner = nullptr;
}

TEST_F(WorkspaceApi, EmptyWorkspaceExportsTheManifestAndSixRecordFiles) {
  // Clears the store directly, without the API.
  ASSERT_TRUE(srv.store().Clear().ok());
  std::vector<std::string> names = entryNames(exportPackage());
  // Even an empty workspace exports the manifest and the six record files, in this fixed order.
  ASSERT_GE(names.size(), 7u);
  EXPECT_EQ(
      std::vector<std::string>(names.begin(), names.begin() + 7),
      (std::vector<std::string>{"manifest.json", "catalog.json", "hosts.json", "services.json",
                                "runs.json", "schedules.json", "config.json"}));
  // Everything after them lies under logs/, since clear keeps logs.
  for (size_t i = 7; i < names.size(); ++i) EXPECT_TRUE(names[i].starts_with("logs/")) << names[i];
}

TEST_F(WorkspaceApi, PackagesOpenWithUnzipAndBsdtarAndInfoZipPackagesImport) {
  populate();
  test::TempDir tmp;
  std::string pkg = exportPackage();
  writeText(tmp / "ws.zip", pkg);
  // unzip -t checks every entry's integrity and exits with 0 when there are no errors.
  auto [unzipRc, unzipOut] = test::runShell("unzip -t " + (tmp / "ws.zip").string());
  EXPECT_EQ(unzipRc, 0) << unzipOut;
  EXPECT_NE(unzipOut.find("No errors detected"), std::string::npos) << unzipOut;
  // bsdtar unpacks into tmp, so the run log must come out at tmp/runs/run-1.log with its bytes.
  auto [tarRc, tarOut] =
      test::runShell("bsdtar -xf " + (tmp / "ws.zip").string() + " -C " + tmp.path().string() +
                     " && cat " + (tmp / "runs" / "run-1.log").string());
  EXPECT_EQ(tarRc, 0) << tarOut;
  EXPECT_EQ(tarOut, "line 1\nline 2\n");

  // A folder zipped by Info-ZIP (with its folder entries) imports as well.
  fs::path src = tmp / "src";
  // The package is built by hand as a folder, then zipped with the zip tool.
  writeText(src / "manifest.json", R"({"app":"tessaline","version":1})");
  writeText(
      src / "catalog.json",
      R"({"scripts":[{"id":"sc-z","name":"z","file":"tools/z.sh","os":"linux","lang":"bash"}],"docs":[]})");
  writeText(src / "scripts" / "tools" / "z.sh", "echo zipped\n");
  // zip -r also stores folder entries, which the import must accept. -6 sets the compression
  // level.
  auto [zipRc, zipOut] = test::runShell("cd " + src.string() + " && zip -q -r -6 ../infozip.zip .");
  ASSERT_EQ(zipRc, 0) << zipOut;
  ApiReply r = import(readText(tmp / "infozip.zip"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["scripts"], 1);
  EXPECT_EQ(readText(data() / "scripts" / "tools" / "z.sh"), "echo zipped\n");
  // The package has no hosts.json, so host-1 from populate is gone after the import.
  EXPECT_EQ(srv.store().Host("host-1"), std::nullopt);
}

}  // namespace
}  // namespace tess
