// The revision endpoints of a script over HTTP: list, read, restore, and ids that try to
// leave the data directory.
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
using test::pathSegment;
using test::readText;
using test::writeText;

class RevisionsApi : public ::testing::Test {
 protected:
  test::ApiServer srv{&test::emptySeed()};

  fs::path scripts() const { return srv.dataDir() / "scripts"; }
  fs::path outside() const { return srv.dataDir().parent_path(); }

  // Saves script `id` with file `file` and `content` through the endpoint.
  void save(const std::string& id, const std::string& file, const std::string& content) {
    ApiReply r = srv.call("POST", "/api/scripts",
                          Json{{"script", {{"id", id}, {"file", file}}}, {"content", content}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  Json list(const std::string& id) {
    ApiReply r = srv.call("GET", "/api/scripts/" + pathSegment(id) + "/revisions");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json;
  }
  std::string revPath(const std::string& id, const std::string& rev) {
    return "/api/scripts/" + pathSegment(id) + "/revisions/" + pathSegment(rev);
  }
};

void expectError(const ApiReply& r, int status, const std::string& message,
                 const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  EXPECT_EQ(r.body, dumpJson(Json{{"error", message}}) + "\n") << what;
}

TEST_F(RevisionsApi, SavesKeepTheReplacedTextAndRestoreKeepsItToo) {
  EXPECT_EQ(srv.call("GET", "/api/scripts/s1/revisions").body, "[]\n");  // no such script: []
  save("s1", "r.sh", "A");
  save("s1", "r.sh", "BB");
  save("s1", "r.sh", "CCC");
  save("s1", "r.sh", "CCC");  // same content: nothing kept

  Json revs = list("s1");
  ASSERT_EQ(revs.size(), 2u) << revs.dump();
  EXPECT_EQ(revs[0]["size"], 2);  // BB, the newest first
  EXPECT_EQ(revs[1]["size"], 1);
  EXPECT_GT(revs[0]["id"].get<std::string>(), revs[1]["id"].get<std::string>());
  for (const Json& r : revs) {
    EXPECT_EQ(r.size(), 3u);                                    // id, at, size
    EXPECT_NE(r["at"].get<std::string>().rfind("000", 0), 0u);  // a real time, not the zero one
  }
  std::string revA = revs[1]["id"];

  ApiReply a = srv.call("GET", revPath("s1", revA));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"content\":\"A\"}\n");

  ApiReply restored = srv.call("POST", revPath("s1", revA) + "/restore");
  EXPECT_EQ(restored.status, 200);
  EXPECT_EQ(restored.body, "{\"ok\":\"1\"}\n");
  EXPECT_EQ(readText(scripts() / "r.sh"), "A");
  revs = list("s1");
  ASSERT_EQ(revs.size(), 3u);
  EXPECT_EQ(srv.call("GET", revPath("s1", revs[0]["id"])).json["content"], "CCC");

  // Restoring again, with the file already holding A, keeps nothing new.
  EXPECT_EQ(srv.call("POST", revPath("s1", revA) + "/restore").status, 200);
  EXPECT_EQ(list("s1").size(), 3u);

  // Deleting the script takes its revisions along.
  EXPECT_EQ(srv.call("DELETE", "/api/scripts/s1").status, 200);
  EXPECT_EQ(srv.call("GET", "/api/scripts/s1/revisions").body, "[]\n");
  EXPECT_FALSE(fs::exists(srv.dataDir() / "revisions" / "s1"));
}

TEST_F(RevisionsApi, ReadAndRestoreFailures) {
  save("s1", "r.sh", "one");
  save("s1", "r.sh", "two");
  fs::path folder = srv.dataDir() / "revisions" / "s1";
  writeText(folder / "20200101-000000.000.json", "{not json");
  writeText(srv.dataDir() / "revisions" / "ghost" / "20200101-000000.000.json",
            R"({"at":"2020-01-01T00:00:00Z","content":"boo"})");

  struct Case {
    std::string id, rev;
    std::string message;  // empty: the parser's own message
  } cases[] = {
      {"s1", "..\\y", "修订 ID 非法"},
      {"s1", "a/b", "修订 ID 非法"},
      {"s1", "a..b", "修订 ID 非法"},
      {"s1", "20990101-000000.000", "修订不存在"},
      {"nope", "20200101-000000.000", "修订不存在"},
      {"s1", "20200101-000000.000", ""},
  };
  for (const auto& c : cases) {
    std::string what = c.id + " / " + c.rev;
    for (auto [method, suffix, status] : {std::tuple{"GET", "", 404}, {"POST", "/restore", 400}}) {
      ApiReply r = srv.call(method, revPath(c.id, c.rev) + suffix);
      if (c.message.empty()) {
        EXPECT_EQ(r.status, status) << what << ": " << r.body;
        std::string msg = r.json.value("error", "");
        EXPECT_FALSE(msg.empty()) << what;
        EXPECT_NE(msg, "修订不存在") << what;
      } else {
        expectError(r, status, c.message, method + std::string(" ") + what);
      }
    }
  }
  // The damaged file still shows in the list, with size 0.
  Json revs = list("s1");
  ASSERT_EQ(revs.size(), 2u);
  EXPECT_EQ(revs[1]["id"], "20200101-000000.000");
  EXPECT_EQ(revs[1]["size"], 0);

  expectError(srv.call("POST", revPath("ghost", "20200101-000000.000") + "/restore"), 400,
              "脚本不存在", "revision of no script");

  // The script's folder is gone: the restore does not create it and reports the failure.
  save("s2", "sub/x.sh", "first");
  save("s2", "sub/x.sh", "second");
  std::string rev = list("s2")[0]["id"];
  fs::remove_all(scripts() / "sub");
  ApiReply r = srv.call("POST", revPath("s2", rev) + "/restore");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.json.value("error", "").find("No such file"), std::string::npos) << r.body;
  EXPECT_FALSE(fs::exists(scripts() / "sub"));

  EXPECT_EQ(readText(scripts() / "r.sh"), "two");  // no failed restore touched it
}

TEST_F(RevisionsApi, IdsCannotReachOutsideTheDataDirectory) {
  // A revision-shaped file outside the data directory, where "revisions/../../outside" leads.
  writeText(outside() / "outside" / "r1.json",
            R"({"at":"2020-01-01T00:00:00Z","content":"SECRET"})");
  save("s1", "r.sh", "mine");
  save("s1", "r.sh", "mine 2");
  std::string outsideAbs = (outside() / "outside").string();
  std::string revAbs = (outside() / "outside" / "r1").string();

  for (const std::string& id :
       {std::string("../../outside"), std::string("..\\..\\outside"), outsideAbs}) {
    EXPECT_EQ(srv.call("GET", "/api/scripts/" + pathSegment(id) + "/revisions").body, "[]\n") << id;
    ApiReply r = srv.call("GET", revPath(id, "r1"));
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << id;
    EXPECT_EQ(srv.call("POST", revPath(id, "r1") + "/restore").status, 400) << id;
  }
  for (const std::string& rev :
       {std::string("../../../outside/r1"), std::string("..\\..\\..\\outside\\r1"), revAbs}) {
    expectError(srv.call("GET", revPath("s1", rev)), 404, "修订 ID 非法", rev);
    expectError(srv.call("POST", revPath("s1", rev) + "/restore"), 400, "修订 ID 非法", rev);
  }
  EXPECT_EQ(readText(scripts() / "r.sh"), "mine 2");
  EXPECT_EQ(readText(outside() / "outside" / "r1.json"),
            R"({"at":"2020-01-01T00:00:00Z","content":"SECRET"})");

  // A script whose own id is hostile keeps no revisions, and deleting it removes nothing there.
  for (const std::string& id :
       {std::string("../../outside"), std::string("..\\..\\outside"), outsideAbs}) {
    save(id, "h.sh", "one");
    save(id, "h.sh", "two");
    EXPECT_EQ(srv.call("DELETE", "/api/scripts/" + pathSegment(id)).body, "{\"ok\":\"1\"}\n") << id;
  }
  EXPECT_EQ(test::filesBelow(outside() / "outside"), std::set<std::string>{"r1.json"});

  // A literal ".." segment is cleaned by the router before any handler sees it.
  ApiReply dots = srv.call("GET", "/api/scripts/s1/revisions/%2E%2E");
  EXPECT_EQ(dots.status, 301);
}

}  // namespace
}  // namespace tess
