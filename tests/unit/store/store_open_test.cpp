// Opening a data directory, record file writing and the configuration operations.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/json.h"
#include "store/record_files.h"
#include "store/store.h"
#include "support/store_fixture.h"
#include "support/test_tree.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::StoreFixture;
using test::TestTree;
using test::writeText;

// A one-script, one-document library that keeps counts and file names in these tests predictable.
const char* kSmallCatalog = R"({"scripts":[{"id":"a","name":"A","file":"linux/a.sh","os":"linux",
  "app":"general","category":"tool","risk":"readonly","desc":"","usage":"","args":"",
  "params":null,"files":null,"docs":null}],
  "docs":[{"id":"d","title":"D","file":"d.md"}]})";

// Function-local statics build the tree once, and it lives as long as any store opened on it.
// smallSeed shares one SeedLibrary across tests in the same way.
TestTree& smallTree() {
  static TestTree t({{"catalog.json", kSmallCatalog},
                     {"docs/d.md", "# D\n"},
                     {"scripts/linux/a.sh", "echo a\n"}});
  return t;
}

SeedLibrary& smallSeed() {
  static SeedLibrary lib(smallTree().tree());
  return lib;
}

// Returns only the permission bits. A failed stat gives 0, so a missing file never matches an
// expected mode.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

Host linuxHost(const std::string& id, const std::string& password = "") {
  Host h;
  h.id = id;
  h.name = id;
  h.addr = "127.0.0.1";
  h.user = "root";
  h.password = password;
  h.os = "linux";
  return h;
}

// The first open creates the four folders with mode 0755 and copies every library file with mode
// 0644. The other record files are written only by a first change, so none exist yet. Scripts and
// Docs come from the copied catalog in its order.
TEST(StoreOpen, EmptyDirectoryReceivesTheWholeLibraryAndNoOtherRecordFile) {
  StoreFixture fx;
  auto s = fx.mustOpen();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Dir().is_absolute());
  for (const char* d : {"scripts", "docs", "runs", "revisions"}) {
    EXPECT_TRUE(fs::is_directory(fx.dataDir() / d)) << d;
    EXPECT_EQ(modeOf(fx.dataDir() / d), 0755u) << d;
  }
  std::vector<std::string_view> paths = kSeedFS.paths();
  ASSERT_FALSE(paths.empty());
  for (std::string_view p : paths) {
    fs::path f = fx.dataDir() / std::string(p);
    EXPECT_EQ(readText(f), std::string(*kSeedFS.find(p))) << p;
    EXPECT_EQ(modeOf(f), 0644u) << p;
  }
  for (const char* f : {"hosts.json", "services.json", "runs.json", "schedules.json", "config.json"})
    EXPECT_FALSE(fs::exists(fx.dataDir() / f)) << f;

  Catalog lib;
  ASSERT_TRUE(fromJson(*parseJson(*kSeedFS.find("catalog.json")), lib));
  ASSERT_EQ(s->Scripts().size(), lib.scripts.size());
  EXPECT_EQ(s->Docs().size(), lib.docs.size());
  EXPECT_EQ(s->Scripts().front().id, lib.scripts.front().id);
}

// The relative path is resolved against the working directory at open time, and the trailing slash
// is dropped: "rel/data/" becomes tmp/rel/data. The old directory is restored before any
// assertion, so a failure can't leave the process inside the temporary folder.
TEST(StoreOpen, ARelativeDirectoryIsHeldAsAnAbsolutePath) {
  test::TempDir tmp;
  fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  StoreOptions opts;
  opts.protector = newDataProtector(tmp / "key");
  opts.seed = &smallSeed();
  auto s = newStore("rel/data/", opts);
  fs::current_path(old);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)->Dir(), tmp.path() / "rel" / "data");
  EXPECT_TRUE(fs::exists(tmp / "rel/data/catalog.json"));
}

