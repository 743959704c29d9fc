// The built-in library as shipped: seed/catalog.json against the figures and relations the
// product promises (ids, folders, tags, categories, risks, languages, parameters, documents,
// companions), the files it names, and the copy embedded into the store.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/embedded.h"
#include "core/json.h"
#include "store/catalog.h"
#include "store/records.h"

namespace tess {
// Declaration that gives these tests the embedded seed tree. Its type and namespace must match the
// definition, or the link fails.
extern const EmbeddedTree kSeedFS;
}

namespace fs = std::filesystem;
using tess::Json;

namespace {

// The seed folder in the source tree, located from TESS_SOURCE_DIR; every disk check below reads
// from here.
const fs::path kSeed = fs::path(TESS_SOURCE_DIR) / "seed";

// Binary read so bytes and line endings compare exactly. A file that can't be opened reads as an
// empty string, and no failure is reported here.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The catalog as raw text, as parsed JSON and as a Catalog record, kept together so the written
// form can be compared with the exact shipped bytes.
struct Library {
  std::string text;
  Json json;
  tess::Catalog cat;
};

// Loaded once, on first use, and shared by every test. A parse or read failure is added to
// whichever test first calls this. The empty or partly filled Library is still kept, so later
// tests fail on their own counts instead of crashing.
const Library& library() {
  static const Library lib = [] {
    Library l;
    l.text = readFile(kSeed / "catalog.json");
    auto parsed = tess::parseJson(l.text);
    if (!parsed.ok()) {
      ADD_FAILURE() << "catalog.json does not parse: " << parsed.error().message;
      return l;
    }
    l.json = parsed.value();
    tess::Status s = tess::fromJson(l.json, l.cat);
    if (!s.ok()) ADD_FAILURE() << "catalog.json is not a catalog: " << s.error().message;
    return l;
  }();
  return lib;
}

// The text before the first slash. A path with no slash gives the whole string, because find
// returns npos and substr takes the rest.
std::string folderOf(const std::string& file) { return file.substr(0, file.find('/')); }

// Matches a known ending only when some name comes before it, so a file named just ".sh" gives
// "?". Any unknown ending also gives "?" and shows up as its own key in the count.
std::string extOf(const std::string& file) {
  for (const char* e : {".api.json", ".sh", ".ps1", ".py", ".js"}) {
    std::string ext(e);
    if (file.size() > ext.size() && file.compare(file.size() - ext.size(), ext.size(), ext) == 0)
      return ext;
  }
  return "?";
}

bool hasCjk(const std::string& s) {
  // CJK Unified Ideographs are encoded in UTF-8 with a lead byte 0xE4..0xE9.
  for (unsigned char c : s)
    if (c >= 0xE4 && c <= 0xE9) return true;
  return false;
}

// Tallies the loaded catalog's scripts by whatever key F returns. std::map keeps keys sorted, so
// whole maps compare with EXPECT_EQ whatever the catalog order.
template <typename F>
std::map<std::string, int> countBy(F key) {
  std::map<std::string, int> m;
  for (const auto& s : library().cat.scripts) m[key(s)]++;
  return m;
}

TEST(SeedLibrary, CatalogIsInTheStoresRecordFileForm) {
  const auto& lib = library();
  // ASSERT stops here if the catalog failed to load, before the text comparison adds a second,
  // less clear failure.
  ASSERT_EQ(lib.cat.scripts.size(), 74u);
  ASSERT_EQ(lib.cat.docs.size(), 6u);
  // Written back by the store, the catalog is byte for byte the shipped file: key order,
  // omitted keys, null lists and escapes all match, so a first save changes nothing else.
  EXPECT_EQ(tess::dumpJson(tess::toJson(lib.cat), tess::JsonStyle::Indented), lib.text);
}

TEST(SeedLibrary, FiguresOfTheLibrary) {
  using M = std::map<std::string, int>;
  // Each map must match exactly, so adding or retagging one script changes these figures. Each
  // map's counts add up to the 74 scripts.
  EXPECT_EQ(countBy([](const tess::Script& s) { return s.os; }),
            (M{{"linux", 45}, {"windows", 29}}));
  EXPECT_EQ(countBy([](const tess::Script& s) { return s.category; }), (M{{"monitor", 22},
                                                                          {"deploy", 17},
                                                                          {"diagnose", 16},
                                                                          {"test", 9},
                                                                          {"switch", 5},
                                                                          {"uninstall", 5}}));
  EXPECT_EQ(countBy([](const tess::Script& s) { return s.risk; }),
            (M{{"readonly", 43}, {"change", 19}, {"destructive", 12}}));
  EXPECT_EQ(countBy([](const tess::Script& s) { return extOf(s.file); }),
            (M{{".sh", 45}, {".ps1", 23}, {".py", 3}, {".api.json", 2}, {".js", 1}}));
  // Only two scripts declare a language; for the other 72 the field is empty.
  EXPECT_EQ(countBy([](const tess::Script& s) { return s.lang; }),
            (M{{"", 72}, {"api", 1}, {"python", 1}}));

  // Each bool adds 0 or 1. withParams counts scripts that have any parameter, while params counts
  // every parameter of every script.
  int admin = 0, withParams = 0, params = 0, withDocs = 0, withServices = 0, custom = 0;
  for (const auto& s : library().cat.scripts) {
    admin += s.admin;
    withParams += !s.params.empty();
    params += static_cast<int>(s.params.size());
    withDocs += !s.docs.empty();
    withServices += !s.services.empty();
    custom += s.custom;
  }
  EXPECT_EQ(admin, 3);
  EXPECT_EQ(withParams, 58);
  EXPECT_EQ(params, 180);
  EXPECT_EQ(withDocs, 20);
  // No shipped script links a service or is marked custom, and no document is marked custom
  // either.
  EXPECT_EQ(withServices, 0);
  EXPECT_EQ(custom, 0);
  for (const auto& d : library().cat.docs) EXPECT_FALSE(d.custom) << d.id;
}

TEST(SeedLibrary, ScriptIdsInCatalogOrder) {
  // Compared as a vector, so both the set of ids and their order in the catalog must match.
  const std::vector<std::string> want = {"dm-build",
                                         "dm-test",
                                         "dm-failover-proc",
                                         "dm-failover-container",
                                         "dm-diag",
                                         "dm-diag-history",
                                         "redis-build",
                                         "redis-build-nosent",
                                         "redis-manual-switch",
                                         "redis-failover-test",
                                         "win-redis-install-node",
                                         "win-redis-build",
                                         "win-redis-monitor",
                                         "win-redis-switch",
                                         "win-redis-failover-test",
                                         "win-redis-mutual-test",
                                         "win-redis-uninstall",
                                         "win-oracle-init",
                                         "api-demo",
                                         "py-demo",
                                         "lx-sysinfo",
                                         "lx-disk",
                                         "lx-memtop",
                                         "lx-largefile",
                                         "lx-svc-status",
                                         "lx-svc-restart",
                                         "lx-journal",
                                         "lx-loggrep",
                                         "lx-cron",
                                         "lx-pkgcheck",
                                         "lx-prockill",
                                         "lx-clean",
                                         "sec-users",
                                         "sec-firewall",
                                         "nw-listen",
                                         "nw-portcheck",
                                         "nw-httpcheck",
                                         "nw-certcheck",
                                         "ct-docker-ps",
                                         "ct-docker-logs",
                                         "ct-docker-clean",
                                         "mw-nginx-check",
                                         "mw-nginx-reload",
                                         "db-redis-info",
                                         "db-mysql-status",
                                         "bk-linux-dir",
                                         "wn-sysinfo",
                                         "wn-disk",
                                         "wn-proc",
                                         "wn-svc",
                                         "wn-svc-restart",
                                         "wn-eventlog",
                                         "wn-hotfix",
                                         "wn-tasks",
                                         "wn-cleantemp",
                                         "sec-win-firewall",
                                         "sec-win-cert",
                                         "nw-win-ports",
                                         "nw-win-portcheck",
                                         "nw-win-httpcheck",
                                         "bk-win-dir",
                                         "gn-health",
                                         "gn-httpbatch",
                                         "gn-api-health",
                                         "gn-pw-page",
                                         "ct-dm8-single",
                                         "ct-mysql8",
                                         "ct-postgres18",
                                         "ct-redis7",
                                         "ct-mssql2019",
                                         "ct-mssql-exo",
                                         "ct-oracle19c",
                                         "ct-nginx",
                                         "ct-container-rm"};
  std::vector<std::string> got;
  for (const auto& s : library().cat.scripts) got.push_back(s.id);
  EXPECT_EQ(got, want);
}

// A folder is the first path segment of a script's main file. Every script in a folder must share
// one system, taken from the first script met there, and the app tags used must equal the listed
// set exactly.
TEST(SeedLibrary, FoldersSystemsAndApplicationTags) {
  struct Folder {
    int scripts;
    std::string os;
    std::set<std::string> apps;  // exactly the tags the folder's scripts use
  };
  const std::map<std::string, Folder> want = {
      {"dm", {6, "linux", {"dameng"}}},
      {"linux-redis", {4, "linux", {"redis"}}},
      {"windows-redis", {7, "windows", {"redis"}}},
      {"windows-oracle", {1, "windows", {"oracle"}}},
      {"container", {9, "linux", {"database", "dameng", "redis", "middleware", "container"}}},
      {"general", {6, "windows", {"general"}}},
      {"linux",
       {26,
        "linux",
        {"linux", "security", "network", "container", "middleware", "database", "backup"}}},
      {"windows", {15, "windows", {"windows", "network", "security", "backup"}}},
  };
  std::map<std::string, Folder> got;
  for (const auto& s : library().cat.scripts) {
    Folder& f = got[folderOf(s.file)];
    f.scripts++;
    if (f.os.empty()) f.os = s.os;
    EXPECT_EQ(f.os, s.os) << s.id << " is in a folder of the other system";
    f.apps.insert(s.app);
  }
  // An extra or missing folder fails this size check before the per-folder comparison.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, w] : want) {
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_EQ(got[name].scripts, w.scripts) << name;
    EXPECT_EQ(got[name].os, w.os) << name;
    EXPECT_EQ(got[name].apps, w.apps) << name;
  }
}

