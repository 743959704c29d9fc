// Script revisions: kept on every content change, newest 20, listed, read and restored.
#include "store/revisions.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/json.h"
#include "store/store.h"
#include "support/store_fixture.h"
#include "support/test_tree.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::StoreFixture;
using test::writeText;

// Built once and shared by every test: a seed whose catalog lists no scripts or docs, so each
// store starts with an empty library. tree is constructed before lib, which reads from it, and
// both last until the program ends.
const SeedLibrary& emptySeed() {
  static test::TestTree tree(
      std::map<std::string, std::string>{{"catalog.json", R"({"scripts":null,"docs":null})"}});
  static SeedLibrary lib(tree.tree());
  return lib;
}

class RevisionsTest : public ::testing::Test {
 protected:
  // The script is only described here; it exists on disk only after the first save.
  void SetUp() override {
    store_ = fx_.mustOpen(&emptySeed());
    ASSERT_TRUE(store_);
    script_.id = "s1";
    script_.name = "s1";
    script_.file = "linux/s1.sh";
    script_.os = "linux";
  }
  // Upserts the same record with new content each time, so every call after the first is an edit
  // of s1.
  Status save(const std::string& content) { return store_->UpsertScript(content, script_); }
  fs::path data(const std::string& rel) const { return fx_.dataDir() / rel; }
  // Puts an error into the returned text in angle brackets, so a failed comparison shows the
  // message without a separate check.
  std::string content(const Revision& r) {
    Result<std::string> c = store_->RevisionContent("s1", r.id);
    return c ? *c : "<" + c.error().message + ">";
  }

  StoreFixture fx_;
  std::unique_ptr<Store> store_;
  tess::Script script_;
};

TEST_F(RevisionsTest, EachContentChangeKeepsTheReplacedTextNewestFirst) {
  ASSERT_TRUE(save("A"));
  EXPECT_TRUE(store_->Revisions("s1").empty());  // the file did not exist before
  ASSERT_TRUE(save("B"));
  ASSERT_TRUE(save("C"));
  ASSERT_TRUE(save("C"));  // same content: nothing kept
  ASSERT_TRUE(save(""));   // empty content: the file is not touched
  std::vector<Revision> revs = store_->Revisions("s1");
  ASSERT_EQ(revs.size(), 2u);
  EXPECT_EQ(content(revs[0]), "B");
  EXPECT_EQ(content(revs[1]), "A");
  // Ids compare as text in time order, so a later revision compares greater.
  EXPECT_GT(revs[0].id, revs[1].id);
  EXPECT_EQ(revs[0].size, 1);
  EXPECT_FALSE(revs[0].at.isZero());
  EXPECT_TRUE(std::regex_match(revs[0].id, std::regex(R"(\d{8}-\d{6}\.\d{3})"))) << revs[0].id;
  EXPECT_EQ(readText(data("scripts/linux/s1.sh")), "C");

  // The JSON form starts with the id key and gives size as a number.
  Json j = toJson(revs[0]);
  EXPECT_EQ(dumpJson(j).substr(0, 7), R"({"id":")");
  EXPECT_EQ(j["size"], 1);
}

// The 26 saves replace 25 texts, since the first save has nothing to replace. Only the newest 20,
// v5 to v24, are kept, and the older files are removed from the folder, not just left out of the
// list.
TEST_F(RevisionsTest, OnlyTheNewest20AreKept) {
  for (int i = 0; i < 26; ++i) ASSERT_TRUE(save("v" + std::to_string(i)));
  std::vector<Revision> revs = store_->Revisions("s1");
  ASSERT_EQ(revs.size(), 20u);
  EXPECT_EQ(content(revs.front()), "v24");
  EXPECT_EQ(content(revs.back()), "v5");
  size_t files = std::distance(fs::directory_iterator(data("revisions/s1")), fs::directory_iterator());
  EXPECT_EQ(files, 20u);
}

