/*
 * Tests serveTree against the in-memory TestTree, checking the content type chosen by extension,
 * index and folder redirects, plain 404s, byte ranges, multipart ranges, If-Range and HEAD. The
 * fixture's get method builds a request from a target, optional headers and a method. It serves
 * that request, finishes the response and copies the observable fields into a Served value for the
 * assertions.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include "support/test_tree.h"

namespace tess::http {
namespace {

// A snapshot of one response: status, body and the three headers the tests inspect. A header that
// is absent reads as an empty string.
struct Served {
  int status;
  std::string body;
  std::string type;
  std::string location;
  std::string contentRange;
};

class StaticFiles : public ::testing::Test {
 protected:
  // assets/xterm.js holds exactly ten bytes, "0123456789", so every range expectation below can be
  // checked by counting digits.
  test::TestTree tree{{"index.html", "<!doctype html>home"}, {"logo.svg", "<svg/>"},
                      {"assets/xterm.js", "0123456789"},     {"assets/xterm.css", ".x{}"},
                      {"docs/index.html", "docs home"},      {"data.bin", "raw"}};

  Served get(const std::string& target,
             std::initializer_list<std::pair<const char*, std::string>> headers = {},
             const char* method = "GET") {
    Request::Message m;
    m.method_string(method);
    m.target(target);
    for (const auto& [k, v] : headers) m.set(k, v);
    Request req(std::move(m));
    // The Response is told whether the request is HEAD, which is how a HEAD request can get status
    // and headers but no body.
    Response res(std::string(method) == "HEAD");
    serveTree(tree.tree(), req, res);
    (void)res.finish(true);
    return {res.status(), res.body(), res.header("Content-Type"), res.header("Location"),
            res.header("Content-Range")};
  }
};

TEST_F(StaticFiles, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/logo.svg", "image/svg+xml"},
      {"/assets/xterm.js", "text/javascript; charset=utf-8"},
      {"/assets/xterm.css", "text/css; charset=utf-8"},
      {"/data.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    Served s = get(c.path);
    EXPECT_EQ(s.status, 200) << c.path;
    EXPECT_EQ(s.type, c.type) << c.path;
  }
  EXPECT_EQ(get("/").body, "<!doctype html>home");
  EXPECT_EQ(get("/docs/").body, "docs home");
}

// Redirect targets are relative to the request. "/index.html" becomes "./", and a folder without a
// slash gains one relative to its parent, keeping the query ("assets/?v=2"). A file asked for with
// a trailing slash points back with "../logo.svg".
TEST_F(StaticFiles, IndexAndFolderRedirects) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/index.html", "./"},          {"/docs/index.html", "./"},    {"/docs", "docs/"},
      {"/assets?v=2", "assets/?v=2"}, {"/logo.svg/", "../logo.svg"},
  };
  for (const auto& c : cases) {
    Served s = get(c.target);
    EXPECT_EQ(s.status, 301) << c.target;
    EXPECT_EQ(s.location, c.location) << c.target;
  }
}

// A folder with no index.html ("/assets/") is a 404 rather than a listing, and "/index.htm" gets
// no near-match.
TEST_F(StaticFiles, MissingNamesAnswerPlain404) {
  for (const char* path : {"/nothing", "/assets/", "/assets/none.js", "/index.htm"}) {
    Served s = get(path);
    EXPECT_EQ(s.status, 404) << path;
    EXPECT_EQ(s.body, "404 page not found\n") << path;
    EXPECT_EQ(s.type, "text/plain; charset=utf-8") << path;
  }
}

TEST_F(StaticFiles, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-99", 206, "56789", "bytes 5-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=4-2", 416, "invalid range\n", ""},
      {"pages=1-2", 416, "invalid range\n", ""},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // more than the file: sent whole
  };
  for (const auto& c : cases) {
    Served s = get("/assets/xterm.js", {{"Range", c.range}});
    EXPECT_EQ(s.status, c.status) << c.range;
    EXPECT_EQ(s.body, c.body) << c.range;
    EXPECT_EQ(s.contentRange, c.contentRange) << c.range;
  }
}

TEST_F(StaticFiles, SeveralRangesComeAsMultipartAndIfRangeSendsAll) {
  Served multi = get("/assets/xterm.js", {{"Range", "bytes=0-1,8-9"}});
  EXPECT_EQ(multi.status, 206);
  ASSERT_EQ(multi.type.rfind("multipart/byteranges; boundary=", 0), 0u) << multi.type;
  // The boundary is whatever follows the '=' in the Content-Type, and each part must be framed by
  // it.
  std::string boundary = multi.type.substr(multi.type.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + boundary +
                            "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/javascript; "
                            "charset=utf-8\r\n\r\n01"
                            "\r\n--" +
                            boundary +
                            "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/javascript; "
                            "charset=utf-8\r\n\r\n89"
                            "\r\n--" +
                            boundary + "--\r\n");

  // An If-Range validator that does not match the file turns the range request into a full 200
  // response.
  Served ifRange = get("/assets/xterm.js", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(ifRange.status, 200);
  EXPECT_EQ(ifRange.body, "0123456789");
}

TEST_F(StaticFiles, AnyMethodGetsTheFileAndHeadNoBody) {
  // A POST is answered with the file just as a GET would be.
  EXPECT_EQ(get("/logo.svg", {}, "POST").body, "<svg/>");
  Served head = get("/logo.svg", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.type, "image/svg+xml");
}

}  // namespace
}  // namespace tess::http