// Without catalog.json the next open seeds again. The library copy overwrites the edited a.sh. The
// catalog lists only library scripts, so "mine" drops out of the list although scripts/m.sh stays
// on disk. hosts.json is left as it was.
TEST(StoreOpen, DeletedCatalogBringsTheLibraryBackAndKeepsTheOtherRecords) {
  StoreFixture fx;
  {
    auto s = fx.mustOpen(&smallSeed());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->UpsertHost(linuxHost("h1")));
    Script mine;
    mine.id = "mine";
    mine.file = "m.sh";
    mine.os = "linux";
    ASSERT_TRUE(s->UpsertScript("echo m\n", mine));
    ASSERT_EQ(s->Scripts().size(), 2u);
  }
  writeText(fx.dataDir() / "scripts/linux/a.sh", "edited\n");
  fs::remove(fx.dataDir() / "catalog.json");

  auto s = fx.mustOpen(&smallSeed());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Scripts().size(), 1u);
  EXPECT_EQ(s->Scripts()[0].id, "a");
  EXPECT_EQ(readText(fx.dataDir() / "scripts/linux/a.sh"), "echo a\n");
  EXPECT_EQ(readText(fx.dataDir() / "scripts/m.sh"), "echo m\n");
  ASSERT_EQ(s->Hosts().size(), 1u);
  EXPECT_EQ(s->Hosts()[0].id, "h1");
}

// A workspace import writes everything new into its staging folder, marks it committed and
// then renames it into place. A crash at any point of that renaming is completed at the next
// start; a crash before the mark leaves the old workspace, and its staging folder goes once it
// is an hour old.
TEST(StoreOpen, AnInterruptedImportIsCompletedOnceCommittedAndIgnoredBefore) {
  const char* newCatalog = R"({"scripts":[{"id":"b","name":"B","file":"linux/b.sh","os":"linux",
    "app":"general","category":"tool","risk":"readonly","desc":"","usage":"","args":"",
    "params":null,"files":null,"docs":null}],"docs":[{"id":"e","title":"E","file":"e.md"}]})";
  // Each stage is a point where a crash could stop the import: before any rename, after scripts
  // moved, after the folders and catalog moved, and two uncommitted cases, one recent and one
  // older than the hour limit.
  enum Stage {
    NothingMoved, ScriptsMovedDocsAside, FoldersMovedCatalogMoved, NotCommitted, NotCommittedOld
  };
  for (Stage stage : {NothingMoved, ScriptsMovedDocsAside, FoldersMovedCatalogMoved, NotCommitted,
                      NotCommittedOld}) {
    SCOPED_TRACE(stage);
    StoreFixture fx;
    {
      auto s = fx.mustOpen(&smallSeed());
      ASSERT_TRUE(s);
      ASSERT_TRUE(s->UpsertHost(linuxHost("old-host")));
    }
    // The staging folder holds new scripts, docs and empty runs and revisions folders, plus
    // records under .records. Its staged hosts list is empty.
    const fs::path dir = fx.dataDir(), st = dir / ".import-0123456789abcdef";
    writeText(st / "scripts/linux/b.sh", "echo b\n");
    writeText(st / "docs/e.md", "# E\n");
    fs::create_directories(st / "runs");
    fs::create_directories(st / "revisions");
    writeText(st / ".records/catalog.json", newCatalog);
    writeText(st / ".records/hosts.json", "[]");
    // Only the .commit mark decides whether the next start finishes the import or discards it.
    const bool committed = stage != NotCommitted && stage != NotCommittedOld;
    if (committed) writeText(st / ".commit", "import\n");
    // This folder's name lacks the ".import-" prefix, so startup must leave it alone.
    writeText(dir / "import-plain/f", "x");  // not a staging folder
    // Two hours is past the one-hour limit, so this uncommitted folder is removed at start, while
    // the recent NotCommitted one is kept.
    if (stage == NotCommittedOld)
      fs::last_write_time(st, fs::file_time_type::clock::now() - std::chrono::hours(2));
    // The renames mimic how far an import got: each live folder goes aside as .live-<name>, the
    // staged one takes its place, and the catalog moves last.
    auto move = [](const fs::path& from, const fs::path& to) { fs::rename(from, to); };
    if (stage == ScriptsMovedDocsAside || stage == FoldersMovedCatalogMoved) {
      move(dir / "scripts", st / ".live-scripts");
      move(st / "scripts", dir / "scripts");
      move(dir / "docs", st / ".live-docs");
    }
    if (stage == FoldersMovedCatalogMoved) {
      move(st / "docs", dir / "docs");
      for (const char* f : {"runs", "revisions"}) {
        move(dir / f, st / (std::string(".live-") + f));
        move(st / f, dir / f);
      }
      move(st / ".records/catalog.json", dir / "catalog.json");
    }

    auto s = fx.mustOpen(&smallSeed());
    ASSERT_TRUE(s);
    EXPECT_TRUE(fs::exists(dir / "import-plain/f"));
    // Uncommitted: the old workspace stays in use, with script "a" and its single host.
    if (!committed) {
      ASSERT_EQ(s->Scripts().size(), 1u);
      EXPECT_EQ(s->Scripts()[0].id, "a");
      EXPECT_EQ(s->Hosts().size(), 1u);
      EXPECT_EQ(fs::exists(st), stage == NotCommitted)
          << "a young one may belong to an import still running";
      continue;
    }
    // Committed: from any stage, start completes the renames, so the staged catalog, docs and
    // empty hosts list take effect and the staging folder is removed.
    ASSERT_EQ(s->Scripts().size(), 1u);
    EXPECT_EQ(s->Scripts()[0].id, "b");
    EXPECT_EQ(readText(dir / "scripts/linux/b.sh"), "echo b\n");
    EXPECT_FALSE(fs::exists(dir / "scripts/linux/a.sh"));
    ASSERT_EQ(s->Docs().size(), 1u);
    EXPECT_EQ(readText(dir / "docs/e.md"), "# E\n");
    EXPECT_TRUE(s->Hosts().empty());
    EXPECT_FALSE(fs::exists(st));
  }
}

