// The script and document endpoints over HTTP, against a store in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "store/store.h"
#include "support/api_server.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::ApiReply;
using test::readText;
using test::writeText;

// This is the message every non-UTF-8 request body gets; both failure tables expect it.
constexpr char kUtf8Msg[] = "请求体不是合法 UTF-8（客户端编码问题，请用 UTF-8 发送）";

class CatalogApi : public ::testing::Test {
 protected:
  // Each test gets a server with its own data folder and an empty seed, so lists start empty.
  test::ApiServer srv{&test::emptySeed()};

  fs::path scripts() const { return srv.dataDir() / "scripts"; }
  fs::path docs() const { return srv.dataDir() / "docs"; }
  // The folder the data directory lives in: nothing a request sends may land here.
  fs::path outside() const { return srv.dataDir().parent_path(); }

  // The script record and its file's text travel together in one body.
  ApiReply saveScript(const Json& script, const std::string& content) {
    return srv.call("POST", "/api/scripts", Json{{"script", script}, {"content", content}});
  }
  ApiReply saveDoc(const Json& doc, const std::string& content = "") {
    return srv.call("POST", "/api/docs", Json{{"doc", doc}, {"content", content}});
  }
  // The list must be a JSON array with status 200. The answer is its length.
  size_t count(const std::string& path) {
    ApiReply r = srv.call("GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.json.is_array()) << r.body;
    return r.json.size();
  }
};

// It checks the whole body byte for byte (one JSON object plus a newline) and the JSON content
// type, not just the status.
void expectError(const ApiReply& r, int status, const std::string& message,
                 const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  EXPECT_EQ(r.body, dumpJson(Json{{"error", message}}) + "\n") << what;
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8") << what;
}

TEST_F(CatalogApi, EmptyListsAreArrays) {
  for (const char* path : {"/api/scripts", "/api/docs"}) {
    ApiReply r = srv.call("GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]\n") << path;
  }
}

// A .sh name with nothing else given is filled in as bash for Linux, and its file name becomes its
// name. An id it did not bring gets the sc- prefix and the custom flag.
TEST_F(CatalogApi, ANewScriptGetsItsDefaultsAndItsFile) {
  ApiReply r = saveScript({{"file", "a.sh"}}, "echo hi\n");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json& s = r.json;
  std::string id = s["id"];
  EXPECT_TRUE(id.starts_with("sc-")) << id;
  EXPECT_EQ(s["custom"], true);
  EXPECT_EQ(s["lang"], "bash");
  EXPECT_EQ(s["os"], "linux");
  EXPECT_EQ(s["app"], "general");
  EXPECT_EQ(s["category"], "tool");
  EXPECT_EQ(s["risk"], "change");
  EXPECT_EQ(s["name"], "a.sh");
  EXPECT_EQ(readText(scripts() / "a.sh"), "echo hi\n");

  ApiReply list = srv.call("GET", "/api/scripts");
  ASSERT_EQ(list.json.size(), 1u);
  EXPECT_EQ(list.json[0]["id"], id);
  EXPECT_EQ(list.json[0]["files"], Json::array({"a.sh"}));

  ApiReply got = srv.call("GET", "/api/scripts/" + id);
  ASSERT_EQ(got.status, 200);
  // The exact prefix also pins the key order of the answer: content first, then the script with id
  // leading.
  EXPECT_TRUE(got.body.starts_with("{\"content\":\"echo hi\\n\",\"script\":{\"id\":\"" + id + "\""))
      << got.body;

  // A Windows script: powershell for any name outside the table, windows as its target.
  ApiReply ps = saveScript({{"file", "tools/clean.PS1"}, {"name", "Clean"}}, "Write-Host 1");
  ASSERT_EQ(ps.status, 200) << ps.body;
  EXPECT_EQ(ps.json["lang"], "powershell");
  EXPECT_EQ(ps.json["os"], "windows");
  EXPECT_EQ(ps.json["name"], "Clean");
  EXPECT_EQ(readText(scripts() / "tools" / "clean.PS1"), "Write-Host 1");
}

TEST_F(CatalogApi, SavingAnExistingScriptKeepsItsIdCustomFlagAndUntouchedFile) {
  // The record comes with its own id, so it is not marked custom.
  ApiReply first =
      saveScript({{"id", "lib1"}, {"file", "linux/x.py"}, {"os", "linux"}}, "print(1)\n");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["id"], "lib1");
  EXPECT_FALSE(first.json.contains("custom"));  // a given id keeps custom false (left out)

