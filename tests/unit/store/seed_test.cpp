// The built-in library: its companion index, the copy into a data directory, companion-file
// repair before runs and single script files written by the package import.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json.h"
#include "store/seed.h"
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

// Two library scripts share the base name tool.sh; the later one in the catalog wins.
const char* kIndexCatalog = R"({"scripts":[
  {"id":"one","file":"a/tool.sh","files":["a/tool.sh","a/lib.sh"]},
  {"id":"two","file":"b/tool.sh","files":["b/tool.sh","b/lib.sh","b/conf.ini"]},
  {"id":"solo","file":"c/solo.sh","files":null}],"docs":null})";

// The catalog yields three maps. rel keys each script's own file to its file list, and a null list
// becomes just the file itself. base keys the base name of each script's main file to that
// script's list. baseRel maps every listed file's base name to its relative path. tool.sh and
// lib.sh occur under both "one" and "two", and "two" comes later, so it overwrites both keys.
// baseRel ends with tool.sh, lib.sh, conf.ini and solo.sh: 4 entries.
TEST(SeedIndex, MapsFilesBaseNamesAndCompanionsWithTheLaterScriptWinning) {
  TestTree t({{"catalog.json", kIndexCatalog}});
  SeedLibrary lib(t.tree());
  const SeedIndex& idx = lib.seedFileIndex();
  EXPECT_EQ(idx.rel.at("a/tool.sh"), (std::vector<std::string>{"a/tool.sh", "a/lib.sh"}));
  EXPECT_EQ(idx.rel.at("c/solo.sh"), (std::vector<std::string>{"c/solo.sh"}));
  EXPECT_EQ(idx.base.at("tool.sh"),
            (std::vector<std::string>{"b/tool.sh", "b/lib.sh", "b/conf.ini"}));
  EXPECT_EQ(idx.baseRel.at("lib.sh"), "b/lib.sh");
  EXPECT_EQ(idx.baseRel.at("solo.sh"), "c/solo.sh");
  EXPECT_EQ(idx.baseRel.size(), 4u);
}

// Three ways to have no usable script list: no catalog.json, text that doesn't parse, and
// "scripts" holding an object instead of an array. Each one leaves all three maps empty instead of
// making construction fail.
TEST(SeedIndex, IsEmptyWithoutAReadableCatalog) {
  TestTree none({{"scripts/x.sh", "x"}});
  TestTree broken({{"catalog.json", "{not json"}});
  TestTree wrongKind({{"catalog.json", R"({"scripts":{"id":1}})"}});
  for (const TestTree* t : {&none, &broken, &wrongKind}) {
    SeedLibrary lib(t->tree());
    EXPECT_TRUE(lib.seedFileIndex().rel.empty());
    EXPECT_TRUE(lib.seedFileIndex().base.empty());
    EXPECT_TRUE(lib.seedFileIndex().baseRel.empty());
  }
}

// The index is built on first use. Here several threads make that first call at the same moment on
// a fresh library. Every one must get the same object address and the full 3 + 2 + 4 entries, so
// no caller sees a half-built index or a second copy. Twenty rounds, each with a new SeedLibrary,
// repeat the race.
TEST(SeedIndex, ConcurrentFirstCallsBuildItOnce) {
  TestTree t({{"catalog.json", kIndexCatalog}});
  for (int round = 0; round < 20; ++round) {
    SeedLibrary lib(t.tree());
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<const SeedIndex*> seen(kThreads);
    std::vector<size_t> sizes(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        // The spin on the counter holds each thread back until all eight exist, so their calls
        // overlap instead of running one after another.
        ++ready;
        while (ready.load() < kThreads) {
        }
        seen[i] = &lib.seedFileIndex();
        sizes[i] = seen[i]->rel.size() + seen[i]->base.size() + seen[i]->baseRel.size();
      });
    for (auto& th : threads) th.join();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(seen[i], seen[0]);
      EXPECT_EQ(sizes[i], 3u + 2u + 4u);
    }
  }
}

// seed copies every file of the tree, keeping its relative path and bytes, into a directory that
// has no catalog.json yet.
TEST(SeedCopy, CopiesEveryFileOnlyIntoADirectoryWithoutCatalog) {
  TestTree t({{"catalog.json", "{}"}, {"docs/d.md", "d"}, {"scripts/x/y.sh", "y"}});
  test::TempDir tmp;
  ASSERT_TRUE(seed(tmp.path(), t.tree()));
  EXPECT_EQ(readText(tmp / "catalog.json"), "{}");
  EXPECT_EQ(readText(tmp / "docs/d.md"), "d");
  EXPECT_EQ(readText(tmp / "scripts/x/y.sh"), "y");

  // catalog.json now exists, so the second seed still reports success but copies nothing, and the
  // edited script keeps its content.
  writeText(tmp / "scripts/x/y.sh", "mine");
  ASSERT_TRUE(seed(tmp.path(), t.tree()));
  EXPECT_EQ(readText(tmp / "scripts/x/y.sh"), "mine");
}

