/*
 * Tests the HTTP API both served for real and in its parts. The ApiServed fixture opens a store in
 * a temporary folder, builds the API over it and serves its router on a loopback port. Its tests
 * send real requests for metadata, the page and assets, 404s, path-cleaning redirects and the
 * Host/Origin check. Other tests check the route table alone, the JSON writers' exact bytes, and
 * body decoding with its distinct 400 messages.
 */
#include "api/api.h"

#include <gtest/gtest.h>

#include "api/json_reply.h"
#include "api/route_table.h"
#include "store/records.h"
#include "support/http_call.h"
#include "support/served_handler.h"
#include "support/store_fixture.h"

namespace tess {
namespace {

using test::httpRequest;

// The real API over a store in a temporary folder, served on loopback.
class ApiServed : public ::testing::Test {
 protected:
  void SetUp() override {
    // mustOpen returns null after a non-fatal failure; the ASSERT stops SetUp before an API is
    // built over no store.
    store = fixture.mustOpen();
    ASSERT_TRUE(store);
    api = std::make_unique<API>(*store);
    served = std::make_unique<test::ServedHandler>(
        [router = api->Routes()](http::Request& req, http::Response& res) {
          router.serve(req, res);
        });
  }

  Result<test::HttpReply> call(const std::string& method, const std::string& target,
                               const std::map<std::string, std::string>& headers = {}) {
    return httpRequest(served->port(), method, target, headers);
  }

  // Members are destroyed in reverse order: served stops first, then api, then store, then the
  // fixture's folder.
  test::StoreFixture fixture;
  std::unique_ptr<Store> store;
  std::unique_ptr<API> api;
  std::unique_ptr<test::ServedHandler> served;
};

TEST_F(ApiServed, MetaTellsWhereAndWhatWeAre) {
  auto r = call("GET", "/api/meta");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  // The data directory goes through dumpJson, so any quotes or backslashes in the temporary path
  // are escaped the same way the server escapes them.
  EXPECT_EQ(r->body,
            "{\"dataDir\":" + dumpJson(Json(store->Dir().string())) +
                ",\"localOS\":\"linux\",\"name\":\"Tessaline 青梭\",\"version\":\"1.4.8\"}\n");
}

TEST_F(ApiServed, StaticPageAndItsRedirects) {
  auto page = call("GET", "/");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->header("Cache-Control"), "no-store");
  EXPECT_NE(page->body.find("<html"), std::string::npos);

  auto index = call("GET", "/index.html");
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->status, 301);
  EXPECT_EQ(index->header("Location"), "./");

  for (const char* asset : {"/assets/xterm.js", "/assets/addon-fit.js"}) {
    auto js = call("GET", asset);
    ASSERT_TRUE(js.ok());
    EXPECT_EQ(js->status, 200) << asset;
    EXPECT_EQ(js->header("Content-Type"), "text/javascript; charset=utf-8") << asset;
  }
  auto css = call("HEAD", "/assets/xterm.css");
  ASSERT_TRUE(css.ok());
  EXPECT_EQ(css->header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(call("GET", "/logo.svg")->header("Content-Type"), "image/svg+xml");

  // /api/meta is bound only for GET, so DELETE on it gets the same plain 404 as an unknown path.
  for (auto [method, path] :
       {std::pair{"GET", "/nothing"}, {"PUT", "/api/scripts"}, {"DELETE", "/api/meta"}}) {
    auto missing = call(method, path);
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404) << method << " " << path;
    EXPECT_EQ(missing->body, "404 page not found\n") << method << " " << path;
    EXPECT_EQ(missing->header("Cache-Control"), "no-store") << method << " " << path;
  }

  // Dot segments are resolved and answered with a redirect to the cleaned path instead of being
  // served.
  auto dotted = call("GET", "/api/scripts/a/../b");
  ASSERT_TRUE(dotted.ok());
  EXPECT_EQ(dotted->status, 301);
  EXPECT_EQ(dotted->header("Location"), "/api/scripts/b");
}

TEST_F(ApiServed, CrossSiteRequestsAreRefused) {
  std::string own = "127.0.0.1:" + std::to_string(served->port());
  // Requests on the own host pass with a matching Origin or none, also under the name localhost. A
  // foreign Origin, the literal null Origin, or a foreign Host, even without any Origin, is
  // refused.
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {{}, 200},
      {{{"Origin", "http://" + own}}, 200},
      {{{"Origin", "http://localhost:" + std::to_string(served->port())},
        {"Host", "localhost:" + std::to_string(served->port())}},
       200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Host", "evil.example:" + std::to_string(served->port())}}, 403},
      {{{"Host", "attacker.test"}, {"Origin", "http://attacker.test"}}, 403},
  };
  for (const auto& c : cases) {
    // The API and the page path go through the same check.
    for (const char* path : {"/api/meta", "/"}) {
      auto r = call("GET", path, c.headers);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->status, c.status)
          << path << " Host=" << (c.headers.count("Host") ? c.headers.at("Host") : own)
          << " Origin=" << (c.headers.count("Origin") ? c.headers.at("Origin") : "-");
      if (c.status == 403) {
        // The refusal is a JSON error even on the page path.
        EXPECT_EQ(r->body, "{\"error\":\"跨站请求被拒绝\"}\n");
        EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
      }
    }
  }
}

