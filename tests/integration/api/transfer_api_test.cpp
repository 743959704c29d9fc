// Single scripts and documents over loopback HTTP: the script package round trip with
// "imported-" names and companions, bare script files, hand-made packages, Markdown titles,
// and uploads that are refused without storing anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "store/store.h"
#include "support/api_server.h"
#include "support/http_call.h"
#include "support/temp_dir.h"
#include "support/zip_files.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::ApiReply;
using test::readText;
using test::treeBytes;

// Fixture for the script and document transfer tests. gtest builds a new fixture for each test, so
// every test starts its own ApiServer seeded from test::emptySeed() and has its own data
// directory.
class TransferApi : public ::testing::Test {
 protected:
  test::ApiServer srv{&test::emptySeed()};

  // Folder under the server's data directory where stored script files land. The tests read
  // imported files back from here.
  fs::path scripts() const { return srv.dataDir() / "scripts"; }

  // Encodes the name twice with test::pathSegment to match the two decodings the server applies to
  // the name query value; the %25zz.sh case below depends on that second decoding. With the
  // default empty name, the query value is empty.
  ApiReply importScript(const std::string& body, const std::string& name = "") {
    return srv.call("POST",
                    "/api/scripts/import?name=" + test::pathSegment(test::pathSegment(name)), body,
                    {{"Content-Type", "application/octet-stream"}});
  }
  // Same double encoding as importScript, but sent without an explicit Content-Type.
  ApiReply importDoc(const std::string& body, const std::string& name) {
    return srv.call("POST", "/api/docs/import?name=" + test::pathSegment(test::pathSegment(name)),
                    body);
  }
  // Saves a script with two files in folder tools/.
  void saveTool() {
    // The main file tools/check.sh comes with the companion tools/check.conf. Both keep their
    // folder prefix, so the export shows how folder paths travel.
    tess::Script s;
    s.id = "sc-tool";
    s.name = "tool";
    s.file = "tools/check.sh";
    s.os = "linux";
    s.lang = "bash";
    s.app = "redis";
    s.files = {"tools/check.sh", "tools/check.conf"};
    // ASSERT inside a void helper returns only from saveTool, not from the calling test.
    // UpsertScript writes the main file's content and PutScriptFile writes the companion.
    ASSERT_TRUE(srv.store().UpsertScript("source check.conf\n", s).ok());
    ASSERT_TRUE(srv.store().PutScriptFile("tools/check.conf", "PORT=6379\n").ok());
  }
};