// Cases against the real library: its Windows Redis pair and Oracle initialisation.
class EnsureFilesTest : public ::testing::Test {
 protected:
  // Opens a store over a fresh data directory holding the real library. Every change notification
  // is counted, so a test can tell whether EnsureFiles saved the catalog.
  void SetUp() override {
    store_ = fx_.mustOpen();
    ASSERT_TRUE(store_);
    store_->SetOnChange([this] { ++changes_; });
  }
  fs::path scripts() const { return fx_.dataDir() / "scripts"; }
  // Reads a file's bytes straight from the built-in tree for comparison. It dereferences the
  // lookup result, so rel must exist in the library.
  std::string library(const std::string& rel) const {
    return std::string(*kSeedFS.find("scripts/" + rel));
  }

  StoreFixture fx_;
  std::unique_ptr<Store> store_;
  int changes_ = 0;
};

// The result lists only the file that was written back, and its bytes equal the library copy. The
// script's list already named the file, so nothing is saved and the listener isn't called.
TEST_F(EnsureFilesTest, RestoresADeletedCompanionFromTheLibrary) {
  fs::remove(scripts() / "windows-oracle/init_oracle_tablespaces.sql");
  Script s = *store_->Script("win-oracle-init");
  auto restored = store_->EnsureFiles(s);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(*restored, std::vector<std::string>{"windows-oracle/init_oracle_tablespaces.sql"});
  EXPECT_EQ(readText(scripts() / "windows-oracle/init_oracle_tablespaces.sql"),
            library("windows-oracle/init_oracle_tablespaces.sql"));
  EXPECT_EQ(changes_, 0);  // the list was already complete
}

// The custom script's main file shares its base name with a library script. EnsureFiles therefore
// takes that script's companions, writes each one into the custom script's own folder "mine/", and
// appends it to the file list. The list changes in the caller's copy, in the store and in
// catalog.json, through a single save. The custom main file keeps its own content.
TEST_F(EnsureFilesTest, CustomCopyOfALibraryScriptGetsItsCompanionBesideIt) {
  Script s;
  s.id = "sc-mine";
  s.name = "mine";
  s.file = "mine/build_redis_ha_windows.ps1";
  s.os = "windows";
  s.custom = true;
  ASSERT_TRUE(store_->UpsertScript("Write-Output mine", s));
  // Resets the counter so that only a save made by EnsureFiles is counted.
  changes_ = 0;

  Script run = *store_->Script("sc-mine");
  auto restored = store_->EnsureFiles(run);
  ASSERT_TRUE(restored) << restored.error().message;
  const std::vector<std::string> want{"mine/build_redis_ha_windows.ps1",
                                      "mine/install_redis_node.ps1"};
  EXPECT_EQ(*restored, std::vector<std::string>{"mine/install_redis_node.ps1"});
  EXPECT_EQ(run.files, want);
  EXPECT_EQ(store_->Script("sc-mine")->files, want);
  EXPECT_EQ(readText(scripts() / "mine/install_redis_node.ps1"),
            library("windows-redis/install_redis_node.ps1"));
  EXPECT_EQ(readText(scripts() / "mine/build_redis_ha_windows.ps1"), "Write-Output mine");
  EXPECT_EQ(changes_, 1);
  // Parsing catalog.json from disk shows the longer list was written out, not only held in memory.
  Catalog onDisk;
  ASSERT_TRUE(fromJson(*parseJson(readText(fx_.dataDir() / "catalog.json")), onDisk));
  auto it = std::find_if(onDisk.scripts.begin(), onDisk.scripts.end(),
                         [](const Script& x) { return x.id == "sc-mine"; });
  ASSERT_NE(it, onDisk.scripts.end());
  EXPECT_EQ(it->files, want);
}

// The base name tool.sh has no entry in the real library, so the missing file can't be restored.
// The error names the path as listed.
TEST_F(EnsureFilesTest, AnUnknownMissingFileFailsWithTheRepairMessage) {
  Script s;
  s.id = "sc-tool";
  s.file = "x/tool.sh";
  s.os = "linux";
  s.files = {"x/tool.sh"};
  auto r = store_->EnsureFiles(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "配套文件 x/tool.sh 缺失且不在内置种子中，请重新导入完整脚本包");
}