// The router the API builds answers every row of the table with that row: none is left out or
// taken by another.
TEST_F(ApiServed, EveryRowOfTheTableIsBound) {
  const http::Router router = api->Routes();
  for (const RouteEntry& e : routeTable()) {
    std::string pattern(e.pattern);
    size_t space = pattern.find(' ');
    // A pattern without a method prefix is probed with GET.
    std::string method = space == std::string::npos ? "GET" : pattern.substr(0, space);
    std::string path = space == std::string::npos ? pattern : pattern.substr(space + 1);
    for (std::string w : {"{id}", "{rev}"})
      if (auto at = path.find(w); at != std::string::npos) path.replace(at, w.size(), "x1");
    // match must return the row's own pattern, so a row shadowed by an earlier, broader one fails
    // here.
    EXPECT_EQ(router.match(method, path), pattern) << e.handler;
  }
}

TEST(RouteTable, EveryPatternIsValidAndTheCatchAllComesLast) {
  http::Router r;
  for (const RouteEntry& e : routeTable())
    EXPECT_TRUE(r.handle(e.pattern, [](http::Request&, http::Response&) {}).ok()) << e.pattern;
  // The count pins the table's size, so adding or removing a route means updating this number.
  ASSERT_EQ(routeTable().size(), 66u);
  EXPECT_EQ(routeTable().back().pattern, "/");
  EXPECT_EQ(routeTable().front().pattern, "GET /api/meta");
}

TEST(JsonReply, WritesTheRecordFormWithANewline) {
  http::Response res;
  writeJSON(res, Json{{"zeta", "<b>&"}, {"alpha", 1}});
  EXPECT_EQ(res.body(), "{\"zeta\":\"\\u003cb\\u003e\\u0026\",\"alpha\":1}\n")
      << "records keep field order";
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.status(), 200);

  http::Response map;
  writeJSON(map, JsonMap{{"zeta", 1}, {"Zed", 2}, {"alpha", 3}});
  // Byte order puts the upper-case Zed before lower-case alpha.
  EXPECT_EQ(map.body(), "{\"Zed\":2,\"alpha\":3,\"zeta\":1}\n") << "maps sort their keys by byte";

  http::Response ok;
  writeOK(ok);
  EXPECT_EQ(ok.body(), "{\"ok\":\"1\"}\n");

  http::Response err;
  writeErr(err, 404, "script <x> not found");
  EXPECT_EQ(err.status(), 404);
  EXPECT_EQ(err.body(), "{\"error\":\"script \\u003cx\\u003e not found\"}\n");
}

TEST(DecodeBody, ReadFailureBadUtf8AndBadShapeEachGetTheirMessage) {
  http::Router r;
  ASSERT_TRUE(r.handle("POST /svc", [](http::Request& req, http::Response& res) {
                 Service s;
                 if (!decodeBody(req, res, s)) return;
                 writeJSON(res, JsonMap{{"name", s.name}, {"port", s.port}});
               }).ok());
  test::ServedHandler served([&r](http::Request& req, http::Response& res) { r.serve(req, res); });

  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"{\"NAME\":\"db\",\"port\":5432,\"extra\":true}", 200, "{\"name\":\"db\",\"port\":5432}\n"},
      {"{", 400, "{\"error\":\"请求格式错误\"}\n"},
      {"", 400, "{\"error\":\"请求格式错误\"}\n"},
      {"{\"port\":\"x\"}", 400, "{\"error\":\"请求格式错误\"}\n"},
      {"{\"name\":\"\xff\"}", 400,
       "{\"error\":\"请求体不是合法 UTF-8（客户端编码问题，请用 UTF-8 发送）\"}\n"},
  };
  for (const auto& c : cases) {
    auto reply = test::httpRequest(served.port(), "POST", "/svc", {}, c.body);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->status, c.status) << c.body;
    EXPECT_EQ(reply->body, c.reply) << c.body;
  }

  // The client announces 100 bytes, sends 10 and stops sending.
  test::HttpCall cut(served.port());
  ASSERT_TRUE(
      cut.sendRaw(
             "POST /svc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"name\":\"")
          .ok());
  // Half-closing the sending side makes the server's body read hit end-of-file before the
  // announced length arrives.
  cut.shutdownSend();
  auto reply = cut.readReply();
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "{\"error\":\"读取请求体失败\"}\n");
}

}  // namespace
}  // namespace tess