TEST(SeedLibrary, LanguagesFollowTheStoreRules) {
  for (const auto& s : library().cat.scripts) {
    // effectiveLang gives the language the script runs with, and validateLang must accept it for
    // this file and system.
    std::string lang = tess::effectiveLang(s);
    tess::Status v = tess::validateLang(lang, s.file, s.os);
    EXPECT_TRUE(v.ok()) << s.id << ": " << (v.ok() ? "" : v.error().message);
    // A declared language says no more than the file name already does.
    if (!s.lang.empty()) {
      EXPECT_EQ(s.lang, tess::langByExt(s.file)) << s.id;
    }
  }
  // Only api-demo may declare api, and only py-demo may declare python.
  for (const auto& s : library().cat.scripts) {
    if (s.lang == "api") {
      EXPECT_EQ(s.id, "api-demo");
    }
    if (s.lang == "python") {
      EXPECT_EQ(s.id, "py-demo");
    }
  }
}

TEST(SeedLibrary, DocumentsTableAndLinks) {
  // In order, each document must match its id, title and file, exist under seed/docs and be over
  // 200 bytes. Every script link must name one of these ids, and no script may link the same one
  // twice.
  const std::vector<std::vector<std::string>> want = {
      {"dm-failover", "达梦故障切换实测结论", "dm-failover.md"},
      {"redis-ha-guide", "Redis 双机互备完整指南", "redis-ha-guide.md"},
      {"windows-redis", "Windows Redis 互备部署手册", "windows-redis.md"},
      {"windows-oracle", "Windows Oracle 初始化手册", "windows-oracle.md"},
      {"winrm-remote", "Windows 远程执行（WinRM/mstsc）手册", "winrm-remote.md"},
      {"multi-lang", "多语言脚本执行指南", "multi-lang.md"},
  };
  const auto& docs = library().cat.docs;
  ASSERT_EQ(docs.size(), want.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(docs[i].id, want[i][0]);
    EXPECT_EQ(docs[i].title, want[i][1]);
    EXPECT_EQ(docs[i].file, want[i][2]);
    ids.insert(docs[i].id);
    fs::path md = kSeed / "docs" / docs[i].file;
    EXPECT_TRUE(fs::is_regular_file(md)) << md;
    EXPECT_GT(fs::file_size(md), 200u) << md << " looks empty";
  }
  size_t mdFiles = 0;
  for (const auto& e : fs::directory_iterator(kSeed / "docs")) mdFiles += e.is_regular_file();
  // Any regular file in seed/docs beyond the six listed fails this check.
  EXPECT_EQ(mdFiles, 6u) << "seed/docs holds files the catalog does not name";

  for (const auto& s : library().cat.scripts) {
    std::set<std::string> seen;
    for (const auto& d : s.docs) {
      EXPECT_TRUE(ids.count(d)) << s.id << " links a missing document " << d;
      EXPECT_TRUE(seen.insert(d).second) << s.id << " links " << d << " twice";
    }
  }
}