// An import answers before the replaced workspace is removed from its staging folder. A program
// that ended in between leaves the finished folder with its mark: the next start removes it and
// keeps what changed after the import.
TEST(StoreOpen, AFinishedImportLeftUnremovedGoesAtTheNextStartKeepingLaterChanges) {
  StoreFixture fx;
  {
    auto s = fx.mustOpen(&smallSeed());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->UpsertHost(linuxHost("added-after-import")));
  }
  const fs::path dir = fx.dataDir(), st = dir / ".import-0123456789abcdef";
  // These copies hold the records as they were after the later change, for comparison after
  // reopening.
  const std::string catalog = readText(dir / "catalog.json"), hosts = readText(dir / "hosts.json");
  // What a finished import leaves: the replaced folders aside, the record folder emptied by
  // the renames, the mark.
  writeText(st / ".live-scripts/linux/replaced.sh", "echo replaced\n");
  writeText(st / ".live-docs/replaced.md", "# replaced\n");
  fs::create_directories(st / ".live-runs");
  fs::create_directories(st / ".records");
  writeText(st / ".commit", "import\n");

  // The mark is present but .records is empty, so start only deletes the staging folder and the
  // current records stay as they are.
  auto s = fx.mustOpen(&smallSeed());
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(st));
  EXPECT_EQ(readText(dir / "catalog.json"), catalog);
  EXPECT_EQ(readText(dir / "hosts.json"), hosts);
  EXPECT_EQ(readText(dir / "scripts/linux/a.sh"), "echo a\n");
  EXPECT_FALSE(fs::exists(dir / "scripts/linux/replaced.sh"));
  ASSERT_EQ(s->Hosts().size(), 1u);
  EXPECT_EQ(s->Hosts()[0].id, "added-after-import");
}

// The parser's own message is obtained at runtime, so the test doesn't depend on its wording.
TEST(StoreOpen, EachBadRecordFileFailsWithItsOwnPrefixAndTheParserMessage) {
  std::string parserMsg = parseJson("{bad").error().message;
  ASSERT_FALSE(parserMsg.empty());
  struct Case {
    const char* file;
    const char* content;
    std::string want;
  };
  const Case cases[] = {
      {"catalog.json", "{bad", "load catalog: " + parserMsg},
      {"hosts.json", "{bad", "load hosts: " + parserMsg},
      {"runs.json", "{bad", "load runs: " + parserMsg},
      {"services.json", "{bad", "load services: " + parserMsg},
      {"schedules.json", "{bad", "load schedules: " + parserMsg},
      {"config.json", "{bad", "load config: " + parserMsg},
  };
  // A fresh directory per case means only one record file is bad. The first open creates the
  // layout, and the bad file is written over it.
  for (const Case& c : cases) {
    StoreFixture fx;
    ASSERT_TRUE(fx.open(&smallSeed()));
    writeText(fx.dataDir() / c.file, c.content);
    auto s = fx.open(&smallSeed());
    ASSERT_FALSE(s) << c.file;
    EXPECT_EQ(s.error().message, c.want);
  }

  // A value of the wrong kind fails the same way, and hosts.json is looked at before runs.json.
  StoreFixture fx;
  ASSERT_TRUE(fx.open(&smallSeed()));
  writeText(fx.dataDir() / "hosts.json", R"({"id":"x"})");
  writeText(fx.dataDir() / "runs.json", "{bad");
  auto s = fx.open(&smallSeed());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("load hosts: ")) << s.error().message;
}

