// The web terminal over a real WebSocket client against a real sshd: output relayed as binary
// frames, input, window changes, ignored text, the end of the shell, the end of the session when
// the page goes (closed socket or no pongs), set-up errors and refused handshakes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "api/api.h"
#include "api/console_api.h"
#include "core/json.h"
#include "store/store.h"
#include "support/api_server.h"
#include "support/http_call.h"
#include "support/served_handler.h"
#include "support/ssh_keys.h"
#include "support/sshd_peer.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::SshdPeer;
using test::WsClient;
using test::WsMessage;
using test::WsRefusal;

// Everything one terminal connection received, read until a pattern shows up.
struct Terminal {
  std::unique_ptr<WsClient> ws;
  std::string output;          // the binary frames, concatenated
  std::vector<size_t> frames;  // the size of each binary frame
  std::vector<std::string> texts;
  std::string closed;  // why reading ended, once it did

  // Reads until `pattern` matches the output (true), the socket closes or 20 s pass.
  bool readUntil(const std::regex& pattern) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::regex_search(output, pattern)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !readOne(left)) return false;
    }
    return true;
  }
  // Reads one message; false when the socket closed or the time ran out.
  bool readOne(std::chrono::milliseconds timeout) {
    auto m = ws->read(timeout);
    if (!m.ok()) {
      closed = m.error().message;
      return false;
    }
    if (m->binary) {
      output += m->data;
      frames.push_back(m->data.size());
    } else {
      texts.push_back(m->data);
    }
    return true;
  }
  void type(const std::string& line) { ASSERT_TRUE(ws->sendBinary(line).ok()); }
  // Runs `command` in the shell and returns what it printed between two markers the shell
  // expands itself (the echoed command line cannot match them).
  std::string run(const std::string& command) {
    static int n = 0;
    std::string id = std::to_string(++n);
    type("echo B_$((" + id + "+0))_; " + command + "; echo E_$((" + id + "+0))_\n");
    std::regex done("B_" + id + "_\\r\\n([\\s\\S]*?)E_" + id + "_\\r\\n");
    if (!readUntil(done)) return "<no answer: " + closed + ">";
    std::smatch m;
    std::regex_search(output, m, done);
    std::string got = m[1];
    output = m.suffix();
    return got;
  }
};

bool processAlive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

