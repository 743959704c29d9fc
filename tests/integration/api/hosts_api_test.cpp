// The host endpoints over HTTP: validation messages, defaults and the password mask, the
// connection test of saved and unsaved hosts, the per-host test, deletion, and the probes
// (after a save, on demand for all hosts at once, at start-up) against a real sshd and a
// silent listener on loopback.
#include "api/hosts_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/api.h"
#include "app/background_tasks.h"
#include "platform/data_protection.h"
#include "store/store.h"
#include "support/api_server.h"
#include "support/http_call.h"
#include "support/local_os.h"
#include "support/served_handler.h"
#include "support/silent_listener.h"
#include "support/sshd_peer.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::ApiReply;
using test::closedLoopbackPort;
using test::localOSText;
using test::SilentListener;
using test::SshdPeer;

// Compares the whole body with the dumped {"error": message} plus a trailing newline, so an extra
// field or a different message fails as well as a wrong status; `what` names the case in the
// failure output.
void expectError(const ApiReply& r, int status, const std::string& message,
                 const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  EXPECT_EQ(r.body, dumpJson(Json{{"error", message}}) + "\n") << what;
}

// Each test gets a fresh ApiServer built from the empty seed, so the store starts with no hosts,
// and srv.store() reads the same store the HTTP endpoints write.
class HostsApi : public ::testing::Test {
 protected:
  // A host record for the loopback address on `port` as the page would send it.
  static Json hostBody(int port, const std::string& os = "linux") {
    // The fixed password "p" is what the mask test later expects to stay stored when the form
    // sends it back blank or masked.
    return Json{
        {"addr", "127.0.0.1"}, {"port", port}, {"user", "u"}, {"password", "p"}, {"os", os}};
  }
  // Takes the port, user and password from the running peer, so a probe or test of this body can
  // actually log in.
  Json hostBody(const SshdPeer& peer) {
    return Json{{"addr", "127.0.0.1"},
                {"port", peer.port()},
                {"user", peer.user()},
                {"password", peer.password()},
                {"os", "linux"}};
  }
  // The host as GET /api/hosts lists it.
  Json listed(const std::string& id) {
    // Fetches the whole list on each call and returns a null Json when the id is absent, which
    // settled() treats as a final answer.
    ApiReply r = srv.call("GET", "/api/hosts");
    EXPECT_EQ(r.status, 200);
    for (const Json& h : r.json)
      if (h["id"] == id) return h;
    return Json();
  }
  // Waits (bounded) until the host's background probe recorded its verdict.
  Json settled(const std::string& id) {
    // 400 tries 50 ms apart bound the wait at about 20 seconds; a missing host or any status other
    // than "probing" ends it early. After the bound the failure is recorded but the last listing
    // is still returned, so the caller's own checks show what was seen.
    for (int i = 0; i < 400; ++i) {
      Json h = listed(id);
      if (h.is_null() || h["status"] != "probing") return h;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "host " << id << " still probing";
    return listed(id);
  }
  // Records the failure and returns nullptr instead of asserting, because gtest's fatal assertions
  // only work in void functions; callers ASSERT_TRUE on the pointer.
  std::unique_ptr<SshdPeer> startPeer() {
    auto peer = SshdPeer::start();
    if (!peer.ok()) {
      ADD_FAILURE() << peer.error().message;
      return nullptr;
    }
    return std::move(peer).value();
  }

  test::ApiServer srv{&test::emptySeed()};
};

TEST_F(HostsApi, SaveRefusesBadRecordsWithTheirMessages) {
  struct Case {
    Json body;
    const char* message;
  };
  // Each case breaks one rule of an otherwise valid body; "Linux" with a capital shows the os
  // value is matched exactly, and linuxWinrm shows save refuses WinRM for a Linux host.
  Json noAddr = hostBody(22);
  noAddr.erase("addr");
  Json noUser = hostBody(22);
  noUser["user"] = "";
  Json upper = hostBody(22, "Linux");
  Json badTransport = hostBody(22);
  badTransport["transport"] = "telnet";
  Json linuxWinrm = hostBody(22);
  linuxWinrm["transport"] = "winrm";
  for (const auto& c :
       {Case{noAddr, "地址与用户名必填"}, Case{noUser, "地址与用户名必填"},
        Case{upper, "系统类型须为 linux 或 windows"}, Case{badTransport, "通道须为 ssh 或 winrm"},
        Case{linuxWinrm, "Linux 主机仅支持 SSH 通道"}}) {
    expectError(srv.call("POST", "/api/hosts", c.body), 400, c.message, c.body.dump());
  }
  // A body that is not JSON has its own message, and the test endpoint applies the same address
  // and user check as save.
  expectError(srv.call("POST", "/api/hosts", std::string("{")), 400, "请求格式错误", "not JSON");
  expectError(srv.call("POST", "/api/hosts/test", noUser), 400, "地址与用户名必填", "test");
  // No refused save may leave a record behind.
  EXPECT_TRUE(srv.store().Hosts().empty());
}

TEST_F(HostsApi, SaveFillsDefaultsMasksThePasswordAndKeepsItWhenNotRetyped) {
  // Windows hosts on loopback ports where nothing answers: their probes end offline.
  Json win = hostBody(0, "windows");
  // Port 0 and no transport: the stored record gets transport "winrm" and port 5985, and the name
  // falls back to the address.
  ApiReply r = srv.call("POST", "/api/hosts", win);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.json["id"];
  EXPECT_TRUE(id.starts_with("host-")) << id;
  // Save answers at once with the new id and "probing", before the background probe has a verdict.
  EXPECT_EQ(r.body, dumpJson(Json{{"id", id}, {"status", "probing"}}) + "\n");

  Host stored = *srv.store().Host(id);
  EXPECT_EQ(stored.name, "127.0.0.1");
  EXPECT_EQ(stored.transport, "winrm");
  EXPECT_EQ(stored.port, 5985);
  EXPECT_EQ(stored.password, "p");
  // The store keeps the clear password while the list only shows the mask.
  EXPECT_EQ(listed(id)["password"], "******");

  // Both a blank box and the unchanged mask keep the stored "p" while the other fields, such as
  // the name, are still updated; the closed port makes each save's new probe meet a refused
  // connection.
  for (const char* retyped : {"", "******"}) {
    Json again = win;
    again["id"] = id;
    again["name"] = "win-a";
    again["port"] = closedLoopbackPort();
    again["password"] = retyped;
    ASSERT_EQ(srv.call("POST", "/api/hosts", again).status, 200);
    EXPECT_EQ(srv.store().Host(id)->password, "p") << retyped;
    EXPECT_EQ(srv.store().Host(id)->name, "win-a");
  }
  Json changed = win;
  changed["id"] = id;
  changed["password"] = "new";
  // Any other value replaces the password, and reusing the id updates the record instead of adding
  // one.
  ASSERT_EQ(srv.call("POST", "/api/hosts", changed).status, 200);
  EXPECT_EQ(srv.store().Host(id)->password, "new");
  EXPECT_EQ(srv.store().Hosts().size(), 1u);
}

TEST_F(HostsApi, ASavedHostIsProbingUntilItsBackgroundProbeRecordsTheVerdict) {
  if (auto why = SshdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  SilentListener silent;
  ASSERT_TRUE(silent.ok());
  ApiReply r = srv.call("POST", "/api/hosts", hostBody(silent.port()));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string held = r.json["id"];
  // The probe hangs on the silent server: the host stays "probing" until it is let go.
  ASSERT_TRUE(silent.waitHeld(1, 10s));
  EXPECT_EQ(listed(held)["status"], "probing");
  silent.release();
  Json h = settled(held);
  EXPECT_EQ(h["status"], "offline");
  // value() with a default passes whether probeOS is absent or empty.
  EXPECT_EQ(h.value("probeOS", ""), "");  // left out when empty
  // The probe time is set even when the verdict is offline.
  EXPECT_FALSE(srv.store().Host(held)->probeAt.isZero());

  auto peer = startPeer();
  ASSERT_TRUE(peer);
  r = srv.call("POST", "/api/hosts", hostBody(*peer));
  ASSERT_EQ(r.status, 200) << r.body;
  h = settled(r.json["id"]);
  EXPECT_EQ(h["status"], "online");
  // The peer runs on this machine, so the OS the probe reads must match the local one.
  EXPECT_EQ(h["probeOS"], localOSText());
}

TEST_F(HostsApi, ConnectionTestOfUnsavedAndSavedHosts) {
  if (auto why = SshdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto peer = startPeer();
  ASSERT_TRUE(peer);

  // A Linux host that says "winrm" is tested over SSH all the same.
  Json body = hostBody(*peer);
  // Save refuses "winrm" for Linux (the linuxWinrm case), but the test endpoint ignores it and
  // uses SSH.
  body["transport"] = "winrm";
  ApiReply r = srv.call("POST", "/api/hosts/test", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["ok"], true) << r.body;
  // The output is "ok\n" followed by the local `uname -a`.
  EXPECT_EQ(r.json["output"], "ok\n" + test::localUnameA());
  EXPECT_FALSE(r.json.contains("error"));
  // A test of an unsaved body never creates a record.
  EXPECT_TRUE(srv.store().Hosts().empty());

  // From the edit form of a saved host the password box is empty: the stored one is used.
  Host saved = peer->host();
  saved.id = "host-1";
  saved.name = "lo";
  ASSERT_TRUE(srv.store().UpsertHost(saved).ok());
  body = hostBody(*peer);
  // The id ties the body to the stored record, which is what lets the blank password fall back to
  // the stored one.
  body["id"] = "host-1";
  body["password"] = "";
  r = srv.call("POST", "/api/hosts/test", body);
  EXPECT_EQ(r.json["ok"], true) << r.body;
  // Unlike the per-host test below, this endpoint leaves the stored status untouched.
  EXPECT_EQ(srv.store().Host("host-1")->status, "");  // a test records nothing

  // A typed password wins over the stored one. Failure still answers 200, with ok false, empty
  // output and a non-empty error.
  body["password"] = "wrong";
  r = srv.call("POST", "/api/hosts/test", body);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["ok"], false) << r.body;
  EXPECT_EQ(r.json["output"], "");
  EXPECT_FALSE(r.json["error"].get<std::string>().empty());
}

TEST_F(HostsApi, PerHostTestRecordsTheProbeAndDeleteRemoves) {
  if (auto why = SshdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  // Each endpoint has its own not-found message, and both are pinned exactly.
  expectError(srv.call("POST", "/api/hosts/nope/test"), 404, "主机不存在", "test");
  expectError(srv.call("DELETE", "/api/hosts/nope"), 404, "host not found", "delete");

  Host up = peer->host();
  up.id = "host-up";
  up.name = "up";
  Host down = up;
  down.id = "host-down";
  // A copy of the working host pointed at a closed port, so its connection is refused.
  down.port = closedLoopbackPort();
  ASSERT_TRUE(srv.store().UpsertHost(up).ok());
  ASSERT_TRUE(srv.store().UpsertHost(down).ok());

  // The per-host test writes its verdict and OS into the store as well as answering them.
  ApiReply r = srv.call("POST", "/api/hosts/host-up/test");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["ok"], true);
  EXPECT_EQ(r.json["status"], "online");
  EXPECT_EQ(r.json["probeOS"], localOSText());
  EXPECT_NE(r.json["output"].get<std::string>().find(localOSText()), std::string::npos) << r.body;
  EXPECT_EQ(srv.store().Host("host-up")->status, "online");
  EXPECT_EQ(srv.store().Host("host-up")->probeOS, localOSText());

  r = srv.call("POST", "/api/hosts/host-down/test");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["ok"], false);
  EXPECT_EQ(r.json["status"], "offline");
  std::string out = r.json["output"];
  EXPECT_NE(out.find("Connection refused"), std::string::npos) << r.body;
  // On failure the error carries the same text as the output.
  EXPECT_EQ(r.json["error"], out);
  EXPECT_EQ(srv.store().Host("host-down")->status, "offline");

  r = srv.call("DELETE", "/api/hosts/host-down");
  // ok is the string "1", not a JSON boolean.
  EXPECT_EQ(r.body, "{\"ok\":\"1\"}\n");
  EXPECT_FALSE(srv.store().Host("host-down"));
  EXPECT_TRUE(srv.store().Host("host-up"));
}

TEST_F(HostsApi, ProbeAllProbesEveryHostAtOnceAndAnswersAfterTheLast) {
  SilentListener silent;
  ASSERT_TRUE(silent.ok());
  constexpr int kHosts = 10;
  for (int i = 0; i < kHosts; ++i) {
    Host h;
    h.id = "host-" + std::to_string(i);
    h.name = h.id;
    h.addr = "127.0.0.1";
    h.port = silent.port();
    h.user = "u";
    h.password = "p";
    h.os = "linux";
    ASSERT_TRUE(srv.store().UpsertHost(h).ok());
    // The preset "online" and "Old OS" let the test see the status switch to probing while the old
    // OS stays.
    ASSERT_TRUE(srv.store().SetHostProbe(h.id, "online", "Old OS").ok());
  }

  ApiReply reply;
  std::atomic<bool> answered{false};
  // The call runs on its own thread because the endpoint answers only after every probe ends, and
  // the probes end only when this thread calls release().
  std::thread call([&] {
    reply = srv.call("POST", "/api/hosts/probe");
    answered = true;
  });
  // All ten probes hang on the silent server together; a probe after another would never
  // get there before the first one ended.
  bool together = silent.waitHeld(kHosts, 20s);
  // maxHeld() shows how many probes were held at once if fewer than ten ever were.
  EXPECT_TRUE(together) << "held at once: " << silent.maxHeld();
  for (const Host& h : srv.store().Hosts()) {
    EXPECT_EQ(h.status, "probing") << h.id;
    EXPECT_EQ(h.probeOS, "Old OS") << h.id;  // the last known OS stays visible
  }
  EXPECT_FALSE(answered);  // still waiting for the probes
  silent.release();
  call.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":\"1\"}\n");
  for (const Host& h : srv.store().Hosts()) {
    EXPECT_EQ(h.status, "offline") << h.id;
    // An offline verdict clears the OS recorded earlier.
    EXPECT_EQ(h.probeOS, "") << h.id;
  }
}

