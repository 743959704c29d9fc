/*
 * Tests proxyFromEnvironment with an injected lookup in place of the real environment, plus
 * escapeURL. The proxy is chosen by the URL scheme, compared case-insensitively. An http URL uses
 * HTTP_PROXY or http_proxy, with the upper-case name preferred, and an https URL never falls back
 * to the http variables. The no-proxy list is normalised: entries are trimmed, a leading "*."
 * becomes ".", ports and IPv6 brackets are stripped and empty entries are dropped. The loopback
 * entries are always appended, even after "*".
 */
#include <gtest/gtest.h>

#include <map>

#include "net/http_client.h"

namespace tess {
namespace {

TEST(ProxyFromEnvironment, PicksByScheme) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;
    const char* proxy;
    const char* noProxy;
  };
  // The loopback entries every expected no-proxy list ends with.
  const char* loop = "localhost,127.0.0.0/8,::1";
  const Case cases[] = {
      {{}, "http://a.test/", "", loop},
      {{{"HTTP_PROXY", "http://p:3128"}}, "http://a.test/", "http://p:3128", loop},
      {{{"HTTP_PROXY", "http://p:3128"}}, "https://a.test/", "", loop},
      {{{"http_proxy", "p2:8080"}}, "HTTP://a.test/", "p2:8080", loop},
      {{{"HTTP_PROXY", "up"}, {"http_proxy", "low"}}, "http://a.test/", "up", loop},
      {{{"HTTPS_PROXY", "https://s:443"}, {"HTTP_PROXY", "h"}}, "https://a.test/", "https://s:443", loop},
      {{{"https_proxy", "s"}}, "https://a.test/", "s", loop},
      {{{"NO_PROXY", " a.test , *.corp.test,db.test:5432,[::2]:80,, "}}, "http://x/",
       "", "a.test,.corp.test,db.test,::2,localhost,127.0.0.0/8,::1"},
      {{{"no_proxy", "*"}}, "http://x/", "", "*,localhost,127.0.0.0/8,::1"},
  };
  for (const auto& c : cases) {
    // The lookup returns nullptr for a variable the case does not set, as getenv does.
    auto got = proxyFromEnvironment(c.url, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.proxy, c.proxy) << c.url;
    EXPECT_EQ(got.noProxy, c.noProxy) << c.url;
  }
}

// Only characters a request line cannot carry are escaped: space, "<", ">", control bytes and the
// UTF-8 bytes of non-ASCII text, in upper-case hex. An existing "%20", the port, "?", "&" and "#"
// pass through unchanged.
TEST(EscapeURL, OnlyWhatARequestLineCannotCarry) {
  EXPECT_EQ(escapeURL("http://h/a b/%20/青?q=1&r=<x>#f"), "http://h/a%20b/%20/%E9%9D%92?q=1&r=%3Cx%3E#f");
  EXPECT_EQ(escapeURL("http://h:8080/p?x=1"), "http://h:8080/p?x=1");
  EXPECT_EQ(escapeURL("\x01\x7f"), "%01%7F");
}

}  // namespace
}  // namespace tess
