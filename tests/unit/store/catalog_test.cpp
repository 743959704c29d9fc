// Script and document catalog operations and the language rules.
#include "store/catalog.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "store/store.h"
#include "support/store_fixture.h"
#include "support/test_tree.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::StoreFixture;
using test::writeText;

// The function-local statics build the seed tree once and share it across every test. The seed
// holds one script, "lib", and one document, "guide", which is why later lists start with them.
const SeedLibrary& librarySeed() {
  static test::TestTree tree({{"catalog.json", R"({"scripts":[
      {"id":"lib","name":"L","file":"linux/lib.sh","os":"linux","files":["linux/lib.sh"]}],
      "docs":[{"id":"guide","title":"G","file":"guide.md"}]})"},
                              {"docs/guide.md", "# G\n"},
                              {"scripts/linux/lib.sh", "echo lib\n"}});
  // lib is built from tree, which is declared first. Statics are destroyed in reverse order, so
  // tree outlives lib.
  static SeedLibrary lib(tree.tree());
  return lib;
}

// The name copies the id and the system is fixed to linux. files is left empty so that
// UpsertScript fills it from file.
Script script(const std::string& id, const std::string& file) {
  Script s;
  s.id = id;
  s.name = id;
  s.file = file;
  s.os = "linux";
  return s;
}

// Matching ignores case and accepts either path separator. The compound .api.json wins over .json.
// Unknown extensions such as .sql, a plain .json and .js or .mjs map to powershell or playwright
// as listed.
TEST(LangRules, LanguageFollowsTheFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tool.API.JSON", "api"}, {"run.MJS", "playwright"}, {"page.js", "playwright"},
      {"init.sql", "powershell"}, {"a.sh", "bash"},        {"dir\\B.SH", "bash"},
      {"x.py", "python"},        {"y.groovy", "groovy"},  {"z.ps1", "powershell"},
      {"plain.json", "powershell"}};
  for (const auto& [file, lang] : cases) EXPECT_EQ(langByExt(file), lang) << file;
}

// A declared language wins over the file name. In these cases an empty system becomes linux only
// when the effective language is bash, and windows otherwise. fillLangAndOS writes both values
// back into the script.
TEST(LangRules, EffectiveLanguageAndDefaultSystem) {
  struct Case {
    const char* lang;
    const char* file;
    const char* os;
    const char* wantLang;
    const char* wantOS;
  };
  const Case cases[] = {
      {"", "a.sh", "", "bash", "linux"},
      {"", "dir/Tool.API.JSON", "", "api", "windows"},
      {"", "no-extension", "", "powershell", "windows"},
      {"", "x.py", "linux", "python", "linux"},
      // A declared language wins over the file name, and a given system is kept.
      {"python", "a.sh", "", "python", "windows"},
      {"groovy", "", "linux", "groovy", "linux"},
      {"bash", "a.ps1", "windows", "bash", "windows"},
  };
  for (const auto& c : cases) {
    Script s;
    s.lang = c.lang;
    s.file = c.file;
    s.os = c.os;
    EXPECT_EQ(effectiveLang(s), c.wantLang) << c.lang << " " << c.file;
    fillLangAndOS(s);
    EXPECT_EQ(s.lang, c.wantLang) << c.lang << " " << c.file;
    EXPECT_EQ(s.os, c.wantOS) << c.lang << " " << c.file;
  }
}