// A regular file sits where the data folder should be, and the error names that path.
TEST(StoreOpen, FolderAndLibraryFailuresAreReturned) {
  StoreFixture fx;
  writeText(fx.dataDir(), "a file where the folder belongs");
  auto s = fx.open(&smallSeed());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find(fx.dataDir().string()), std::string::npos) << s.error().message;

  // The library can't be copied: the error comes back and no catalog.json is left behind,
  // so the next start copies the library again.
  StoreFixture fx2;
  // A folder at docs/d.md makes copying that file fail. catalog.json must still be absent
  // afterwards, which shows it is written after the other files. That absence is what makes the
  // next open seed again, and it succeeds once the obstacle is gone.
  fs::create_directories(fx2.dataDir() / "docs/d.md/blocked");
  auto s2 = fx2.open(&smallSeed());
  ASSERT_FALSE(s2);
  EXPECT_NE(s2.error().message.find("d.md"), std::string::npos) << s2.error().message;
  EXPECT_FALSE(fs::exists(fx2.dataDir() / "catalog.json"));
  fs::remove_all(fx2.dataDir() / "docs/d.md");
  EXPECT_TRUE(fx2.open(&smallSeed()));
}

// A kill during a save leaves its temporary file behind; nothing writes yet at start, so
// every file of that form is such a leftover.
TEST(StoreOpen, LeftoverTemporaryFilesAreRemovedAndOtherFilesKept) {
  StoreFixture fx;
  ASSERT_TRUE(fx.open(&smallSeed()));
  // Removed: names ending in ".tmp", or in ".tmp-" followed by two dash-separated numbers, found
  // in any subfolder. Kept: "tmp" elsewhere in the name, or only one number after ".tmp-".
  const char* leftovers[] = {"scripts/a.sh.tmp-123-4", "scripts/sub/b.ps1.tmp-9-10",
                             "docs/n.md.tmp-77-1",     "revisions/sc-1/x.json.tmp-5-6",
                             "hosts.json.tmp-42-7",    "catalog.json.tmp"};
  const char* kept[] = {"scripts/tmp-1-2.sh", "scripts/a.tmp-x.sh", "scripts/b.sh.tmp-1",
                        "docs/plan.tmp.md", "runs/run-1.log"};
  for (const char* f : leftovers) writeText(fx.dataDir() / f, "left over");
  for (const char* f : kept) writeText(fx.dataDir() / f, "keep");
  auto s = fx.mustOpen(&smallSeed());
  ASSERT_TRUE(s);
  for (const char* f : leftovers) EXPECT_FALSE(fs::exists(fx.dataDir() / f)) << f;
  for (const char* f : kept) EXPECT_EQ(readText(fx.dataDir() / f), "keep") << f;
}

// Runs stored as "running" are loaded as "failed". Exit code -1 and the zero end time stay as they
// were. runs.json keeps its exact bytes because loading doesn't save.
TEST(StoreOpen, RunsLeftRunningBecomeFailedInMemoryOnly) {
  StoreFixture fx;
  ASSERT_TRUE(fx.open(&smallSeed()));
  const std::string runs = R"([
    {"id":"run-3","scriptId":"a","status":"running","exitCode":-1,"startedAt":"2025-01-31T10:00:00Z","endedAt":"0001-01-01T00:00:00Z"},
    {"id":"run-2","scriptId":"a","status":"success","exitCode":0,"startedAt":"2025-01-31T09:00:00Z","endedAt":"2025-01-31T09:01:00Z"},
    {"id":"run-1","scriptId":"a","status":"running","exitCode":-1,"startedAt":"2025-01-31T08:00:00Z","endedAt":"0001-01-01T00:00:00Z"}])";
  writeText(fx.dataDir() / "runs.json", runs);
  auto s = fx.mustOpen(&smallSeed());
  ASSERT_TRUE(s);
  std::vector<tess::Run> got = s->Runs();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].status, "failed");
  EXPECT_EQ(got[0].exitCode, -1);
  EXPECT_TRUE(got[0].endedAt.isZero());
  EXPECT_EQ(got[1].status, "success");
  EXPECT_EQ(got[1].exitCode, 0);
  EXPECT_EQ(got[2].status, "failed");
  EXPECT_EQ(readText(fx.dataDir() / "runs.json"), runs);
}

