/*
 * Tests the guard against cross-site and rebound-DNS requests: which Host values count as
 * loopback, when an Origin matches the Host, and how crossSiteRequest combines both with whether
 * the server listens on loopback only.
 */
#include "http/cross_site.h"

#include <gtest/gtest.h>

namespace tess::http {
namespace {

// localhost in any case, any 127.a.b.c in four parts and bracketed [::1] pass, each with or
// without a numeric port; bare ::1 and the short form 127.1 do not.
TEST(CrossSite, LoopbackHostNames) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost:50001", true},
      {"127.0.0.1:50001", true},
      {"127.8.9.10", true},
      {"[::1]:50001", true},
      {"[::1]", true},
      {"evil.example:50001", false},
      {"localhost.evil.example", false},
      {"128.0.0.1", false},
      {"127.0.0.1.nip.io", false},
      {"0.0.0.0:50001", false},
      {"", false},
      {"::1", false},
      {"[::2]:1", false},
      {"localhost:abc", false},
      {"127.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(CrossSite, SameOriginComparesSchemeHostAndPort) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:50001", "127.0.0.1:50001", true},
      {"HTTP://LOCALHOST:50001", "localhost:50001", true},
      {"http://localhost", "localhost:80", true},
      {"http://[::1]:50001", "[::1]:50001", true},
      {"http://127.0.0.1:50002", "127.0.0.1:50001", false},
      {"https://127.0.0.1:50001", "127.0.0.1:50001", false},
      {"http://localhost:50001", "127.0.0.1:50001", false},
      {"null", "127.0.0.1:50001", false},
      {"http://evil.example", "127.0.0.1:50001", false},
      {"http://127.0.0.1:50001/", "127.0.0.1:50001", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sameOrigin(c.origin, c.host), c.same) << c.origin << " vs " << c.host;
}

// A GET for /api/meta carrying exactly the given headers.
Request::Message withHeaders(std::initializer_list<std::pair<const char*, const char*>> headers) {
  Request::Message m;
  m.method(boost::beast::http::verb::get);
  m.target("/api/meta");
  for (auto [k, v] : headers) m.set(k, v);
  return m;
}

// When listening on loopback, a non-loopback Host or a missing Host is refused even without an
// Origin. When listening on every interface, any Host passes, but an Origin that does not match it
// is still refused.
TEST(CrossSite, RequestChecks) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> headers;
    bool loopbackListen;
    bool refused;
  } cases[] = {
      {{{"Host", "127.0.0.1:50001"}}, true, false},  // curl, scripts: no Origin
      {{{"Host", "127.0.0.1:50001"}, {"Origin", "http://127.0.0.1:50001"}}, true, false},
      {{{"Host", "127.0.0.1:50001"}, {"Origin", "http://evil.example"}}, true, true},
      {{{"Host", "evil.example:50001"}}, true, true},  // a rebound DNS name
      {{{"Host", "evil.example:50001"}, {"Origin", "http://evil.example:50001"}}, true, true},
      {{}, true, true},                             // no Host at all
      {{{"Host", "box.lan:50001"}}, false, false},  // listening on every interface
      {{{"Host", "box.lan:50001"}, {"Origin", "http://box.lan:50001"}}, false, false},
      {{{"Host", "box.lan:50001"}, {"Origin", "http://evil.example"}}, false, true},
  };
  for (const auto& c : cases) {
    Request req(withHeaders(c.headers));
    // The listen mode is set before the check, since the Host rule depends on it.
    req.setListenLoopback(c.loopbackListen);
    EXPECT_EQ(crossSiteRequest(req), c.refused)
        << req.header("Host") << " / " << req.header("Origin") << " loopback=" << c.loopbackListen;
  }
}

}  // namespace
}  // namespace tess::http