// Language names are case-sensitive ("Bash" is unknown). The extension is checked before the
// system: bash with a.py on windows reports the extension. Bash needs linux and PowerShell needs
// windows, while PowerShell also accepts .bat and .psm1 in any case.
TEST(LangRules, ValidateLangGivesTheOperatorsMessages) {
  struct Case {
    const char* lang;
    const char* file;
    const char* os;
    const char* err;  // empty: accepted
  };
  const Case cases[] = {
      {"powershell", "init.sql", "windows", "powershell 脚本的文件扩展名不匹配"},
      {"bash", "a.sh", "windows", "Bash 脚本仅支持 Linux 目标"},
      {"python", "a.py", "linux", ""},
      {"powershell", "a.PS1", "linux", "PowerShell 脚本仅支持 Windows 目标"},
      {"powershell", "a.bat", "windows", ""},
      {"powershell", "m.psm1", "windows", ""},
      {"api", "t.api.json", "linux", ""},
      {"api", "t.json", "windows", "api 脚本的文件扩展名不匹配"},
      {"playwright", "p.mjs", "windows", ""},
      {"groovy", "g.groovy", "linux", ""},
      {"Bash", "a.sh", "linux", "未知脚本语言: Bash"},
      {"", "a.sh", "linux", "未知脚本语言: "},
      {"bash", "a.py", "windows", "bash 脚本的文件扩展名不匹配"},
  };
  for (const Case& c : cases) {
    Status st = validateLang(c.lang, c.file, c.os);
    // An empty expected message means the language must be accepted.
    if (*c.err == '\0') {
      EXPECT_TRUE(st) << c.lang << " " << c.file << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.lang << " " << c.file;
      EXPECT_EQ(st.error().message, c.err);
    }
  }
}

// Each test opens a fresh store over the shared seed.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = fx_.mustOpen(&librarySeed());
    ASSERT_TRUE(store_);
  }
  fs::path data(const std::string& rel) const { return fx_.dataDir() / rel; }

  StoreFixture fx_;
  std::unique_ptr<Store> store_;
};

// Backslashes become slashes. Leading .., drive and absolute prefixes are dropped, and ./ and
// empty segments are removed, so every file lands under scripts/. n gives each case a unique id.
TEST_F(CatalogTest, UpsertConfinesTheFileFillsFilesAndKeepsThePlace) {
  const std::pair<const char*, const char*> cases[] = {
      {"linux/a.sh", "linux/a.sh"},  {"linux\\b.sh", "linux/b.sh"},
      {"../../etc/x.sh", "x.sh"},    {"C:/temp/y.sh", "y.sh"},
      {"/abs/z.sh", "z.sh"},         {"./d//e.sh", "d/e.sh"}};
  int n = 0;
  for (const auto& [file, stored] : cases) {
    std::string id = "s" + std::to_string(n++);
    ASSERT_TRUE(store_->UpsertScript("echo " + id, script(id, file))) << file;
    auto got = store_->Script(id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->file, stored);
    EXPECT_EQ(got->files, std::vector<std::string>{stored});
    EXPECT_EQ(readText(data("scripts/" + std::string(stored))), "echo " + id);
  }
  // The ../../etc case must not have created anything beside the data folder.
  EXPECT_FALSE(fs::exists(fx_.dataDir().parent_path() / "etc"));
  // ".." reduces to nothing, so the upsert fails and no record is kept.
  EXPECT_FALSE(store_->UpsertScript("x", script("bad", "..")));
  EXPECT_FALSE(store_->Script("bad"));

  // An update stays in its place; given files are kept as they are.
  Script s = script("s0", "linux/a.sh");
  s.name = "renamed";
  s.files = {"linux/a.sh", "linux/helper.sh"};
  // s0 was the first custom script added, so it stays at index 1, right after the seed's lib.
  ASSERT_TRUE(store_->UpsertScript("", s));
  std::vector<Script> all = store_->Scripts();
  ASSERT_EQ(all.size(), 1u + std::size(cases));
  EXPECT_EQ(all[0].id, "lib");
  EXPECT_EQ(all[1].name, "renamed");
  EXPECT_EQ(all[1].files, s.files);
  EXPECT_EQ(readText(data("scripts/linux/a.sh")), "echo s0");  // empty content: file untouched
}