  // The content is empty, and the file written by the first save must keep its text.
  ApiReply again = saveScript({{"id", "lib1"}, {"file", "linux/x.py"}, {"name", "X"}}, "");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json["os"], "windows");  // filled as for any new record: python targets any os
  EXPECT_EQ(readText(scripts() / "linux" / "x.py"), "print(1)\n");
  EXPECT_EQ(srv.store().Script("lib1")->name, "X");
  EXPECT_EQ(count("/api/scripts"), 1u);
}

// What one request may cost is bounded: a script or document body as large as an upload may
// be, a record body of 1 MiB, and a structure no deeper and no longer than any record needs
// (the parsed tree of nested or long arrays takes many times the text's size).
TEST_F(CatalogApi, RequestBodiesAreBoundedInSizeAndShape) {
  // 16 << 20 is 16 MiB, above the 1 MiB record cap but below the 40 MiB cap for text.
  const std::string big(16 << 20, 'x');
  ApiReply large = saveScript({{"file", "big.sh"}}, big);
  EXPECT_EQ(large.status, 200) << large.body.substr(0, 200);
  EXPECT_EQ(fs::file_size(scripts() / "big.sh"), big.size());

  // nested(d) puts d-1 arrays inside the outer object, so d counts that object too. nested(64) is
  // the deepest accepted and nested(65) is refused.
  auto nested = [](int depth) {
    return R"({"script":{"file":"n.sh"},"content":"x","extra":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // 250,001 numbers make roughly 500 KB, well under the size cap, so this array is refused for its
  // length alone.
  std::string longArray = R"({"script":{"file":"n.sh"},"content":"x","extra":[0)";
  for (int i = 0; i < 250'000; ++i) longArray += ",0";
  longArray += "]}";
  struct Case {
    std::string what, method, path, body;
    int status;
    std::string message;
  } cases[] = {
      {"deepest allowed", "POST", "/api/scripts", nested(64), 200, ""},
      {"one level deeper", "POST", "/api/scripts", nested(65), 400, "请求格式错误"},
      {"deeply nested", "POST", "/api/scripts", nested(100'000), 400, "请求格式错误"},
      {"brackets inside text do not count", "POST", "/api/scripts",
       R"({"script":{"file":"t.sh"},"content":")" + std::string(1000, '[') + R"("})", 200, ""},
      {"long array", "POST", "/api/scripts", longArray, 400, "请求格式错误"},
      {"script past the text cap", "POST", "/api/scripts",
       dumpJson(Json{{"script", {{"file", "huge.sh"}}}, {"content", std::string(41 << 20, 'y')}}),
       400, "读取请求体失败: 请求体超过 40 MiB"},
      {"record past the record cap", "POST", "/api/hosts",
       dumpJson(Json{{"name", std::string(2 << 20, 'h')}, {"address", "127.0.0.1"}}), 400,
       "读取请求体失败: 请求体超过 1 MiB"},
  };
  for (const auto& c : cases) {
    ApiReply r = srv.call(c.method, c.path, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
    } else {
      expectError(r, c.status, c.message, c.what);
    }
  }
  EXPECT_FALSE(fs::exists(scripts() / "huge.sh"));
  EXPECT_EQ(count("/api/hosts"), 0u);
}

TEST_F(CatalogApi, ScriptSaveFailures) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"{", 400, "请求格式错误"},
      {"{\"script\":{\"file\":\"a.sh\"},\"content\":\"\xff\"}", 400, kUtf8Msg},
      {"[1]", 400, "请求格式错误"},
      {R"({"script":{"file":3}})", 400, "请求格式错误"},
      {R"({"script":"a.sh"})", 400, "请求格式错误"},
      {R"({"script":{"file":"a.sh"},"content":5})", 400, "请求格式错误"},
      {R"({"content":"x"})", 400, "缺少文件名"},
      {R"({"script":{"name":"n"},"content":"x"})", 400, "缺少文件名"},
      {R"({"script":{"file":"a.ps1","os":"linux"},"content":"x"})", 400,
       "PowerShell 脚本仅支持 Windows 目标"},
      {R"({"script":{"file":"notes.txt"},"content":"x"})", 400,
       "powershell 脚本的文件扩展名不匹配"},
      {R"({"script":{"file":"a.pl","lang":"perl"},"content":"x"})", 400, "未知脚本语言: perl"},
      {R"({"script":{"file":"a.sh","os":"windows"},"content":"x"})", 400,
       "Bash 脚本仅支持 Linux 目标"},
      {R"({"script":{"file":"a.py","lang":"bash"},"content":"x"})", 400,
       "bash 脚本的文件扩展名不匹配"},
      {R"({"SCRIPT":{"FILE":"b.sh","OS":"windows"},"content":"x"})", 400,
       "Bash 脚本仅支持 Linux 目标"},
  };
  for (const auto& c : cases) {
    ApiReply r = srv.call("POST", "/api/scripts", c.body);
    expectError(r, c.status, c.message, c.body);
  }
  EXPECT_EQ(count("/api/scripts"), 0u);
  // No refused save may have created a file or folder under scripts/.
  EXPECT_TRUE(test::filesBelow(scripts()).empty());
}

// A plain file named blocker stops the folder from being created. The save answers 500 with the
// path in its message and keeps no record.
TEST_F(CatalogApi, AScriptFileThatCantBeWrittenAnswers500AndStoresNothing) {
  writeText(scripts() / "blocker", "a file where a folder is needed");
  ApiReply r = saveScript({{"file", "blocker/x.sh"}}, "echo\n");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.json.value("error", "").find("blocker"), std::string::npos) << r.body;
  EXPECT_EQ(count("/api/scripts"), 0u);
}