// Ids must be unique. Each script's files list must be non-empty, start with its main file and
// name only existing files. Exactly two scripts may have companion files, and those must be the
// listed ones.
TEST(SeedLibrary, EveryNamedFileExistsAndCompanionsAreExact) {
  std::set<std::string> named;
  std::map<std::string, std::vector<std::string>> multi;
  std::set<std::string> ids;
  for (const auto& s : library().cat.scripts) {
    EXPECT_TRUE(ids.insert(s.id).second) << "duplicate id " << s.id;
    ASSERT_FALSE(s.files.empty()) << s.id;
    EXPECT_EQ(s.files.front(), s.file) << s.id << ": the main file comes first";
    for (const auto& f : s.files) {
      EXPECT_TRUE(fs::is_regular_file(kSeed / "scripts" / f)) << s.id << ": " << f;
      named.insert(f);
    }
    if (s.files.size() > 1) multi[s.id] = s.files;
  }
  const std::map<std::string, std::vector<std::string>> wantMulti = {
      {"win-redis-build",
       {"windows-redis/build_redis_ha_windows.ps1", "windows-redis/install_redis_node.ps1"}},
      {"win-oracle-init",
       {"windows-oracle/init_oracle.ps1", "windows-oracle/init_oracle_tablespaces.sql"}},
  };
  EXPECT_EQ(multi, wantMulti);
  // One companion file is also the main file of a separate script entry, so the same file is named
  // by two scripts.
  for (const auto& s : library().cat.scripts)
    if (s.id == "win-redis-install-node") {
      EXPECT_EQ(s.file, "windows-redis/install_redis_node.ps1");
    }

  // 75 files in 8 folders, each one named by the catalog.
  std::set<std::string> onDisk, folders;
  for (const auto& e : fs::recursive_directory_iterator(kSeed / "scripts")) {
    if (!e.is_regular_file()) continue;
    // Paths are made relative and generic, with forward slashes, so they compare with the
    // catalog's names on any platform.
    std::string rel = fs::relative(e.path(), kSeed / "scripts").generic_string();
    onDisk.insert(rel);
    folders.insert(folderOf(rel));
  }
  EXPECT_EQ(onDisk.size(), 75u);
  EXPECT_EQ(folders.size(), 8u);
  // Set equality covers both directions: no file on disk goes unnamed, and no named file is
  // missing.
  EXPECT_EQ(onDisk, named);
}