// The list answer kept between changes follows every kind of change of the catalog, and is
// shared while nothing changes.
TEST_F(CatalogTest, ScriptListTextFollowsEveryChange) {
  // This rebuilds the expected text from the current Scripts() on every call, so it always
  // reflects the latest state.
  auto expected = [&] {
    Json arr = Json::array();
    for (const Script& s : store_->Scripts()) arr.push_back(toJson(s));
    return dumpJson(arr);
  };
  Service svc;
  svc.name = "db";
  svc.protocol = "http";
  svc.host = "127.0.0.1";
  ASSERT_TRUE(store_->UpsertService(svc));
  const std::pair<const char*, std::function<Status()>> changes[] = {
      {"add", [&] { return store_->UpsertScript("echo a", script("a", "a.sh")); }},
      {"edit", [&] {
         Script s = script("a", "a.sh");
         s.name = "renamed";
         s.services = {svc.id};
         return store_->UpsertScript("", s);
       }},
      {"service gone", [&] { return store_->DeleteService(svc.id); }},
      {"delete", [&] { return store_->DeleteScript("a"); }},
      {"clear", [&] { return store_->Clear(); }},
      {"reset", [&] { return store_->Reset(); }},
  };
  // For every change, the stored text matches a fresh build before the change, and repeated calls
  // return the same shared object. After the change the text is rebuilt and differs.
  for (const auto& [what, change] : changes) {
    std::shared_ptr<const std::string> before = store_->ScriptsJson();
    EXPECT_EQ(*before, expected()) << what;
    // This compares shared pointers, not text, so it proves the answer was not rebuilt.
    EXPECT_EQ(store_->ScriptsJson(), before) << what << ": built again without a change";
    ASSERT_TRUE(change()) << what;
    EXPECT_EQ(*store_->ScriptsJson(), expected()) << what;
    EXPECT_NE(*store_->ScriptsJson(), *before) << what << ": the change did not show";
  }
}

TEST_F(CatalogTest, AFailedFileWriteLeavesTheCatalogUnchanged) {
  // A non-empty directory at the script's file path makes the write fail. The record must then be
  // absent both in memory and in catalog.json.
  fs::create_directories(data("scripts/blocked.sh/inner"));
  Status st = store_->UpsertScript("echo", script("new", "blocked.sh"));
  ASSERT_FALSE(st);
  EXPECT_FALSE(store_->Script("new"));
  EXPECT_EQ(readText(data("catalog.json")).find("\"new\""), std::string::npos);
}

TEST_F(CatalogTest, ScriptContentReadsOnlyBelowScripts) {
  writeText(data("secret.txt"), "outside");
  EXPECT_EQ(*store_->ScriptContent("linux/lib.sh"), "echo lib\n");
  EXPECT_EQ(*store_->ScriptContent("linux\\lib.sh"), "echo lib\n");
  // Parent escapes with either separator, an absolute path, ".." and the empty path are all
  // refused.
  for (const char* hostile : {"../secret.txt", "..\\secret.txt", "/etc/passwd", "..", ""}) {
    Result<std::string> r = store_->ScriptContent(hostile);
    EXPECT_FALSE(r) << hostile << " read: " << (r ? *r : "");
  }
}

TEST_F(CatalogTest, DeleteTakesFilesOnlyOfCustomScriptsAndAlwaysTheRevisions) {
  // Re-saving the library script with new content keeps a revision under revisions/lib.
  ASSERT_TRUE(store_->UpsertScript("v2\n", *store_->Script("lib")));  // keeps a revision
  ASSERT_TRUE(fs::exists(data("revisions/lib")));
  ASSERT_TRUE(store_->DeleteScript("lib"));
  EXPECT_FALSE(store_->Script("lib"));
  // lib is a library script, not custom, so deleting it keeps its file but removes its revisions.
  EXPECT_TRUE(fs::exists(data("scripts/linux/lib.sh")));
  EXPECT_FALSE(fs::exists(data("revisions/lib")));

  Script c = script("mine", "a.sh");
  c.custom = true;
  c.files = {"a.sh", "lib/b.sh", "../../victim.txt"};
  ASSERT_TRUE(store_->UpsertScript("a", c));
  ASSERT_TRUE(store_->PutScriptFile("lib/b.sh", "b"));
  // A second save of an existing script produces revisions/mine, which the delete must also
  // remove.
  ASSERT_TRUE(store_->UpsertScript("a2", c));
  writeText(fx_.dataDir().parent_path() / "victim.txt", "keep");
  writeText(data("victim.txt"), "keep");
  ASSERT_TRUE(store_->DeleteScript("mine"));
  EXPECT_FALSE(fs::exists(data("scripts/a.sh")));
  EXPECT_FALSE(fs::exists(data("scripts/lib/b.sh")));
  EXPECT_FALSE(fs::exists(data("revisions/mine")));
  EXPECT_EQ(readText(fx_.dataDir().parent_path() / "victim.txt"), "keep");
  EXPECT_EQ(readText(data("victim.txt")), "keep");

  // Deleting an id that is already gone fails with "script not found".
  Status st = store_->DeleteScript("mine");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "script not found");
}