// Exports a saved script as a zip named after its main file, then imports that zip three times.
// Each import gets a new record, and the main file is stored flat under scripts/ with a numbered
// "imported-" prefix, while the companion keeps its plain name.
TEST_F(TransferApi, ScriptPackageRoundTripUsesImportedNames) {
  saveTool();
  Result<test::HttpReply> r = test::httpRequest(srv.port(), "GET", "/api/scripts/sc-tool/export");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/zip");
  EXPECT_EQ(r->header("Content-Disposition"), "attachment; filename=check.sh.zip");
  std::map<std::string, std::string> entries = test::unzipAll(r->body);
  // Exact bytes: keys in sorted order and a trailing newline.
  EXPECT_EQ(entries["manifest.json"],
            "{\"app\":\"tessaline\",\"kind\":\"script\",\"version\":1}\n");
  EXPECT_EQ(parseJson(entries["meta.json"]).value()["id"], "sc-tool");
  EXPECT_EQ(entries["tools/check.sh"], "source check.conf\n");
  EXPECT_EQ(entries["tools/check.conf"], "PORT=6379\n");

  ApiReply first = importScript(r->body);
  ASSERT_EQ(first.status, 200) << first.body;
  // An import never reuses the exported id. Repeated imports therefore add records instead of
  // replacing one.
  EXPECT_NE(first.json["id"], "sc-tool");
  EXPECT_EQ(first.json["custom"], true);
  EXPECT_EQ(first.json["app"], "redis");
  EXPECT_EQ(first.json["file"], "imported-check.sh");
  // The "tools/" folder is dropped from both names. Only the main file gets the prefix.
  EXPECT_EQ(first.json["files"], Json::parse(R"(["imported-check.sh","check.conf"])"));
  EXPECT_EQ(readText(scripts() / "imported-check.sh"), "source check.conf\n");
  EXPECT_EQ(readText(scripts() / "check.conf"), "PORT=6379\n");

  ApiReply second = importScript(r->body);
  ASSERT_EQ(second.status, 200) << second.body;
  // "imported-check.sh" is taken by now, so numbering starts at 2, then 3.
  EXPECT_EQ(second.json["file"], "imported-2-check.sh");
  ApiReply third = importScript(r->body);
  EXPECT_EQ(third.json["file"], "imported-3-check.sh");
  // Four records: the saved tool plus three imports.
  EXPECT_EQ(srv.store().Scripts().size(), 4u);

  EXPECT_EQ(srv.call("GET", "/api/scripts/nope/export").json["error"], "脚本不存在");
  // The record still exists but its main file is gone from disk, so export fails with a different
  // error than an unknown id. Export reads the file from disk.
  fs::remove(scripts() / "tools" / "check.sh");
  EXPECT_EQ(srv.call("GET", "/api/scripts/sc-tool/export").json["error"], "脚本文件缺失");
}

TEST_F(TransferApi, BareScriptFiles) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // or, on success, the script's name
    const char* lang = "";
    const char* os = "";
  };
  // Success cases take the name from the base name without extensions and take lang and os from
  // the extension; ".api.json" maps to api/windows. "PK\x03" is only three bytes, too short to be
  // checked as a zip, so it is stored as bash text. Missing names, unknown extensions and invalid
  // UTF-8 get 400.
  std::vector<Case> cases = {
      {"backup.sh", "echo hi\n", 200, "backup", "bash", "linux"},
      {"dir/health.api.json", "{}", 200, "health", "api", "windows"},
      {"fix.ps1", "Write-Host 1", 200, "fix", "powershell", "windows"},
      {"x.sh", "PK\x03", 200, "x", "bash", "linux"},  // too short to be a package
      {"notes.txt", "text", 400, "powershell 脚本的文件扩展名不匹配"},
      {"", "echo\n", 400, "缺少文件名"},
      {"bad.sh", "\xff\xfe", 400, "脚本内容不是合法 UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiReply r = importScript(c.body, c.name);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.json["error"], c.error);
      continue;
    }
    // On success the error field holds the expected name, for example "dir/health.api.json" yields
    // "health".
    EXPECT_EQ(r.json["name"], c.error);
    EXPECT_EQ(r.json["lang"], c.lang);
    EXPECT_EQ(r.json["os"], c.os);
    // Imported scripts get a fixed description and the risk "change", whatever the file holds.
    EXPECT_EQ(r.json["desc"], "导入的脚本");
    EXPECT_EQ(r.json["risk"], "change");
    // The body is stored byte for byte at the file path the reply names.
    EXPECT_EQ(readText(scripts() / r.json["file"].get<std::string>()), c.body);
  }
  // A name whose second decoding fails is no name.
  ApiReply bad = srv.call("POST", "/api/scripts/import?name=%25zz.sh", std::string("echo\n"));
  EXPECT_EQ(bad.json["error"], "缺少文件名");
  // An empty file is recorded, but no file is written for it.
  ApiReply empty = importScript("", "empty.sh");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_FALSE(fs::exists(scripts() / "empty.sh"));
}