// The embedded catalog must equal the source bytes, each embedded script must equal its source
// file, and the numbers of embedded scripts and docs must match the tree. Doc contents are only
// counted, not compared. rfind(prefix, 0) == 0 is a starts-with test.
TEST(SeedLibrary, EmbeddedCopyIsTheSourceTree) {
  auto cat = tess::kSeedFS.find("catalog.json");
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(std::string(*cat), library().text);
  size_t scripts = 0, docs = 0;
  for (auto p : tess::kSeedFS.paths()) {
    std::string path(p);
    if (path.rfind("scripts/", 0) == 0) {
      scripts++;
      EXPECT_EQ(std::string(*tess::kSeedFS.find(path)), readFile(kSeed / path)) << path;
    } else if (path.rfind("docs/", 0) == 0) {
      docs++;
    }
  }
  EXPECT_EQ(scripts, 75u);
  EXPECT_EQ(docs, 6u);
}

// Every script name and description must contain a CJK lead byte, and usage must be set. Each
// parameter needs a unique name, a CJK description and a name in the style of its kind of script.
TEST(SeedLibrary, ChineseTextsAndParameters) {
  const std::regex envName("^[A-Z][A-Z0-9_]*$");
  const std::regex psName("^[A-Z][A-Za-z0-9]*$");
  // Searched case-insensitively anywhere in the name, so a name such as DB_PASSWORD or ApiToken
  // counts as a credential.
  const std::regex secret("(pass|pwd|secret|token)", std::regex::icase);
  for (const auto& s : library().cat.scripts) {
    EXPECT_TRUE(hasCjk(s.name)) << s.id << " name: " << s.name;
    EXPECT_TRUE(hasCjk(s.desc)) << s.id << " desc";
    EXPECT_FALSE(s.usage.empty()) << s.id;
    // A script run as api follows the environment-variable naming whatever its system.
    const bool api = tess::effectiveLang(s) == "api";
    std::set<std::string> names;
    for (const auto& p : s.params) {
      EXPECT_TRUE(names.insert(p.name).second) << s.id << " declares " << p.name << " twice";
      EXPECT_TRUE(hasCjk(p.desc)) << s.id << "." << p.name;
      // Linux scripts read environment variables; Windows scripts take -Name arguments.
      if (s.os == "linux" || api)
        EXPECT_TRUE(std::regex_match(p.name, envName)) << s.id << "." << p.name;
      else
        EXPECT_TRUE(std::regex_match(p.name, psName)) << s.id << "." << p.name;
      // No working credential ships with the library.
      if (std::regex_search(p.name, secret)) {
        EXPECT_EQ(p.defaultValue, "") << s.id << "." << p.name;
      }
      // A switch (its description says 开关) is off unless the operator turns it on.
      if (p.desc.find("开关") != std::string::npos) {
        // Such switches must belong to windows scripts and default to empty.
        EXPECT_EQ(s.os, "windows") << s.id << "." << p.name;
        EXPECT_EQ(p.defaultValue, "") << s.id << "." << p.name;
      }
    }
  }
}

