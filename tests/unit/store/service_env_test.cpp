// The service address form and the SERVICE_* variables handed to runs.
#include "store/service_env.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

// Builds a Service always named "web". Fields the arguments don't cover stay at their defaults.
Service svc(const std::string& protocol, const std::string& host, int64_t port,
            const std::string& path = "") {
  Service s;
  s.name = "web";
  s.protocol = protocol;
  s.host = host;
  s.port = port;
  s.path = path;
  return s;
}

TEST(ServiceAddress, PortOnlyWhenSetAndNotTheProtocolsDefault) {
  struct Case {
    Service s;
    const char* url;
  } cases[] = {
      {svc("http", "10.0.0.5", 80, "api"), "http://10.0.0.5/api"},
      {svc("https", "example.test", 8443), "https://example.test:8443"},
      {svc("tcp", "db1", 0), "tcp://db1"},
      {svc("https", "h", 443, "/x/y"), "https://h/x/y"},
      {svc("http", "h", 443), "http://h:443"},
      {svc("https", "h", 80), "https://h:80"},
      {svc("tcp", "db1", 80), "tcp://db1:80"},
      {svc("HTTP", "h", 80), "HTTP://h:80"},
      {svc("http", "::1", 8080, "p"), "http://::1:8080/p"},  // the host as stored
  };
  for (const auto& c : cases) EXPECT_EQ(serviceURL(c.s), c.url);
}

// serviceEnv always returns exactly the six SERVICE_* keys, and env and desc are never exported. A
// zero port gives an empty SERVICE_PORT. A default Service still yields every key, and its URL is
// just "://".
TEST(ServiceEnv, AlwaysAllSixAndNothingElse) {
  Service s = svc("https", "example.test", 8443, "health");
  s.env = "prod";
  s.desc = "the shop";
  EXPECT_EQ(serviceEnv(s), (StrMap{{"SERVICE_HOST", "example.test"},
                                   {"SERVICE_NAME", "web"},
                                   {"SERVICE_PATH", "health"},
                                   {"SERVICE_PORT", "8443"},
                                   {"SERVICE_PROTOCOL", "https"},
                                   {"SERVICE_URL", "https://example.test:8443/health"}}));

  StrMap none = serviceEnv(svc("tcp", "db1", 0));
  EXPECT_EQ(none.size(), 6u);
  EXPECT_EQ(none.at("SERVICE_PORT"), "");
  EXPECT_EQ(none.at("SERVICE_PATH"), "");
  EXPECT_EQ(none.at("SERVICE_URL"), "tcp://db1");

  EXPECT_EQ(serviceEnv(Service{}), (StrMap{{"SERVICE_HOST", ""},
                                           {"SERVICE_NAME", ""},
                                           {"SERVICE_PATH", ""},
                                           {"SERVICE_PORT", ""},
                                           {"SERVICE_PROTOCOL", ""},
                                           {"SERVICE_URL", "://"}}));
}

}  // namespace
}  // namespace tess