TEST_F(CatalogApi, ReadingAndDeletingScripts) {
  expectError(srv.call("GET", "/api/scripts/nope"), 404, "脚本不存在", "unknown id");

  ApiReply saved = saveScript({{"file", "gone.sh"}}, "echo\n");
  std::string id = saved.json["id"];
  // The record remains but its file is gone, so reading it fails with 500 and the system's
  // message.
  fs::remove(scripts() / "gone.sh");
  ApiReply r = srv.call("GET", "/api/scripts/" + id);
  EXPECT_EQ(r.status, 500);
  std::string msg = r.json.value("error", "");
  EXPECT_NE(msg.find("gone.sh"), std::string::npos) << msg;
  EXPECT_NE(msg.find("No such file"), std::string::npos) << msg;

  // Bytes that are not UTF-8 reach the page as U+FFFD, one per byte.
  writeText(scripts() / "gone.sh",
            "a\xff\xfe"
            "b");
  ApiReply bad = srv.call("GET", "/api/scripts/" + id);
  ASSERT_EQ(bad.status, 200);
  EXPECT_EQ(bad.json["content"],
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");

  ApiReply del = srv.call("DELETE", "/api/scripts/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"ok\":\"1\"}\n");
  EXPECT_FALSE(fs::exists(scripts() / "gone.sh"));  // a custom script takes its file along
  // Deleting a second time gives 404 with a message that differs from the one GET uses.
  expectError(srv.call("DELETE", "/api/scripts/" + id), 404, "script not found", "second delete");
}

// Every name, however it climbs, names a drive or a share, or uses backslashes, is reduced to a
// path below scripts/. "../../escape.sh" becomes escape.sh and "./x/./y.sh" becomes x/y.sh.
TEST_F(CatalogApi, ScriptPathsFromRequestsStayBelowScripts) {
  fs::path abs = outside() / "abs" / "abs.sh";
  writeText(outside() / "victim.sh", "keep me");
  struct Case {
    std::string file;
    std::string landsAt;  // below scripts/
  } cases[] = {
      {"../../escape.sh", "escape.sh"},
      {"..\\..\\win.sh", "win.sh"},
      {abs.string(), "abs.sh"},
      {"C:\\Windows\\drive.sh", "drive.sh"},
      {"\\\\server\\share\\unc.sh", "unc.sh"},
      {"sub\\dir\\b.sh", "sub/dir/b.sh"},
      {"./x/./y.sh", "x/y.sh"},
  };
  std::set<std::string> want;
  for (const auto& c : cases) {
    ApiReply r = saveScript({{"file", c.file}}, "echo " + c.landsAt + "\n");
    ASSERT_EQ(r.status, 200) << c.file << ": " << r.body;
    EXPECT_EQ(r.json["file"], c.file);  // the answer is the script as sent
    std::string id = r.json["id"];
    // The store keeps the reduced path, while the reply echoed the name as sent.
    EXPECT_EQ(srv.store().Script(id)->file, c.landsAt) << c.file;
    EXPECT_EQ(readText(scripts() / c.landsAt), "echo " + c.landsAt + "\n") << c.file;
    EXPECT_EQ(srv.call("GET", "/api/scripts/" + id).json["content"], "echo " + c.landsAt + "\n");
    want.insert(c.landsAt);
  }
  // Only the reduced files exist below scripts/, and none were written outside it.
  EXPECT_EQ(test::filesBelow(scripts()), want);
  EXPECT_FALSE(fs::exists(abs));
  EXPECT_FALSE(fs::exists(outside() / "escape.sh"));

  // A custom script whose companion list names a file outside deletes only below scripts/.
  ApiReply r =
      saveScript({{"file", "own.sh"},
                  {"files", {"own.sh", "../victim.sh", (outside() / "victim.sh").string()}}},
                 "echo\n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(srv.call("DELETE", "/api/scripts/" + r.json["id"].get<std::string>()).status, 200);
  EXPECT_EQ(readText(outside() / "victim.sh"), "keep me");
  EXPECT_FALSE(fs::exists(scripts() / "own.sh"));
}

// A NUL ends a name on disk: "tool.exe\0.sh" would be written as tool.exe past the extension
// rule, and a companion "loose.txt\0.sh" would delete loose.txt. Ids "." and ".." are folded
// away by the router, so such a record could never be reached again.
TEST_F(CatalogApi, ControlCharactersAndDotIdsAreRefused) {
  writeText(scripts() / "loose.txt", "keep me");
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"script":{"file":"tool.exe\u0000.sh"},"content":"x"})", "bash 脚本的文件扩展名不匹配"},
      {R"({"script":{"file":"tool\u0007.py","lang":"python","os":"linux"},"content":"x"})",
       "python 脚本的文件扩展名不匹配"},
      {R"({"script":{"file":"a.sh","files":["a.sh","loose.txt\u0000.sh"]},"content":"x"})",
       std::string("invalid script path \"loose.txt") + '\0' + ".sh\""},
      {R"({"script":{"id":".","file":"a.sh"},"content":"x"})", "脚本 ID 无效"},
      {R"({"script":{"id":"..","file":"a.sh"},"content":"x"})", "脚本 ID 无效"},
      {R"({"script":{"id":"s\u0000x","file":"a.sh"},"content":"x"})", "脚本 ID 无效"},
  };
  for (const auto& c : cases) {
    ApiReply r = srv.call("POST", "/api/scripts", c.body);
    EXPECT_EQ(r.status, 400) << c.body << ": " << r.body;
    EXPECT_EQ(r.json.value("error", ""), c.message) << c.body;
  }
  EXPECT_EQ(count("/api/scripts"), 0u);
  // Only the file written before the loop remains, so the NUL companion removed nothing.
  EXPECT_EQ(test::filesBelow(scripts()), std::set<std::string>{"loose.txt"});

  struct DocCase {
    std::string body;
    std::string message;
  } docCases[] = {
      {R"({"doc":{"title":"T","file":"a\u0000.md"}})", "文档文件需为 .md 后缀"},
      {R"({"doc":{"title":"T","file":"a\r.md"}})", "文档文件需为 .md 后缀"},
      {R"({"doc":{"title":"T","id":".."}})", "文档 ID 无效"},
      {R"({"doc":{"title":"T","id":"d\u0000"}})", "文档 ID 无效"},
  };
  for (const auto& c : docCases)
    expectError(srv.call("POST", "/api/docs", c.body), 400, c.message, c.body);
  EXPECT_EQ(count("/api/docs"), 0u);
  EXPECT_TRUE(test::filesBelow(docs()).empty());
}

