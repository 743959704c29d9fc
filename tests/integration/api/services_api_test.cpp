// The service registry endpoints and the reachability probe, against servers the test starts
// on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "store/store.h"
#include "support/api_server.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::ApiReply;

// Expected messages shared by the POST and PUT failure cases.
constexpr char kRequired[] = "名称 / 协议 / 地址必填";
constexpr char kPortRange[] = "端口范围 0-65535（0 表示协议默认端口）";

// A loopback socket of `type` bound to a free port; listening when it is a stream socket.
class LoopbackSocket {
 public:
  // The socket binds port 0 so the kernel picks a free port, and getsockname reads it back; a
  // failure adds a test failure instead of throwing.
  explicit LoopbackSocket(int type) {
    fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd_, 4) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "loopback socket: " << std::strerror(errno);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  // Whether something arrived: a connection to accept or a datagram to read.
  bool somethingArrived() const {
    // With a zero timeout only what is already queued counts, so the check never waits.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  // It stays -1 unless socket() succeeds, so the destructor closes only a real descriptor.
  int fd_ = -1;
  int port_ = 0;
};

class ServicesApi : public ::testing::Test {
 protected:
  test::ApiServer srv{&test::emptySeed()};

  static Json service(const std::string& protocol, int64_t port, const std::string& path = "") {
    return {{"name", "svc"},
            {"protocol", protocol},
            {"host", "127.0.0.1"},
            {"port", port},
            {"path", path}};
  }
  // Registers `svc` and answers its id.
  std::string add(const Json& svc) {
    ApiReply r = srv.call("POST", "/api/services", svc);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.value("id", "");
  }
  // Checks the probe reply shape: exactly the three keys detail, ms and ok, with ms an integer and
  // ok a boolean.
  Json probe(const std::string& id) {
    ApiReply r = srv.call("POST", "/api/services/" + id + "/probe");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    EXPECT_TRUE(r.json.is_object() && r.json.size() == 3) << r.body;  // detail, ms, ok
    EXPECT_TRUE(r.json["ms"].is_number_integer()) << r.body;
    EXPECT_TRUE(r.json["ok"].is_boolean()) << r.body;
    return r.json;
  }
};

// Unlike the schedules helper, this one does not check the content type.
void expectError(const ApiReply& r, int status, const std::string& message,
                 const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  EXPECT_EQ(r.body, dumpJson(Json{{"error", message}}) + "\n") << what;
}

TEST_F(ServicesApi, CreateReplaceListAndDelete) {
  EXPECT_EQ(srv.call("GET", "/api/services").body, "[]\n");

  ApiReply r = srv.call("POST", "/api/services", service("http", 8080, "api"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.json["id"];
  EXPECT_TRUE(id.starts_with("svc-")) << id;
  // A successful save answers only the id and "ok":"1".
  EXPECT_EQ(r.body, "{\"id\":\"" + id + "\",\"ok\":\"1\"}\n");

  // PUT names the service by its path, whatever the body says.
  Json body = service("tcp", 5432);
  body["id"] = "s2";
  // The body's id "s2" is ignored; the service is stored as s1, and s2 never exists (checked
  // below).
  ApiReply put = srv.call("PUT", "/api/services/s1", body);
  EXPECT_EQ(put.body, "{\"id\":\"s1\",\"ok\":\"1\"}\n");
  body["name"] = "renamed";
  EXPECT_EQ(srv.call("PUT", "/api/services/s1", body).status, 200);
  // POST with an existing id replaces it in its place too.
  Json again = service("https", 443);
  again["id"] = id;
  again["desc"] = "front";
  EXPECT_EQ(srv.call("POST", "/api/services", again).json["id"], id);

  ApiReply list = srv.call("GET", "/api/services");
  ASSERT_EQ(list.json.size(), 2u) << list.body;
  EXPECT_EQ(list.json[0]["id"], id);
  EXPECT_EQ(list.json[0]["protocol"], "https");
  EXPECT_EQ(list.json[0]["desc"], "front");
  EXPECT_EQ(list.json[1]["id"], "s1");
  EXPECT_EQ(list.json[1]["name"], "renamed");
  EXPECT_FALSE(srv.store().Service("s2"));

  // Deleting unlinks the service from the scripts that name it.
  ApiReply sc =
      srv.call("POST", "/api/scripts",
               Json{{"script", {{"file", "a.sh"}, {"services", {"s1", id}}}}, {"content", "x"}});
  ASSERT_EQ(sc.status, 200) << sc.body;
  EXPECT_EQ(srv.call("DELETE", "/api/services/s1").body, "{\"ok\":\"1\"}\n");
  EXPECT_EQ(srv.store().Script(sc.json["id"])->services, std::vector<std::string>{id});
  expectError(srv.call("DELETE", "/api/services/s1"), 404, "服务不存在", "second delete");
  EXPECT_EQ(srv.call("GET", "/api/services").json.size(), 1u);
}

TEST_F(ServicesApi, SaveFailures) {
  // Each body here lacks one of the three required fields.
  auto without = [](const char* key) {
    Json j = service("tcp", 22);
    j.erase(key);
    return j.dump();
  };
  auto withPort = [](int64_t port) { return service("tcp", port).dump(); };
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"{", 400, "请求格式错误"},
      {"{\"name\":\"\xff\"}", 400, "请求体不是合法 UTF-8（客户端编码问题，请用 UTF-8 发送）"},
      {R"({"name":"n","protocol":"tcp","host":"h","port":"22"})", 400, "请求格式错误"},
      {R"({"name":"n","protocol":"tcp","host":"h","port":2.5})", 400, "请求格式错误"},
      {"[]", 400, "请求格式错误"},
      {without("name"), 400, kRequired},
      {without("protocol"), 400, kRequired},
      {without("host"), 400, kRequired},
      {withPort(65536), 400, kPortRange},
      {withPort(-1), 400, kPortRange},
  };
  // Every body is refused the same way by POST and by PUT to an id that does not exist yet.
  for (const auto& c : cases) {
    expectError(srv.call("POST", "/api/services", c.body), c.status, c.message, "POST " + c.body);
    expectError(srv.call("PUT", "/api/services/p1", c.body), c.status, c.message, "PUT " + c.body);
  }
  EXPECT_EQ(srv.call("GET", "/api/services").body, "[]\n");
  // 0 and 65535 are the accepted edges of the port range.
  for (int64_t port : {0, 65535})
    EXPECT_EQ(srv.call("POST", "/api/services", service("tcp", port)).status, 200);

  // services.json can't be replaced: the store's error answers 500.
  fs::path file = srv.dataDir() / "services.json";
  fs::remove(file);
  // A directory with a child now sits at the services.json path, so replacing the file fails and
  // the store's error comes back as 500.
  fs::create_directories(file / "in-the-way");
  ApiReply r = srv.call("POST", "/api/services", service("tcp", 1));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(r.json.value("error", "").empty());
}

TEST_F(ServicesApi, HttpProbeTakesTheStatusAndFollowsNoRedirect) {
  auto server = test::HttpTestServer::start();
  ASSERT_TRUE(server.ok()) << server.error().message;
  int port = (*server)->port();
  struct Case {
    std::string path;
    bool ok;
    std::string detail;
  } cases[] = {
      {"status/200", true, "HTTP 200"},
      {"/redirect/1", true, "HTTP 302"},  // followed, it would have been 200 "done"
      {"status/404", true, "HTTP 404"},
      {"status/503", false, "HTTP 503"},
      {"bytes/5000000", true, "HTTP 200"},  // the body stays unread
  };
  for (const auto& c : cases) {
    Json p = probe(add(service("http", port, c.path)));
    EXPECT_EQ(p["ok"], c.ok) << c.path;
    EXPECT_EQ(p["detail"], c.detail) << c.path;
    EXPECT_GE(p["ms"].get<int64_t>(), 0);
  }

  test::RefusingPort closed;
  Json p = probe(add(service("http", closed.port())));
  EXPECT_EQ(p["ok"], false);
  std::string detail = p["detail"];
  // The refusal detail names the address and port that were dialed.
  EXPECT_NE(detail.find("127.0.0.1:" + std::to_string(closed.port())), std::string::npos) << detail;
  EXPECT_NE(detail.find("refused"), std::string::npos) << detail;

  // Probing an unknown id answers 404 rather than a failed probe.
  expectError(srv.call("POST", "/api/services/nope/probe"), 404, "服务不存在", "unknown service");
}

TEST_F(ServicesApi, TcpAndUdpProbesConnectOnly) {
  LoopbackSocket listener(SOCK_STREAM);
  Json tcp = probe(add(service("tcp", listener.port())));
  EXPECT_EQ(tcp["ok"], true);
  EXPECT_EQ(tcp["detail"], "连接成功");
  // A pending connection on the listener shows the probe really connected.
  EXPECT_TRUE(listener.somethingArrived());  // the connection really reached the listener

  // Any word but "udp" is spoken as TCP.
  LoopbackSocket pg(SOCK_STREAM);
  EXPECT_EQ(probe(add(service("postgres", pg.port())))["detail"], "连接成功");

  test::RefusingPort closed;
  Json refused = probe(add(service("tcp", closed.port())));
  EXPECT_EQ(refused["ok"], false);
  // The detail follows the form "dial tcp host:port: connect: <reason>".
  EXPECT_EQ(refused["detail"], "dial tcp 127.0.0.1:" + std::to_string(closed.port()) +
                                   ": connect: Connection refused");

  // UDP has no handshake: a socket bound to the peer is all there is, and nothing is sent.
  LoopbackSocket udp(SOCK_DGRAM);
  Json u = probe(add(service("udp", udp.port())));
  EXPECT_EQ(u["ok"], true);
  EXPECT_EQ(u["detail"], "UDP 路由可达（无连接协议，仅供参考）");
  // Nothing arrived, so the UDP probe sent no datagram.
  EXPECT_FALSE(udp.somethingArrived());
  // With no handshake, a UDP probe reports ok even to a port where nothing listens.
  EXPECT_EQ(probe(add(service("udp", closed.port())))["ok"], true);  // even with nobody there

  // Port 0 means no port is configured; the probe is not attempted for any protocol.
  for (const char* protocol : {"tcp", "udp", "redis"}) {
    Json p = probe(add(service(protocol, 0)));
    EXPECT_EQ(p["ok"], false) << protocol;
    EXPECT_EQ(p["detail"], "未配置端口，无法探测") << protocol;
  }
}

TEST_F(ServicesApi, ProbeAddressesWithAColonAreBracketed) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    // Hosts without IPv6 loopback skip the test rather than fail it.
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin6_port);  // bound, not listening: connections are refused
  Json svc = service("tcp", port);
  svc["host"] = "::1";
  Json p = probe(add(svc));
  // The socket stays bound until the probe is done, so the port is still the refusing one while it
  // is dialed.
  close(fd);
  EXPECT_EQ(p["ok"], false);
  // The colon in "::1" gets it bracketed, so the port after it can't be misread.
  EXPECT_EQ(p["detail"],
            "dial tcp [::1]:" + std::to_string(port) + ": connect: Connection refused");
}

}  // namespace
}  // namespace tess
