/*
 * Exercises the router through its two entry points: match, which returns the winning pattern
 * text, and serve, which runs a whole request and fills a Response. tableRouter registers route
 * shapes whose handlers write back their own pattern plus the id and rev wildcard values. That
 * lets each test read from the response body which route answered and what it was given. The tests
 * cover literal segments beating wildcards, GET answering HEAD, and the method-less "/" catch-all.
 * They also cover redirects of unclean paths, the guard running before anything else, 400 for bad
 * escapes and the plain 404.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

namespace tess::http {
namespace {

namespace bhttp = boost::beast::http;

// Builds a bare HTTP/1.1 request (Beast encodes 1.1 as 11) with only a method and target, so
// header-driven behaviour stays out of the tests unless a test sets headers itself.
Request::Message message(const std::string& method, const std::string& target) {
  Request::Message m;
  m.method_string(method);
  m.target(target);
  m.version(11);
  return m;
}

// A router over the shapes of the real route table, each handler answering its own pattern
// and the wildcard values it received.
Router tableRouter() {
  Router r;
  for (const char* p :
       {"GET /api/scripts", "GET /api/scripts/{id}", "POST /api/scripts",
        "DELETE /api/scripts/{id}", "POST /api/scripts/import", "GET /api/scripts/{id}/export",
        "GET /api/scripts/{id}/revisions/{rev}", "POST /api/hosts/test",
        "POST /api/hosts/{id}/test", "PUT /api/services/{id}", "/"}) {
    // Copied into a std::string so the lambda captures its own pattern and can concatenate it with
    // the wildcard values.
    std::string pattern = p;
    // A pattern with no method, such as "/", answers any method, as the PUT, POST and OPTIONS
    // cases below rely on.
    EXPECT_TRUE(r.handle(pattern, [pattern](Request& req, Response& res) {
                   res.write(pattern + "|" + req.param("id") + "|" + req.param("rev"));
                 }).ok());
  }
  return r;
}

TEST(Router, MostSpecificPatternWins) {
  Router r = tableRouter();
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {"POST", "/api/scripts/import", "POST /api/scripts/import"},  // literal beats {id}
      {"GET", "/api/scripts/import", "GET /api/scripts/{id}"},      // no GET import route
      {"DELETE", "/api/scripts/import", "DELETE /api/scripts/{id}"},
      {"POST", "/api/hosts/test", "POST /api/hosts/test"},
      {"POST", "/api/hosts/h1/test", "POST /api/hosts/{id}/test"},
      {"GET", "/api/scripts", "GET /api/scripts"},
      {"HEAD", "/api/scripts/x/export", "GET /api/scripts/{id}/export"},  // GET answers HEAD
      {"PUT", "/api/scripts", "/"},       // unknown method falls to the catch-all
      {"POST", "/api/scripts/a/b", "/"},  // no pattern of that length
      {"GET", "/api/scripts/", "/"},      // an empty segment is no {id}
      {"GET", "/assets/xterm.js", "/"},
      {"OPTIONS", "/", "/"},
  };
  // Each failure message names the method and path so one broken case is easy to spot in the
  // table.
  for (const auto& c : cases)
    EXPECT_EQ(r.match(c.method, c.path), c.want) << c.method << " " << c.path;
}

TEST(Router, WildcardsAreUnescapedAndSlashStaysInside) {
  Router r = tableRouter();
  // "%2F" decodes to a slash that stays inside the id value instead of splitting the segment. The
  // query string "?x=1" plays no part in matching.
  Request req(message("GET", "/api/scripts/a%2Fb%20c/revisions/r%C3%A9v?x=1"));
  Response res;
  r.serve(req, res);
  EXPECT_EQ(res.body(), "GET /api/scripts/{id}/revisions/{rev}|a/b c|rév");
}

// POST is used so the expected redirect body is empty. Traced: "/api/scripts/%2e%2e/x" is
// unescaped to "..", which removes "scripts" and leaves "/api/x". Going above the root stops at
// "/".
TEST(Router, UncleanPathsRedirectToTheCleanedForm) {
  Router r = tableRouter();
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/api/scripts/a/../b", "/api/scripts/b"},
      {"/api/scripts/./b?q=1", "/api/scripts/b?q=1"},
      {"//api//scripts", "/api/scripts"},
      {"/api/scripts/%2e%2e/x", "/api/x"},
      {"/a/b/", nullptr},  // a final slash is kept: no redirect
      {"/../..", "/"},
      {"/x/..", "/"},
  };
  for (const auto& c : cases) {
    Request req(message("POST", c.target));
    Response res;
    r.serve(req, res);
    // A null location marks a target that is already clean, so only the absence of a 301 is
    // checked.
    if (!c.location) {
      EXPECT_NE(res.status(), 301) << c.target;
      continue;
    }
    EXPECT_EQ(res.status(), 301) << c.target;
    EXPECT_EQ(res.header("Location"), c.location) << c.target;
    EXPECT_EQ(res.body(), "") << "only GET and HEAD get a link body";
  }
}

TEST(Router, GuardRunsFirstAndMalformedEscapesAreRefused) {
  Router r = tableRouter();
  // The guard returns true to let serving continue and false to stop after it has written its own
  // response.
  r.setGuard([](Request& req, Response& res) {
    if (req.header("X-Block").empty()) return true;
    res.setStatus(403);
    return false;
  });
  // The ".." would normally cause a redirect. Getting 403 instead shows the guard ran before path
  // cleaning.
  auto m = message("GET", "/api/../scripts");
  m.set("X-Block", "1");
  Request guarded(std::move(m));
  Response res;
  r.serve(guarded, res);
  EXPECT_EQ(res.status(), 403) << "the guard sees requests before the clean-path redirect";

  // "%zz" is not a valid hex escape, so unescaping fails and the router answers 400 without
  // reaching a handler.
  Request bad(message("GET", "/api/scripts/%zz"));
  Response badRes;
  r.serve(bad, badRes);
  EXPECT_EQ(badRes.status(), 400);
}

// A valid pattern is a method, a space and a path that starts with "/". No segment may be empty,
// and a wildcard needs a closing brace and a non-empty name. A final slash is allowed.
TEST(Router, RejectsMalformedPatterns) {
  Router r;
  auto h = [](Request&, Response&) {};
  EXPECT_FALSE(r.handle("GET api", h).ok());
  EXPECT_FALSE(r.handle("GET /a//b", h).ok());
  EXPECT_FALSE(r.handle("GET /a/{x", h).ok());
  EXPECT_FALSE(r.handle("GET /a/{}", h).ok());
  EXPECT_TRUE(r.handle("GET /a/{x}/", h).ok());
}

TEST(Router, NoRouteAnswersPlain404) {
  Router r;
  ASSERT_TRUE(r.handle("GET /only", [](Request&, Response&) {}).ok());
  Request req(message("GET", "/other"));
  Response res;
  r.serve(req, res);
  EXPECT_EQ(res.status(), 404);
  // The body is the fixed plain-text 404 message, including its trailing newline.
  EXPECT_EQ(res.body(), "404 page not found\n");
}

}  // namespace
}  // namespace tess::http