TEST_F(TransferApi, HandMadePackages) {
  // Snapshot of every file and its bytes, to prove that refused packages store nothing.
  std::map<std::string, std::string> before = treeBytes(srv.dataDir());
  ApiReply noMeta = importScript(test::makeZip({{"a.sh", "echo\n"}}));
  EXPECT_EQ(noMeta.status, 400);
  EXPECT_EQ(noMeta.json["error"], "zip 包缺少 meta.json，不是单脚本导出包");
  // meta.json parses as JSON but is an array, not an object. It is reported as a parse failure.
  ApiReply badMeta = importScript(test::makeZip({{"meta.json", "[1]"}, {"a.sh", "echo\n"}}));
  EXPECT_EQ(badMeta.json["error"], "meta.json 解析失败");
  // meta.json names a.sh, but every entry in the package ends in ".json", so no script file can be
  // found.
  ApiReply onlyJson =
      importScript(test::makeZip({{"meta.json", R"({"file":"a.sh"})"}, {"x.json", "{}"}}));
  EXPECT_EQ(onlyJson.json["error"], "导出包内缺少脚本文件");
  // Twelve bytes that start with the zip signature are treated as a package despite the ".sh"
  // name, and then fail to open. The explicit length keeps the bytes after the NUL in the string.
  ApiReply notZip = importScript(std::string("PK\x03\x04 damaged", 12), "a.sh");
  EXPECT_EQ(notZip.json["error"], "无法读取 zip 包");
  EXPECT_EQ(treeBytes(srv.dataDir()), before) << "refused packages store nothing";

  // meta.json names a file the package lacks: the first entry not ending in ".json" is the
  // script, and it also travels as a companion.
  ApiReply fallback = importScript(test::makeZip({
      {"manifest.json", "{}"},
      {"meta.json",
       R"({"id":"x","name":"n","file":"lib/missing.sh","lang":"bash","os":"linux"} extra)"},
      {"data.json", "{}"},
      {"other/real.sh", "echo real\n"},
  }));
  // The trailing " extra" after meta's object does not make the import fail. manifest.json and
  // meta.json are not carried as files, but data.json is.
  ASSERT_EQ(fallback.status, 200) << fallback.body;
  // The main file keeps meta's path without an "imported-" prefix. Companions are moved into its
  // folder lib/ whatever folder they had, so other/real.sh becomes lib/real.sh, in package order
  // after the main file.
  EXPECT_EQ(fallback.json["file"], "lib/missing.sh");
  EXPECT_EQ(fallback.json["files"],
            Json::parse(R"(["lib/missing.sh","lib/data.json","lib/real.sh"])"));
  // The missing main file takes the bytes of the first entry not ending in ".json".
  EXPECT_EQ(readText(scripts() / "lib" / "missing.sh"), "echo real\n");
  EXPECT_EQ(readText(scripts() / "lib" / "real.sh"), "echo real\n");
  EXPECT_EQ(readText(scripts() / "lib" / "data.json"), "{}");
}

// Imports Markdown documents, reads the title from the first "# " heading or else the base name,
// and checks that export returns the uploaded bytes unchanged.
TEST_F(TransferApi, DocumentsInAndOut) {
  struct Case {
    const char* name;
    std::string body;
    std::string title;  // or the error
    int status = 200;
  };
  // In guide.md the blanks before "#" and the trailing tab and CR are trimmed, inner blanks are
  // kept, and only the first heading counts. "##" and "#no space" are not headings, so the base
  // name is used. The extension check ignores letter case. ".md" has an empty base name and no
  // heading, so it is refused.
  std::vector<Case> cases = {
      {"guide.md", "intro\n  #    Spaced   Title  \t\r\n# Second\n", "Spaced   Title"},
      {"README.MD", "## only second level\n", "README"},
      {"notes.markdown", "#no space\n", "notes"},
      {"dir/中文.md", "# 标题\n", "标题"},
      {"notes.txt", "# T\n", "请导入 .md / .markdown 文档", 400},
      {".md", "no heading\n", "无法确定文档标题", 400},
      {"bad.md", "\xff", "文件不是合法 UTF-8", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiReply r = importDoc(c.body, c.name);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.json["error"], c.title);
      continue;
    }
    EXPECT_EQ(r.json["title"], c.title);
    EXPECT_EQ(r.json["custom"], true);
    // The server assigns the id, and the stored file is named id + ".md", not the uploaded name.
    std::string id = r.json["id"];
    EXPECT_EQ(r.json["file"], id + ".md");
    Result<test::HttpReply> out =
        test::httpRequest(srv.port(), "GET", "/api/docs/" + id + "/export");
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->header("Content-Type"), "text/markdown; charset=utf-8");
    EXPECT_EQ(out->header("Content-Disposition"), "attachment; filename=" + id + ".md");
    EXPECT_EQ(out->body, c.body);
  }
  // Only the four accepted cases created records.
  EXPECT_EQ(srv.store().Docs().size(), 4u);
  ApiReply missing = srv.call("GET", "/api/docs/none/export");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["error"], "文档不存在");
}