TEST_F(RevisionsTest, RestoreWritesTheOldTextAndKeepsTheReplacedOne) {
  ASSERT_TRUE(save("A"));
  ASSERT_TRUE(save("B"));
  ASSERT_TRUE(save("C"));
  int changes = 0;
  // The callback is set only after the saves, so it counts just the restore.
  store_->SetOnChange([&] { ++changes; });
  std::string revA = store_->Revisions("s1").back().id;
  ASSERT_TRUE(store_->RestoreRevision("s1", revA));
  EXPECT_EQ(readText(data("scripts/linux/s1.sh")), "A");
  EXPECT_EQ(changes, 1);
  std::vector<Revision> revs = store_->Revisions("s1");
  ASSERT_EQ(revs.size(), 3u);
  // Restoring A replaced C, so C is now the newest revision.
  EXPECT_EQ(content(revs[0]), "C");

  // Restoring A again replaces text that is already A. Equal content keeps nothing, so the count
  // stays at three.
  ASSERT_TRUE(store_->RestoreRevision("s1", revA));
  EXPECT_EQ(store_->Revisions("s1").size(), 3u);
}

TEST_F(RevisionsTest, BadIdsMissingAndDamagedRevisionsFailClearly) {
  ASSERT_TRUE(save("A"));
  ASSERT_TRUE(save("B"));
  // Ids that contain either kind of slash, and the empty id and .., are refused before any file is
  // looked up. Reads and restores give the same message.
  for (const char* rev : {"..\\y", "../y", "a/b", "a\\b", "", ".."})
    EXPECT_EQ(store_->RevisionContent("s1", rev).error().message, "修订 ID 非法") << rev;
  for (const char* rev : {"..\\y", ""})
    EXPECT_EQ(store_->RestoreRevision("s1", rev).error().message, "修订 ID 非法") << rev;
  EXPECT_EQ(store_->RevisionContent("s1", "20000101-000000.000").error().message, "修订不存在");
  EXPECT_EQ(store_->RevisionContent("nope", "x").error().message, "修订不存在");
  // A path-like script id is not refused as bad; it is reported as missing, like an unknown
  // script.
  EXPECT_EQ(store_->RevisionContent("../s1", store_->Revisions("s1")[0].id).error().message,
            "修订不存在");

  // A damaged revision file still appears in the list, with a zero time and size 0. Reading or
  // restoring it returns the parser's own message.
  writeText(data("revisions/s1/20000101-000000.000.json"), "{broken");
  std::string parserMsg = parseJson("{broken").error().message;
  EXPECT_EQ(store_->RevisionContent("s1", "20000101-000000.000").error().message, parserMsg);
  EXPECT_EQ(store_->RestoreRevision("s1", "20000101-000000.000").error().message, parserMsg);
  std::vector<Revision> revs = store_->Revisions("s1");
  ASSERT_EQ(revs.size(), 2u);
  EXPECT_EQ(revs[1].id, "20000101-000000.000");
  EXPECT_TRUE(revs[1].at.isZero());
  EXPECT_EQ(revs[1].size, 0);

  std::string rev = revs[0].id;
  // A revision file in a folder with no matching script cannot be restored, because the script is
  // checked and not only the file.
  writeText(data("revisions/other/" + rev + ".json"), R"({"at":"2025-01-31T00:00:00Z","content":"x"})");
  EXPECT_EQ(store_->RestoreRevision("other", rev).error().message, "脚本不存在");
  EXPECT_TRUE(store_->Revisions("../s1").empty());
  EXPECT_TRUE(store_->Revisions("never").empty());
}

// A script kept in a legacy code page is not UTF-8; its revision must give back the same bytes.
TEST_F(RevisionsTest, ContentThatIsNotUtf8IsRestoredByteForByte) {
  // CR LF and a lone 0xFF must survive storing and restoring unchanged, and size counts bytes.
  const std::string gbk = "echo \xc4\xe3\xba\xc3\r\n\xff";
  ASSERT_TRUE(save(gbk));
  ASSERT_TRUE(save("echo new"));
  std::vector<Revision> revs = store_->Revisions("s1");
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_EQ(revs[0].size, static_cast<int64_t>(gbk.size()));
  EXPECT_EQ(*store_->RevisionContent("s1", revs[0].id), gbk);
  ASSERT_TRUE(store_->RestoreRevision("s1", revs[0].id));
  EXPECT_EQ(readText(data("scripts/linux/s1.sh")), gbk);
}

TEST_F(RevisionsTest, DeletingTheScriptRemovesItsRevisions) {
  ASSERT_TRUE(save("A"));
  ASSERT_TRUE(save("B"));
  ASSERT_TRUE(store_->DeleteScript("s1"));
  EXPECT_TRUE(store_->Revisions("s1").empty());
  // The script's whole revisions folder is removed, not only its list entries.
  EXPECT_FALSE(fs::exists(data("revisions/s1")));
}

}  // namespace
}  // namespace tess