// The modification time and bytes are taken first. A script whose listed files all exist must give
// an empty list and leave catalog.json untouched.
TEST_F(EnsureFilesTest, ACompleteListWritesNothing) {
  std::string before = readText(fx_.dataDir() / "catalog.json");
  auto mtime = fs::last_write_time(fx_.dataDir() / "catalog.json");
  Script s = *store_->Script("win-redis-build");
  auto restored = store_->EnsureFiles(s);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->empty());
  EXPECT_EQ(changes_, 0);
  EXPECT_EQ(fs::last_write_time(fx_.dataDir() / "catalog.json"), mtime);
  EXPECT_EQ(readText(fx_.dataDir() / "catalog.json"), before);
}

// Files are looked up in the library by base name. Both library names are written directly under
// scripts/, with their ".." and "/etc" prefixes dropped. Those two are restored before the third
// entry, which has no match, fails the call; the error quotes that entry as written.
TEST_F(EnsureFilesTest, HostilePathsStayInsideTheScriptsFolder) {
  Script s;
  s.id = "sc-evil";
  s.file = "../../init_oracle.ps1";
  s.os = "windows";
  s.files = {"../../init_oracle.ps1", "/etc/install_redis_node.ps1", "..\\..\\evil.ps1"};
  auto r = store_->EnsureFiles(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "配套文件 ..\\..\\evil.ps1 缺失且不在内置种子中，请重新导入完整脚本包");
  // The two library names were restored at the top of scripts/, nowhere else.
  EXPECT_EQ(readText(scripts() / "init_oracle.ps1"), library("windows-oracle/init_oracle.ps1"));
  EXPECT_EQ(readText(scripts() / "install_redis_node.ps1"),
            library("windows-redis/install_redis_node.ps1"));
  // Only "data" and "config" may exist beside the data directory, so nothing was written one level
  // above it.
  for (const auto& e : fs::directory_iterator(fx_.dataDir().parent_path()))
    EXPECT_TRUE(e.path().filename() == "data" || e.path().filename() == "config") << e.path();
  EXPECT_FALSE(fs::exists("/etc/install_redis_node.ps1"));
}

// Six threads each fetch the script and then call EnsureFiles together on the same two deleted
// files. Every call must succeed, and the final bytes must match the library. This holds over ten
// rounds.
TEST_F(EnsureFilesTest, RunsStartingTogetherRestoreTheSameFilesWithoutClashing) {
  const std::string sql = "windows-oracle/init_oracle_tablespaces.sql";
  for (int round = 0; round < 10; ++round) {
    fs::remove(scripts() / "windows-oracle/init_oracle.ps1");
    fs::remove(scripts() / sql);
    constexpr int kThreads = 6;
    std::atomic<int> ready{0};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        Script s = *store_->Script("win-oracle-init");
        ++ready;
        while (ready.load() < kThreads) {
        }
        auto r = store_->EnsureFiles(s);
        if (!r) errors[i] = r.error().message;
      });
    for (auto& th : threads) th.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(errors[i], "") << "round " << round;
    EXPECT_EQ(readText(scripts() / sql), library(sql));
    EXPECT_EQ(readText(scripts() / "windows-oracle/init_oracle.ps1"),
              library("windows-oracle/init_oracle.ps1"));
  }
  // No temporary file of the writers is left behind.
  for (const auto& e : fs::directory_iterator(scripts() / "windows-oracle"))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

// The cases show how PutScriptFile confines a path. Backslashes become slashes, and relative
// folders are kept. "../.." is dropped, and a path starting at a root or a drive letter keeps only
// its base name. Every file therefore lands under scripts/.
TEST_F(EnsureFilesTest, PutScriptFileConfinesItsPath) {
  struct Case {
    const char* rel;
    const char* at;
  };
  for (const Case& c : {Case{"pkg/run.sh", "pkg/run.sh"}, Case{"pkg\\lib\\a.sh", "pkg/lib/a.sh"},
                        Case{"../../escape.sh", "escape.sh"}, Case{"/etc/abs.sh", "abs.sh"},
                        Case{"C:/temp/y.ps1", "y.ps1"}}) {
    ASSERT_TRUE(store_->PutScriptFile(c.rel, c.rel)) << c.rel;
    EXPECT_EQ(readText(scripts() / c.at), c.rel);
  }
  // A path that is just "..", or empty, leaves no file name to write, so the call is refused.
  EXPECT_FALSE(store_->PutScriptFile("..", "x"));
  EXPECT_FALSE(store_->PutScriptFile("", "x"));
  EXPECT_FALSE(fs::exists(fx_.dataDir().parent_path() / "escape.sh"));
  EXPECT_FALSE(fs::exists("/etc/abs.sh"));
}

}  // namespace
}  // namespace tess