// A ".." inside a name is not a parent step, so the file keeps its dots and is written and removed
// under that name.
TEST_F(CatalogApi, DotsInsideADocumentNameAreKept) {
  ApiReply r = saveDoc({{"title", "v2"}, {"file", "notes..v2.md"}}, "# v2\n");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.json["id"];
  EXPECT_EQ(readText(docs() / "notes..v2.md"), "# v2\n");
  EXPECT_EQ(srv.call("GET", "/api/docs/" + id).json["content"], "# v2\n");
  EXPECT_EQ(srv.call("DELETE", "/api/docs/" + id).status, 200);
  EXPECT_FALSE(fs::exists(docs() / "notes..v2.md"));
}

// Links inside scripts/ and docs/ may point anywhere: a save never writes through one and never
// copies a linked file's content into a revision.
TEST_F(CatalogApi, SavesNeverWriteThroughSymbolicLinks) {
  writeText(outside() / "elsewhere" / "keep.txt", "outside");
  writeText(outside() / "secret.sh", "outside secret");
  fs::create_directories(scripts());
  // scripts/linked is a link to a folder outside. Writing through it must fail with 500, leaving
  // that folder's content as it was.
  fs::create_directory_symlink(outside() / "elsewhere", scripts() / "linked");
  ApiReply r = saveScript({{"file", "linked/x.sh"}}, "echo x\n");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(test::filesBelow(outside() / "elsewhere"), std::set<std::string>{"keep.txt"});
  EXPECT_EQ(count("/api/scripts"), 0u);

  // A script whose file is a link to a file elsewhere: the save replaces the link.
  ApiReply first = saveScript({{"file", "own.sh"}}, "echo 1\n");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string id = first.json["id"];
  fs::remove(scripts() / "own.sh");
  // The script's file is swapped for a link to a file outside. Saving replaces the link with a
  // regular file and leaves the target's text alone.
  fs::create_symlink(outside() / "secret.sh", scripts() / "own.sh");
  ApiReply second = saveScript({{"id", id}, {"file", "own.sh"}}, "echo 2\n");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(readText(outside() / "secret.sh"), "outside secret");
  EXPECT_FALSE(fs::is_symlink(scripts() / "own.sh"));
  EXPECT_EQ(readText(scripts() / "own.sh"), "echo 2\n");
  // No revision is made from the old file, because its content would have been the linked file's.
  EXPECT_TRUE(srv.store().Revisions(id).empty()) << "the linked file became a revision";

  // Deleting a custom script never removes a companion reached through a linked folder.
  ApiReply withLinked =
      saveScript({{"file", "two.sh"}, {"files", {"two.sh", "linked/keep.txt"}}}, "echo two\n");
  ASSERT_EQ(withLinked.status, 200) << withLinked.body;
  EXPECT_EQ(srv.call("DELETE", "/api/scripts/" + withLinked.json["id"].get<std::string>()).status,
            200);
  EXPECT_EQ(readText(outside() / "elsewhere" / "keep.txt"), "outside");
  EXPECT_FALSE(fs::exists(scripts() / "two.sh"));

  // A document name that is a link to a file elsewhere.
  fs::create_directories(docs());
  // The same rule holds for documents: the save replaces the link and the outside file keeps its
  // text.
  fs::create_symlink(outside() / "secret.sh", docs() / "linked.md");
  ApiReply doc = saveDoc({{"title", "T"}, {"file", "linked.md"}}, "# doc\n");
  ASSERT_EQ(doc.status, 200) << doc.body;
  EXPECT_EQ(readText(outside() / "secret.sh"), "outside secret");
  EXPECT_EQ(readText(docs() / "linked.md"), "# doc\n");
}