TEST_F(TransferApi, UploadsPastSixteenMiBAreRefusedNotCut) {
  // 16 MiB plus one byte (16777217), one byte past the cap on both import endpoints.
  std::string big((16u << 20) + 1, 'x');
  std::map<std::string, std::string> before = treeBytes(srv.dataDir());
  for (const char* path : {"/api/scripts/import?name=big.sh", "/api/docs/import?name=big.md"}) {
    ApiReply r = srv.call("POST", path, big);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.json["error"], "读取文件失败: 文件超过 16 MiB") << path;
  }
  // Neither endpoint stored a cut-off prefix of the body.
  EXPECT_EQ(treeBytes(srv.dataDir()), before);
}

// A client that sends the whole package before it reads anything gets the refusal: the body
// past the cap is read into nothing before the answer, not cut off by a reset while the client
// still writes (the last part comes slowly, as over a slow link).
TEST_F(TransferApi, OverSizePackagesAreAnsweredToClientsThatWriteTheWholeBodyFirst) {
  // The workspace import caps at 64 MiB and the script and document imports at 16 MiB. Each
  // request declares the cap plus 16 pieces of 64 KiB, that is the cap plus 1 MiB.
  struct Case {
    std::string path;
    size_t limit;
    std::string message;
  } cases[] = {
      {"/api/workspace/import", 64u << 20, "无法读取 zip 导出包"},
      {"/api/scripts/import?name=big.sh", 16u << 20, "读取文件失败: 文件超过 16 MiB"},
      {"/api/docs/import?name=big.md", 16u << 20, "读取文件失败: 文件超过 16 MiB"},
  };
  // 16 pieces of 65536 bytes, each sent after 60 ms, so the part past the cap takes about a second
  // to arrive.
  const size_t piece = 64 * 1024, slowPieces = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    test::HttpCall call(srv.port());
    // Content-Length declares the full oversized body before any body byte is sent.
    ASSERT_TRUE(call.sendRaw("POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(c.limit + piece * slowPieces) + "\r\n\r\n")
                    .ok());
    // The body up to the cap is sent in one write.
    ASSERT_TRUE(call.sendRaw(std::string(c.limit, 'P')).ok());
    for (size_t i = 0; i < slowPieces; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      Status st = call.sendRaw(std::string(piece, 'p'));
      // Each later write must still succeed. A server that reset the connection once the cap was
      // reached would make one of these sends fail.
      ASSERT_TRUE(st.ok()) << "piece " << i << ": " << st.error().message;
    }
    // The reply is read only after the whole declared body has been written.
    auto reply = call.readReply();
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->status, 400);
    auto body = parseJson(reply->body);
    ASSERT_TRUE(body.ok()) << reply->body;
    // value("error", "") gives an empty string when the reply has no error key, which fails the
    // comparison.
    EXPECT_EQ(body->value("error", ""), c.message);
  }
}

}  // namespace
}  // namespace tess