TEST_F(CatalogTest, DocumentsLiveFlatInDocsUnderTheirBaseName) {
  ASSERT_TRUE(store_->UpsertDoc("d1", "Guide", "notes/guide2.md", true, "# hi"));
  auto d = store_->DocContent("d1");
  ASSERT_TRUE(d);
  // Only the base name of notes/guide2.md is kept, and the content is written flat under docs/.
  EXPECT_EQ(d->doc.file, "guide2.md");
  EXPECT_TRUE(d->doc.custom);
  EXPECT_EQ(d->content, "# hi");
  EXPECT_EQ(readText(data("docs/guide2.md")), "# hi");

  // Hostile names end up flat in docs/ too; nothing that names a folder is accepted.
  ASSERT_TRUE(store_->UpsertDoc("d2", "T", "..\\..\\x.md", true, ""));
  // "..\\..\\x.md" reduces to its base name x.md inside docs/.
  EXPECT_EQ(readText(data("docs/x.md")), "");
  // The base name of "a/.." is "..", and "" has none, so both are refused.
  EXPECT_FALSE(store_->UpsertDoc("d3", "T", "a/..", true, "x"));
  EXPECT_FALSE(store_->UpsertDoc("d3", "T", "", true, "x"));

  // An update keeps the place and takes the new fields.
  ASSERT_TRUE(store_->UpsertDoc("d1", "Guide 2", "guide2.md", false, "# v2"));
  std::vector<Doc> docs = store_->Docs();
  // The order is the seed's guide, then d1, then d2. The update kept d1 in second place.
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[1].id, "d1");
  EXPECT_EQ(docs[1].title, "Guide 2");
  EXPECT_FALSE(docs[1].custom);

  ASSERT_TRUE(store_->DeleteDoc("d2"));
  EXPECT_FALSE(fs::exists(data("docs/x.md")));
  // d2 was custom, so its file went with it. guide comes from the library, so docs/guide.md stays.
  ASSERT_TRUE(store_->DeleteDoc("guide"));  // a library document keeps its file
  EXPECT_TRUE(fs::exists(data("docs/guide.md")));
  // A deleted id and one that never existed give the same "doc not found" message.
  for (const char* id : {"guide", "nope"}) {
    EXPECT_EQ(store_->DeleteDoc(id).error().message, "doc not found");
    EXPECT_EQ(store_->DocContent(id).error().message, "doc not found");
  }
}

// catalog.json is rewritten with document records whose file fields point outside docs/, and the
// store is reopened over it. Reads must use only the base name under docs/.
TEST(CatalogFiles, ADocRecordNamingAPathOutsideDocsReadsOnlyFromDocs) {
  StoreFixture fx;
  ASSERT_TRUE(fx.open(&librarySeed()));
  writeText(fx.dataDir() / "catalog.json",
            R"({"scripts":null,"docs":[{"id":"x","title":"X","file":"../../catalog.json"},
                {"id":"y","title":"Y","file":".."}]})");
  auto s = fx.mustOpen(&librarySeed());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->DocContent("x"));  // docs/catalog.json does not exist
  EXPECT_FALSE(s->DocContent("y"));
  // Once docs/catalog.json exists, record x reads it. This shows the base name inside docs/ is
  // used, not the path stored in the record.
  writeText(fx.dataDir() / "docs/catalog.json", "in docs");
  EXPECT_EQ(s->DocContent("x")->content, "in docs");
}

}  // namespace
}  // namespace tess