TEST_F(CatalogApi, ANewDocumentGetsItsIdAndFile) {
  // A document with only a title gets a doc- id, a file named after that id, and an empty file.
  ApiReply r = saveDoc({{"title", "T"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.json["id"];
  EXPECT_TRUE(id.starts_with("doc-")) << id;
  EXPECT_EQ(r.json["file"], id + ".md");
  EXPECT_EQ(r.json["custom"], true);
  EXPECT_EQ(readText(docs() / (id + ".md")), "");

  // The folder part of the name is dropped, so GUIDE.MD lands directly in docs/. The upper-case
  // extension is accepted and the title's spaces are kept.
  ApiReply upper = saveDoc({{"title", " Guide "}, {"file", "notes/GUIDE.MD"}}, "# G\n");
  ASSERT_EQ(upper.status, 200) << upper.body;
  std::string gid = upper.json["id"];
  EXPECT_EQ(readText(docs() / "GUIDE.MD"), "# G\n");

  ApiReply got = srv.call("GET", "/api/docs/" + gid);
  ASSERT_EQ(got.status, 200);
  // The whole body is checked, including key order and the custom flag.
  EXPECT_EQ(got.body, "{\"content\":\"# G\\n\",\"doc\":{\"id\":\"" + gid +
                          "\",\"title\":\" Guide \",\"file\":\"GUIDE.MD\",\"custom\":true}}\n");
  EXPECT_EQ(count("/api/docs"), 2u);

  // Saving under the same id changes the record in place.
  ApiReply again = saveDoc({{"id", gid}, {"title", "Guide 2"}, {"file", "GUIDE.MD"}}, "# G2\n");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(count("/api/docs"), 2u);
  EXPECT_EQ(srv.call("GET", "/api/docs/" + gid).json["content"], "# G2\n");
}

TEST_F(CatalogApi, DocumentSaveFailures) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"{", 400, "请求格式错误"},
      {"{\"doc\":{\"title\":\"\xc3\"}}", 400, kUtf8Msg},
      {R"({"doc":{"title":true}})", 400, "请求格式错误"},
      {R"({"doc":[]})", 400, "请求格式错误"},
      {R"({})", 400, "请填写文档标题"},
      {R"({"doc":{"title":"  "}})", 400, "请填写文档标题"},
      {"{\"doc\":{\"title\":\"\\t\\u3000\\n\"}}", 400, "请填写文档标题"},
      {R"({"doc":{"title":"T","file":"guide.txt"}})", 400, "文档文件需为 .md 后缀"},
      {R"({"doc":{"title":"T","file":"md"}})", 400, "文档文件需为 .md 后缀"},
      {R"({"doc":{"title":"T","file":"guide.md.bak"}})", 400, "文档文件需为 .md 后缀"},
  };
  for (const auto& c : cases)
    expectError(srv.call("POST", "/api/docs", c.body), c.status, c.message, c.body);
  EXPECT_EQ(count("/api/docs"), 0u);

  // A folder already stands where busy.md must go. The save fails with 500 and a message, and no
  // record is kept.
  fs::create_directories(docs() / "busy.md" / "inside");  // a folder where the file belongs
  ApiReply r = saveDoc({{"title", "T"}, {"file", "busy.md"}}, "x");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(r.json.value("error", "").empty());
  EXPECT_EQ(count("/api/docs"), 0u);
}