// Waits up to 10 s for process `pid` to be gone.
bool processEnds(long pid) {
  for (int i = 0; i < 500; ++i) {
    if (!processAlive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class ConsoleWS : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SshdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto started = SshdPeer::start();
    ASSERT_TRUE(started.ok()) << started.error().message;
    peer = std::move(*started);
    Host h = peer->host();
    ASSERT_TRUE(srv.store().UpsertHost(h).ok());
    hostId = h.id;
  }

  Terminal open(int port, const std::string& id) {
    Terminal t;
    auto c = WsClient::connect(port, "/api/hosts/" + id + "/console");
    EXPECT_TRUE(c.ok()) << c.error().message;
    if (c.ok()) t.ws = std::move(*c);
    return t;
  }
  Terminal open() { return open(srv.port(), hostId); }

  // The shell's process id, asked from the shell itself.
  long shellPid(Terminal& t) {
    return std::stol("0" + std::regex_replace(t.run("echo $$"), std::regex("\\D"), ""));
  }

  test::ApiServer srv{&test::emptySeed()};
  std::unique_ptr<SshdPeer> peer;
  std::string hostId;
};

TEST_F(ConsoleWS, OutputInputAndResize) {
  Terminal t = open();
  ASSERT_TRUE(t.ws);
  // More than one frame's worth: the pieces, in order, are exactly what the shell printed.
  std::string got = t.run("seq 1 3000");
  std::string want;
  for (int i = 1; i <= 3000; ++i) want += std::to_string(i) + "\r\n";
  EXPECT_EQ(got, want);
  ASSERT_GT(t.frames.size(), 3u);
  for (size_t n : t.frames) EXPECT_LE(n, 4096u);
  EXPECT_TRUE(t.texts.empty());

  // Input reaches the shell as typed, multi-byte text included.
  EXPECT_EQ(t.run("printf '%s\\n' \"$((6*7)) 青梭\""), "42 青梭\r\n");

  EXPECT_EQ(t.run("stty size"), "24 80\r\n");
  ASSERT_TRUE(t.ws->sendText(R"({"type":"resize","cols":132,"rows":43})").ok());
  std::string size;
  for (int i = 0; i < 50 && size != "43 132\r\n"; ++i) {
    std::this_thread::sleep_for(50ms);
    size = t.run("stty size");
  }
  EXPECT_EQ(size, "43 132\r\n");

  // Malformed window changes and other text change nothing; the session goes on.
  for (const char* ignored :
       {R"({"type":"resize","cols":0,"rows":50})", R"({"type":"resize","cols":100,"rows":-1})",
        R"({"type":"resize","cols":"100","rows":30})",
        R"({"type":"resize","cols":100.5,"rows":30})", R"({"type":"other","cols":100,"rows":30})",
        "not json at all", "[1,2]"}) {
    ASSERT_TRUE(t.ws->sendText(ignored).ok()) << ignored;
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(t.run("stty size"), "43 132\r\n");
  EXPECT_TRUE(t.texts.empty());
}

TEST_F(ConsoleWS, ExitEndsWithExitMessageAndClose) {
  Terminal t = open();
  ASSERT_TRUE(t.ws);
  long pid = shellPid(t);
  ASSERT_GT(pid, 0);
  t.type("exit\n");
  while (t.readOne(20s)) {
  }
  ASSERT_EQ(t.texts.size(), 1u);
  EXPECT_EQ(t.texts[0], R"({"type":"exit"})");
  EXPECT_NE(t.closed.find("closed"), std::string::npos) << t.closed;
  EXPECT_TRUE(processEnds(pid));
}

TEST_F(ConsoleWS, ClosingTheSocketEndsTheSessionOnTheHost) {
  Terminal t = open();
  ASSERT_TRUE(t.ws);
  long pid = shellPid(t);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(processAlive(pid));
  // A command still running when the page goes.
  t.type("sleep 777\n");
  std::this_thread::sleep_for(200ms);
  t.ws->close();
  EXPECT_TRUE(processEnds(pid)) << "the shell " << pid << " outlived the socket";
}

TEST_F(ConsoleWS, WrongPasswordSendsTheErrorAndCloses) {
  Host h = peer->host();
  h.id = "host-wrong-password";
  h.password = "not-the-password";
  ASSERT_TRUE(srv.store().UpsertHost(h).ok());
  Terminal t = open(srv.port(), h.id);
  ASSERT_TRUE(t.ws);
  while (t.readOne(30s)) {
  }
  ASSERT_EQ(t.texts.size(), 1u) << t.closed;
  auto msg = parseJson(t.texts[0]);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ((*msg)["type"], "error");
  std::string text = (*msg)["msg"];
  EXPECT_EQ(text.rfind("SSH 连接失败: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("SSH 连接失败: ").size());
  EXPECT_TRUE(t.output.empty());
  EXPECT_NE(t.closed.find("closed"), std::string::npos) << t.closed;
}

TEST_F(ConsoleWS, RefusedHandshakes) {
  Host win = peer->host();
  win.id = "host-windows";
  win.os = "windows";
  ASSERT_TRUE(srv.store().UpsertHost(win).ok());
  struct Case {
    std::string id;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;  // empty: not checked
  };
  const Case cases[] = {
      {hostId, {{"Origin", "http://evil.test"}}, 403, ""},
      {hostId, {{"Origin", "http://127.0.0.1:1"}}, 403, ""},
      {"host-windows", {}, 400, "网页终端仅支持 Linux 主机"},
      {"host-missing", {}, 404, "主机不存在"},
  };
  for (const Case& c : cases) {
    WsRefusal refusal;
    auto ws = WsClient::connect(srv.port(), "/api/hosts/" + c.id + "/console", c.headers, &refusal);
    EXPECT_FALSE(ws.ok()) << c.id;
    EXPECT_EQ(refusal.status, c.status) << c.id;
    if (!c.body.empty()) {
      EXPECT_EQ(refusal.body, c.body) << c.id;
    }
  }
  // A plain GET without the upgrade gets an answer that says what is needed, and the
  // connection stays usable.
  test::HttpCall http(srv.port());
  auto plain = http.request("GET", "/api/hosts/" + hostId + "/console");
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(plain->status, 426);
  EXPECT_EQ(plain->body, "网页终端需要 WebSocket 连接");
  EXPECT_EQ(plain->header("Upgrade"), "websocket");
  auto after = http.request("GET", "/api/meta");
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(after->status, 200);
  // Its own origin is accepted.
  auto same = WsClient::connect(srv.port(), "/api/hosts/" + hostId + "/console",
                                {{"Origin", "http://127.0.0.1:" + std::to_string(srv.port())}});
  ASSERT_TRUE(same.ok()) << same.error().message;
  (*same)->close();
}

// With short limits: pings come at their period, pongs keep the session past the read deadline,
// and a page that stops answering is dropped with its SSH session.
TEST_F(ConsoleWS, PingsAndReadDeadline) {
  ConsoleLimits limits;
  limits.pingPeriod = 200ms;
  limits.readDeadline = 1500ms;
  API& api = srv.api();
  test::ServedHandler served([&api, limits](http::Request& req, http::Response& res) {
    req.setParam("id", "host-sshd-peer");
    serveConsoleWS(api, req, res, limits);
  });
  Terminal t = open(served.port(), hostId);
  ASSERT_TRUE(t.ws);
  long pid = shellPid(t);
  ASSERT_GT(pid, 0);
  // Reading answers pings, so the session outlives several read deadlines.
  auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) t.readOne(100ms);
  EXPECT_GE(t.ws->pings(), 10);
  ASSERT_TRUE(t.closed.empty() || t.closed == "timeout") << t.closed;
  EXPECT_TRUE(processAlive(pid));
}

TEST_F(ConsoleWS, SilentPageIsDroppedAfterTheReadDeadline) {
  ConsoleLimits limits;
  limits.pingPeriod = 200ms;
  limits.readDeadline = 1500ms;
  API& api = srv.api();
  test::ServedHandler served([&api, limits](http::Request& req, http::Response& res) {
    req.setParam("id", "host-sshd-peer");
    serveConsoleWS(api, req, res, limits);
  });
  Terminal t = open(served.port(), hostId);
  ASSERT_TRUE(t.ws);
  long pid = shellPid(t);
  ASSERT_GT(pid, 0);
  // Reading nothing answers no ping: the program gives up on the page and ends the session.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(processEnds(pid)) << "the shell " << pid << " outlived a page that stopped answering";
}

// A page that stops reading while the shell floods it: the stalled write fails at its deadline,
// which ends the connection and the session.
TEST_F(ConsoleWS, StalledWriteEndsTheSessionAtItsDeadline) {
  ConsoleLimits limits;
  limits.writeDeadline = 500ms;
  API& api = srv.api();
  test::ServedHandler served([&api, limits](http::Request& req, http::Response& res) {
    req.setParam("id", "host-sshd-peer");
    serveConsoleWS(api, req, res, limits);
  });
  Terminal t = open(served.port(), hostId);
  ASSERT_TRUE(t.ws);
  long pid = shellPid(t);
  ASSERT_GT(pid, 0);
  t.type("yes tessaline-flood\n");
  EXPECT_TRUE(processEnds(pid)) << "the shell " << pid << " outlived a stalled write";
}

}  // namespace
}  // namespace tess

namespace tess {
namespace {

// The web terminal of a host that logs in with a key through a jump host (the peer of the
// fixture), the inner server listening on an address only the jump host is told.
TEST_F(ConsoleWS, AKeyHostBehindAJumpHostGetsItsShell) {
  test::TempDir keys;
  auto key = test::makeSshKey(keys.path(), "id_console", "rsa");
  ASSERT_TRUE(key.ok()) << key.error().message;
  test::SshdOptions innerOptions;
  innerOptions.password = false;
  innerOptions.keyboardInteractive = false;
  innerOptions.authorizedKeys = key->publicLine;
  innerOptions.listenAddr = "127.0.0.2";
  auto inner = SshdPeer::start(innerOptions);
  ASSERT_TRUE(inner.ok()) << inner.error().message;
  Host h = (*inner)->host();
  h.id = "host-inner";
  h.password.clear();
  h.authMethod = "key";
  h.privateKey = key->privateText;
  h.jumpHostId = hostId;
  ASSERT_TRUE(srv.store().UpsertHost(h).ok());

  Terminal t = open(srv.port(), h.id);
  ASSERT_TRUE(t.ws);
  // The shell runs on the inner server, reached at its own address.
  EXPECT_EQ(t.run("echo $SSH_CONNECTION | cut -d' ' -f3,4"),
            "127.0.0.2 " + std::to_string((*inner)->port()) + "\r\n");
  t.ws->close();
}

}  // namespace
}  // namespace tess