// The name the next write of `path` in this process uses: uniqueTempPath counts up by one.
fs::path nextTempPath(const fs::path& path) {
  // Calling uniqueTempPath uses up one number. If it returns hosts.json.tmp-123-4, this returns
  // hosts.json.tmp-123-5, the name the next save will pick.
  std::string s = uniqueTempPath(path).string();
  size_t dash = s.rfind('-');
  return s.substr(0, dash + 1) + std::to_string(std::stoul(s.substr(dash + 1)) + 1);
}

// The first save finds a link at its unique temporary name and fails without writing through it:
// the outside file keeps its text and hosts.json isn't created. The second save takes a newer
// number and succeeds. It writes the indented form with no trailing newline and mode 0600, and
// leaves no temporary file.
TEST(RecordFiles, SaveWritesTheIndentedFormPrivatelyAndNeverFollowsALinkAtATemporaryName) {
  test::TempDir tmp;
  test::TempDir outside;
  fs::path f = tmp / "hosts.json";
  // Links planted at the old fixed temporary name and at the next unique one: a write through
  // either would overwrite the file outside.
  writeText(outside / "victim", "keep me");
  fs::create_symlink(outside / "victim", tmp / "hosts.json.tmp");
  fs::create_symlink(outside / "victim", nextTempPath(f));
  Host h = linuxHost("h1");
  EXPECT_FALSE(saveJSON(f, toJsonList(std::vector<Host>{h})));
  EXPECT_EQ(readText(outside / "victim"), "keep me");
  EXPECT_FALSE(fs::exists(f));

  ASSERT_TRUE(saveJSON(f, toJsonList(std::vector<Host>{h})));
  EXPECT_EQ(readText(outside / "victim"), "keep me");
  EXPECT_EQ(readText(f), dumpJson(toJsonList(std::vector<Host>{h}), JsonStyle::Indented));
  EXPECT_TRUE(readText(f).starts_with("[\n  {\n    \"id\": \"h1\""));
  EXPECT_NE(readText(f).back(), '\n');
  EXPECT_EQ(modeOf(f), 0600u);
  for (const auto& e : fs::directory_iterator(tmp.path()))  // the planted links aside
    if (!e.is_symlink()) EXPECT_FALSE(isTempName(e.path().filename().string())) << e.path();

  std::vector<Host> back;
  ASSERT_TRUE(loadJSON(f, back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].id, "h1");
}

// A folder placed at the predicted temporary name makes the next save fail. The error names that
// temporary file, the listener isn't called, and the old hosts.json stays on disk.
TEST(RecordFiles, AFailedWriteLeavesTheOldFileAndSkipsTheListener) {
  StoreFixture fx;
  auto s = fx.mustOpen(&smallSeed());
  ASSERT_TRUE(s);
  int calls = 0;
  s->SetOnChange([&] { ++calls; });
  ASSERT_TRUE(s->UpsertHost(linuxHost("h1")));
  EXPECT_EQ(calls, 1);
  std::string before = readText(fx.dataDir() / "hosts.json");

  // A folder in the way of the temporary file makes the write fail before the rename.
  fs::path blocker = nextTempPath(fx.dataDir() / "hosts.json");
  fs::create_directories(blocker / "x");
  Status st = s->UpsertHost(linuxHost("h2"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("hosts.json.tmp-"), std::string::npos) << st.error().message;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(readText(fx.dataDir() / "hosts.json"), before);
  EXPECT_EQ(s->Hosts().size(), 2u);  // the in-memory change stays until the next write

  // Once the folder is gone, the next successful save writes the whole in-memory list, so h2
  // reaches disk along with the deletion of h1.
  fs::remove_all(blocker);
  ASSERT_TRUE(s->DeleteHost("h1"));
  EXPECT_EQ(calls, 2);
  auto again = fx.mustOpen(&smallSeed());
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Hosts().size(), 1u);
  EXPECT_EQ(again->Hosts()[0].id, "h2");
}

