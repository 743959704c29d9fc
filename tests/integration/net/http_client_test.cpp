/*
 * Exercises HttpClient against a fresh HttpTestServer that the fixture starts for each test. get()
 * builds a request for a path on that server with a 10 s timeout, and echo() parses the JSON that
 * the server's echo route returns. The tests check that HTTP statuses come back as results, how
 * redirects and their limits behave, the method, headers, body, path encoding and basic auth, the
 * body cap and the streaming callback, how failures are sorted into NetErrorKind values,
 * cancelling from another thread, proxies taken from the environment, and refusing an untrusted
 * TLS certificate.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/json.h"
#include "support/http_test_server.h"
#include "support/loopback_resolver.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  // An ASSERT here fails SetUp, so gtest skips the test body when the server cannot start.
  void SetUp() override {
    auto s = test::HttpTestServer::start();
    ASSERT_TRUE(s.ok()) << s.error().message;
    server = std::move(*s);
  }

  HttpRequest get(const std::string& path) {
    HttpRequest r;
    r.url = server->url(path);
    r.timeout = 10s;
    return r;
  }

  // Records failures through EXPECT and returns an empty Json. The field checks that follow then
  // fail one by one instead of the test crashing on a bad result.
  Json echo(const HttpResult& r) {
    EXPECT_TRUE(r.ok()) << r.netError().message;
    auto j = parseJson(r->body);
    EXPECT_TRUE(j.ok()) << r->body;
    return j.ok() ? *j : Json();
  }

  std::unique_ptr<test::HttpTestServer> server;
  HttpClient client;
};

TEST_F(HttpClientTest, StatusesAreAnswersNotErrors) {
  // None of these codes is a network error. With redirects off, 302 comes back as itself, and 204
  // carries no body, so its body is not checked.
  for (int code : {200, 204, 302, 404, 503}) {
    HttpRequest r = get("/status/" + std::to_string(code));
    r.redirects = Redirects::DontFollow;
    auto res = client.send(r);
    ASSERT_TRUE(res.ok()) << res.netError().message;
    EXPECT_EQ(res->status, code);
    if (code != 204) {
      EXPECT_EQ(res->body, "status " + std::to_string(code));
    }
  }
}

TEST_F(HttpClientTest, RedirectsFollowedUpToTheLimit) {
  // /redirect/3 leads through 2 and 1 to /redirect/0. The final URL and body come from that last
  // hop only.
  auto res = client.send(get("/redirect/3"));
  ASSERT_TRUE(res.ok()) << res.netError().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "done");  // bodies of the redirects themselves are not mixed in
  EXPECT_EQ(res->url, server->url("/redirect/0"));

  HttpRequest r = get("/redirect/3");
  r.redirects = Redirects::DontFollow;
  res = client.send(r);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->header("location").value_or(""), "/redirect/2");
  EXPECT_EQ(res->body, "moved");

  // Eleven hops against a limit of 10 fail with kind Other.
  r = get("/redirect/11");
  r.maxRedirects = 10;
  res = client.send(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.netError().kind, NetErrorKind::Other);

  // A redirect may only lead to http or https.
  res = client.send(get("/redirect-to?file:///etc/passwd"));
  // A redirect to a file: URL must fail, and no file content may appear in the body.
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res->body.find("root:"), std::string::npos);
}

TEST_F(HttpClientTest, MethodHeadersBodyAndAuth) {
  HttpRequest r = get("/echo");
  r.method = "PROPFIND";
  r.body = "<x/>";
  r.headers = {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}};
  Json e = echo(client.send(r));
  EXPECT_EQ(e["method"], "PROPFIND");
  EXPECT_EQ(e["body"], "<x/>");
  EXPECT_EQ(e["headers"]["Depth"], "1");
  EXPECT_EQ(e["headers"]["Content-Type"], "application/xml; charset=utf-8");

  r = get("/echo");
  r.method = "POST";
  r.body = "{\"a\":1}";
  e = echo(client.send(r));
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["body"], "{\"a\":1}");
  EXPECT_FALSE(e["headers"].contains("Content-Type"));  // none unless the caller sets one
  EXPECT_FALSE(e["headers"].contains("Expect"));

  // The space becomes %20, and the UTF-8 bytes of the character are percent-encoded one by one.
  r = get("/echo/a b/青");
  e = echo(client.send(r));
  EXPECT_EQ(e["path"], "/echo/a%20b/%E9%9D%92");

  // Without credentials the route answers 401, and BasicAuth turns that into 200.
  r = get("/auth");
  auto res = client.send(r);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 401);
  r.auth = BasicAuth{"u", "p"};
  res = client.send(r);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "welcome");
}

TEST_F(HttpClientTest, BodyCapAndStreaming) {
  // 3,000,000 bytes against a 1 MiB (1,048,576-byte) cap: the body is cut to the cap, bodyBytes
  // counts only the kept bytes, and truncated is set.
  HttpRequest r = get("/bytes/3000000");
  r.maxBodyBytes = 1 << 20;
  auto res = client.send(r);
  ASSERT_TRUE(res.ok()) << res.netError().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 1u << 20);
  EXPECT_EQ(res->bodyBytes, 1 << 20);
  EXPECT_TRUE(res->truncated);

  // A body exactly at the cap is kept whole and is not marked truncated.
  r = get("/bytes/1048576");
  r.maxBodyBytes = 1 << 20;
  res = client.send(r);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->body.size(), 1u << 20);
  EXPECT_FALSE(res->truncated);

  int64_t streamed = 0;
  int seenStatus = 0;
  r = get("/bytes/500000");
  // With onBody set, the chunks go to the callback, and the result's body stays empty. bodyBytes
  // still counts all 500,000 bytes.
  r.onBody = [&](int status, std::string_view chunk) {
    seenStatus = status;
    streamed += static_cast<int64_t>(chunk.size());
    return true;
  };
  res = client.send(r);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(streamed, 500000);
  EXPECT_EQ(res->bodyBytes, 500000);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(seenStatus, 200);

  // A callback that returns false stops the transfer, and the result is an error of kind Other.
  r.onBody = [](int, std::string_view) { return false; };
  res = client.send(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.netError().kind, NetErrorKind::Other);

  // The client still works after a stopped transfer.
  res = client.send(get("/status/200"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 200);
}

TEST_F(HttpClientTest, FailuresAreClassified) {
  HttpRequest r = get("/slow/5000");
  // A 300 ms limit against a server that waits 5 s gives Timeout.
  r.timeout = 300ms;
  auto res = client.send(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.netError().kind, NetErrorKind::Timeout) << res.netError().message;

  test::RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  r = get("/");
  r.url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  res = client.send(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.netError().kind, NetErrorKind::Refused) << res.netError().message;
  // ECONNREFUSED appears both as the net error's errno and as the plain error code, and the
  // message contains the URL.
  EXPECT_EQ(res.netError().osErrno, ECONNREFUSED);
  EXPECT_EQ(res.error().code, ECONNREFUSED);
  EXPECT_NE(res.netError().message.find(r.url), std::string::npos) << res.netError().message;

  res = client.send(get("/close"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.netError().kind, NetErrorKind::Reset) << res.netError().message;

  // In order: no scheme at all, an unsupported scheme, host and port without a scheme, and an
  // unclosed IPv6 bracket. Each one must fail as InvalidRequest.
  for (const char* bad : {"not a url", "ftp://127.0.0.1/x", "127.0.0.1:80/x", "http://[::1/"}) {
    r.url = bad;
    res = client.send(r);
    ASSERT_FALSE(res.ok()) << bad;
    EXPECT_EQ(res.netError().kind, NetErrorKind::InvalidRequest) << bad << ": " << res.netError().message;
  }
}

TEST_F(HttpClientTest, CancelFromAnotherThread) {
  std::stop_source stop;
  HttpRequest r = get("/slow/20000");
  r.timeout = 30s;
  // The token is stopped after 200 ms while the server holds the reply for 20 s, so the request
  // ends as Canceled long before its 30 s timeout.
  r.cancel = stop.get_token();
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto res = client.send(r);
  t.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.netError().kind, NetErrorKind::Canceled);

  // cancel() on the client ends a transfer that is already receiving its body.
  r = get("/trickle/400");
  // Unlike the token, client.cancel() stays in effect: the next send fails until reset() is
  // called.
  std::thread t2([&] {
    std::this_thread::sleep_for(200ms);
    client.cancel();
  });
  res = client.send(r);
  t2.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.netError().kind, NetErrorKind::Canceled);
  EXPECT_FALSE(client.send(get("/status/200")).ok());
  client.reset();
  EXPECT_TRUE(client.send(get("/status/200")).ok());
}

TEST_F(HttpClientTest, ProxyFromEnvironmentExceptLoopback) {
  // The test server also answers requests in proxy form; the target name is never resolved,
  // and should a change make the client look it up, the lookup stays on this machine.
  if (!test::underLoopbackResolver()) return;
  // HTTP_PROXY points at the test server, and NO_PROXY is emptied so that no exclusion applies.
  // The echoed path is the full target URL, as a proxy receives it.
  setenv("HTTP_PROXY", server->url("").c_str(), 1);
  setenv("NO_PROXY", "", 1);
  HttpRequest r = get("/");
  r.url = "http://tess-target.invalid/via-proxy";
  Json e = echo(client.send(r));
  unsetenv("HTTP_PROXY");
  EXPECT_EQ(e["proxied"], true);
  EXPECT_EQ(e["path"], "http://tess-target.invalid/via-proxy");

  // Loopback goes direct even when a (dead) proxy is set.
  test::RefusingPort dead;
  // The lowercase variable points at a refusing port. The loopback request still succeeds, so it
  // must have gone direct.
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(dead.port())).c_str(), 1);
  auto res = client.send(get("/status/200"));
  unsetenv("http_proxy");
  ASSERT_TRUE(res.ok()) << res.netError().message;
  EXPECT_EQ(res->status, 200);
}

// A certificate the system does not trust is refused before anything is sent.
TEST(HttpClientTls, UntrustedCertificateIsRefused) {
  test::TempDir dir;
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto server = test::HttpTestServer::start(cert, key);
  ASSERT_TRUE(server.ok()) << server.error().message;
  HttpClient client;
  HttpRequest r;
  r.url = (*server)->url("/echo");
  r.timeout = 10s;
  auto res = client.send(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.netError().kind, NetErrorKind::Tls) << res.netError().message;
}

}  // namespace
}  // namespace tess