// Each linux script must start with the env bash shebang and turn on strict mode. It must carry an
// exit-code comment line whose text appears in its usage, and it must read every declared
// parameter from the environment on its own line.
TEST(SeedLibrary, LinuxScriptsAgreeWithTheirEntries) {
  for (const auto& s : library().cat.scripts) {
    if (s.os != "linux") continue;
    std::string text = readFile(kSeed / "scripts" / s.file);
    EXPECT_EQ(text.rfind("#!/usr/bin/env bash\n", 0), 0u) << s.file;
    EXPECT_NE(text.find("\nset -euo pipefail\n"), std::string::npos) << s.file;
    // The exit codes the script documents are the ones the operator reads in its usage.
    std::smatch m;
    // Takes the first comment line that begins with the fixed exit-code label. The capture
    // includes the label, so usage must quote the label as well as the codes.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\n# (退出码：[^\n]+)\n"))) << s.file;
    EXPECT_NE(s.usage.find(m[1].str()), std::string::npos) << s.id << ": usage lacks " << m[1];
    // Every declared parameter is read from the environment with the declared default.
    for (const auto& p : s.params) {
      // For a parameter PORT with default 8080, the line must read PORT="${PORT:-8080}" between
      // newlines, so a script default that differs from the catalog fails.
      std::string line = "\n" + p.name + "=\"${" + p.name + ":-" + p.defaultValue + "}\"\n";
      EXPECT_NE(text.find(line), std::string::npos)
          << s.file << " does not read " << p.name << " with default \"" << p.defaultValue << "\"";
    }
  }
}

// Each .api.json file must parse, hold a non-empty requests array and contain {{NAME}} for every
// declared parameter. The final count checks that both such scripts were seen.
TEST(SeedLibrary, ApiDocumentsAreUsable) {
  int seen = 0;
  for (const auto& s : library().cat.scripts) {
    if (extOf(s.file) != ".api.json") continue;
    seen++;
    fs::path p = kSeed / "scripts" / s.file;
    if (!fs::exists(p)) continue;  // reported by EveryNamedFileExistsAndCompanionsAreExact
    auto doc = tess::parseJson(readFile(p));
    ASSERT_TRUE(doc.ok()) << s.file << ": " << doc.error().message;
    // A null result means the document has no requests key, and the ASSERT below stops the check
    // for this file.
    const Json* reqs = tess::findKey(doc.value(), "requests");
    ASSERT_NE(reqs, nullptr) << s.file;
    EXPECT_TRUE(reqs->is_array() && !reqs->empty()) << s.file;
    // Each declared parameter is a variable the document uses.
    for (const auto& prm : s.params)
      EXPECT_NE(readFile(p).find("{{" + prm.name + "}}"), std::string::npos)
          << s.file << " " << prm.name;
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