// A writer process killed at arbitrary moments never leaves hosts.json empty or partial.
TEST(RecordFiles, AProcessKilledWhileWritingLeavesALoadableFile) {
  // Each round forks a child that keeps rewriting host "base" with names of 2000 to 6999
  // characters and kills it after 5 + 7 × round ms, from 5 up to 82 ms. An upsert replaces the
  // host with the same id, so a loadable file always holds exactly one host. _exit ends the child
  // without running test-framework teardown or destructors.
  StoreFixture fx;
  {
    auto s = fx.mustOpen(&smallSeed());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->UpsertHost(linuxHost("base")));
  }
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = fx.open(&smallSeed());
      if (!s) ::_exit(2);
      for (int i = 0; i < 100000; ++i) {
        Host h = linuxHost("base");
        h.name = std::string(static_cast<size_t>(2000 + i % 5000), 'x');
        (void)(*s)->UpsertHost(h);
      }
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<Host> hosts;
    Status st = loadJSON(fx.dataDir() / "hosts.json", hosts);
    ASSERT_TRUE(st) << "round " << round << ": " << st.error().message;
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].id, "base");
    ASSERT_TRUE(fx.open(&smallSeed())) << "round " << round;
  }
}

// Update-source, cloud settings and cloud result changes never call the listener. A delete of an
// unknown id fails and doesn't call it either. Only the successful service upsert counts.
TEST(StoreConfig, ListenerIsToldOnlyAboutListSavesThatSucceeded) {
  StoreFixture fx;
  auto s = fx.mustOpen(&smallSeed());
  ASSERT_TRUE(s);
  int calls = 0;
  s->SetOnChange([&] { ++calls; });
  ASSERT_TRUE(s->SetUpdateSource("http://127.0.0.1:9/"));
  CloudBackup cloud;
  cloud.enabled = true;
  cloud.url = "http://127.0.0.1:1/dav";
  ASSERT_TRUE(s->SetCloud(cloud));
  s->CloudResult("b.zip", 10, "ok");
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(s->DeleteHost("nope"));
  EXPECT_EQ(calls, 0);
  Service svc;
  svc.name = "web";
  svc.protocol = "http";
  svc.host = "127.0.0.1";
  ASSERT_TRUE(s->UpsertService(svc));
  EXPECT_EQ(calls, 1);
}

// SetCloud takes enabled, url, user, dir and keep from its argument. It keeps the stored password
// when the new one is empty, and never takes the last-result fields from input.
TEST(StoreConfig, SetCloudKeepsTheStoredPasswordAndLastResult) {
  StoreFixture fx;
  auto s = fx.mustOpen(&smallSeed());
  ASSERT_TRUE(s);
  CloudBackup first;
  first.enabled = true;
  first.url = "http://127.0.0.1:1/dav";
  first.user = "u";
  first.password = "p1";
  first.dir = "bk";
  first.keep = 5;
  ASSERT_TRUE(s->SetCloud(first));
  s->CloudResult("tessaline-1.zip", 1234, "备份成功");
  Time lastAt = s->Config().cloud.lastAt;
  EXPECT_FALSE(lastAt.isZero());

  // The new settings carry no password and last-result fields of their own.
  CloudBackup next;
  next.url = "http://127.0.0.1:2/dav";
  next.user = "u2";
  next.dir = "x";
  next.keep = 7;
  next.lastAt = Time::fromUnixSeconds(1);
  next.lastName = "forged";
  next.lastSize = 1;
  next.lastMsg = "forged";
  ASSERT_TRUE(s->SetCloud(next));
  CloudBackup got = s->Config().cloud;
  EXPECT_FALSE(got.enabled);
  EXPECT_EQ(got.url, "http://127.0.0.1:2/dav");
  EXPECT_EQ(got.user, "u2");
  EXPECT_EQ(got.keep, 7);
  EXPECT_EQ(got.password, "p1");
  EXPECT_EQ(got.lastAt, lastAt);
  EXPECT_EQ(got.lastName, "tessaline-1.zip");
  EXPECT_EQ(got.lastSize, 1234);
  EXPECT_EQ(got.lastMsg, "备份成功");

  // A non-empty password replaces the stored one. Reopening shows the config file holds it along
  // with the earlier last result and the new update source.
  next.password = "p2";
  ASSERT_TRUE(s->SetCloud(next));
  ASSERT_TRUE(s->SetUpdateSource("http://127.0.0.1:3/"));
  auto again = fx.mustOpen(&smallSeed());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Config().cloud.password, "p2");
  EXPECT_EQ(again->Config().cloud.lastName, "tessaline-1.zip");
  EXPECT_EQ(again->Config().updateSource, "http://127.0.0.1:3/");
}

}  // namespace
}  // namespace tess