TEST_F(CatalogApi, ReadingAndDeletingDocuments) {
  expectError(srv.call("GET", "/api/docs/x"), 404, "文档不存在", "unknown id");
  // Deleting an unknown id has its own message, which differs from the one GET uses.
  expectError(srv.call("DELETE", "/api/docs/x"), 404, "doc not found", "unknown id");

  ApiReply r = saveDoc({{"title", "T"}, {"file", "t.md"}}, "text");
  std::string id = r.json["id"];
  fs::remove(docs() / "t.md");
  // Unlike a script, a document whose file is gone reads as 404, not 500.
  expectError(srv.call("GET", "/api/docs/" + id), 404, "文档不存在", "file gone");

  writeText(docs() / "t.md", "back");
  // With its file back, the delete succeeds and takes the file along.
  EXPECT_EQ(srv.call("DELETE", "/api/docs/" + id).body, "{\"ok\":\"1\"}\n");
  EXPECT_FALSE(fs::exists(docs() / "t.md"));
  EXPECT_EQ(count("/api/docs"), 0u);
}

// Names and ids, climbing or Windows-style alike, end up as plain file names in docs/. An id of
// "../../evil" lands as evil.md.
TEST_F(CatalogApi, DocumentPathsFromRequestsStayInDocs) {
  writeText(outside() / "secret.md", "secret");
  struct Case {
    Json doc;
    std::string landsAs;
  } cases[] = {
      {{{"title", "a"}, {"file", "../../escape.md"}}, "escape.md"},
      {{{"title", "b"}, {"file", "..\\..\\win.md"}}, "win.md"},
      {{{"title", "c"}, {"file", (outside() / "secret.md").string()}}, "secret.md"},
      {{{"title", "d"}, {"file", "C:\\Users\\x\\drive.md"}}, "drive.md"},
      {{{"title", "e"}, {"id", "../../evil"}}, "evil.md"},
      {{{"title", "f"}, {"id", "..\\..\\evil2"}}, "evil2.md"},
  };
  std::set<std::string> want;
  for (const auto& c : cases) {
    ApiReply r = saveDoc(c.doc, "doc " + c.landsAs);
    ASSERT_EQ(r.status, 200) << c.doc.dump() << ": " << r.body;
    std::string id = r.json["id"];
    EXPECT_EQ(readText(docs() / c.landsAs), "doc " + c.landsAs);
    // The id from the answer is passed through test::pathSegment before it goes into the URL.
    EXPECT_EQ(srv.call("GET", "/api/docs/" + test::pathSegment(id)).json["content"],
              "doc " + c.landsAs)
        << id;
    want.insert(c.landsAs);
  }
  EXPECT_EQ(test::filesBelow(docs()), want);
  // The existing file outside is untouched, even though a case named it by its absolute path.
  EXPECT_EQ(readText(outside() / "secret.md"), "secret");
  EXPECT_FALSE(fs::exists(outside() / "escape.md"));
  EXPECT_FALSE(fs::exists(outside() / "evil.md"));
}

}  // namespace
}  // namespace tess