TEST_F(HostsApi, StartUpProbesTheInventory) {
  if (auto why = SshdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  Host h = peer->host();
  h.id = "host-boot";
  h.name = "boot";
  ASSERT_TRUE(srv.store().UpsertHost(h).ok());
  // The start-up probe runs on the API's background tasks; wait() blocks until they finish.
  startHostProbe(srv.api());
  srv.api().background.wait();
  EXPECT_EQ(srv.store().Host("host-boot")->status, "online");
  EXPECT_EQ(srv.store().Host("host-boot")->probeOS, localOSText());
}

// A store opened without the key that protected a host's password: the list says so, and the
// connection tests answer with the key's place named instead of trying an empty password.
TEST(HostsApiUnreadable, APasswordThatCannotBeReadIsShownAndNamesTheKey) {
  test::StoreFixture fx;
  {
    // The fixture opens the store its own way to write two hosts, and leaving the scope closes it
    // before it is reopened.
    auto s = fx.mustOpen(&test::emptySeed());
    ASSERT_TRUE(s);
    Host h;
    h.id = "host-1";
    h.name = "db1";
    h.addr = "127.0.0.1";
    h.port = test::closedLoopbackPort();
    h.user = "u";
    h.password = "pw";
    h.os = "linux";
    ASSERT_TRUE(s->UpsertHost(h));
    h.id = "host-2";
    h.name = "win1";
    h.os = "windows";
    h.transport = "winrm";
    ASSERT_TRUE(s->UpsertHost(h));
  }
  test::TempDir elsewhere;
  const std::string key = (elsewhere / "missing" / "key").string();
  StoreOptions opts;
  // The protector's key path lies in a fresh temp dir where nothing exists, so the stored
  // passwords cannot be unsealed, and the errors must name this path.
  opts.protector = newDataProtector(key);
  opts.seed = &test::emptySeed();
  auto store = newStore(fx.dataDir(), opts);
  ASSERT_TRUE(store) << store.error().message;
  {
    API api(**store);
    // Routes are served directly instead of through ApiServer because this store is built with
    // custom options.
    test::ServedHandler served([router = api.Routes()](http::Request& req, http::Response& res) {
      router.serve(req, res);
    });
    // Returns a null Json on a transport or parse failure, so the later checks fail instead of
    // throwing.
    auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
      auto r = test::httpRequest(served.port(), method, target,
                                 {{"Content-Type", "application/json"}}, body);
      EXPECT_TRUE(r.ok());
      if (!r.ok()) return Json();
      Result<Json> j = parseJson(r->body);
      return j ? std::move(*j) : Json();
    };
    Json list = call("GET", "/api/hosts", "");
    ASSERT_EQ(list.size(), 2u);
    // The first listed host is flagged unreadable, and its sealed value is not exposed.
    EXPECT_EQ(list[0]["passwordUnreadable"], true);
    EXPECT_FALSE(list[0].contains("sealedPassword"));

    // Both the per-host test and the unsaved test carrying the saved id and no password must fail
    // naming the key path and the host's name.
    for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/hosts/host-1/test", ""},
             {"/api/hosts/test",
              R"({"id":"host-1","addr":"127.0.0.1","user":"u","os":"linux","port":1})"}}) {
      Json r = call("POST", target, body);
      EXPECT_EQ(r["ok"], false) << target;
      std::string err = r.value("error", "");
      EXPECT_NE(err.find(key), std::string::npos) << target << ": " << err;
      EXPECT_NE(err.find("db1"), std::string::npos) << target << ": " << err;
    }
    // Remote Desktop says the same before any client is started with an empty password.
    auto rdp = test::httpRequest(served.port(), "POST", "/api/hosts/host-2/rdp", {}, "");
    ASSERT_TRUE(rdp.ok());
    EXPECT_EQ(rdp->status, 400);
    EXPECT_NE(rdp->body.find(key), std::string::npos) << rdp->body;
    EXPECT_NE(rdp->body.find("win1"), std::string::npos) << rdp->body;
  }
  // After all this the record file still holds sealed values with the enc:v1: prefix, so opening
  // with the wrong key left them sealed.
  EXPECT_NE(test::readText(fx.dataDir() / "hosts.json").find("enc:v1:"), std::string::npos);
}

}  // namespace
}  // namespace tess
