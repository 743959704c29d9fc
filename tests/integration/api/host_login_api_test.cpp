// Hosts that log in with a private key or through a jump host, over HTTP: the masks in every
// answer, the stored key used by the edit form's test, the method each test reports, refused
// jump hosts, and the key absent from answers, logs and workspace packages.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/log.h"
#include "store/store.h"
#include "support/api_server.h"
#include "support/http_call.h"
#include "support/ssh_keys.h"
#include "support/sshd_peer.h"
#include "support/temp_dir.h"
#include "support/zip_files.h"

namespace tess {
namespace {

using test::ApiReply;
using test::SshdOptions;
using test::SshdPeer;

// Collects log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      text_ += line + "\n";
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(HostLoginApi, AKeyHostBehindAJumpHostIsSavedMaskedTestedAndNeverShowsItsKey) {
  if (auto why = SshdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  LogCapture logs;
  test::TempDir keys;
  auto key = test::makeSshKey(keys.path(), "id_api", "ed25519", "api passphrase");
  ASSERT_TRUE(key.ok()) << key.error().message;
  auto jump = SshdPeer::start();
  ASSERT_TRUE(jump.ok()) << jump.error().message;
  SshdOptions innerOptions;
  innerOptions.password = false;
  innerOptions.keyboardInteractive = false;
  innerOptions.authorizedKeys = key->publicLine;
  innerOptions.listenAddr = "127.0.0.2";
  auto inner = SshdPeer::start(innerOptions);
  ASSERT_TRUE(inner.ok()) << inner.error().message;

  test::ApiServer srv{&test::emptySeed()};
  Json bastion{{"id", "bastion"},       {"name", "bastion"}, {"addr", "127.0.0.1"},
               {"port", (*jump)->port()}, {"user", (*jump)->user()}, {"password", (*jump)->password()},
               {"os", "linux"}};
  ASSERT_EQ(srv.call("POST", "/api/hosts", bastion).status, 200);
  Json target{{"id", "inner"},           {"name", "inner"},        {"addr", "127.0.0.2"},
              {"port", (*inner)->port()}, {"user", (*inner)->user()}, {"os", "linux"},
              {"authMethod", "key"},      {"privateKey", key->privateText},
              {"passphrase", "api passphrase"}, {"jumpHostId", "bastion"}};

  // The edit form's test before saving: the key as pasted.
  ApiReply tested = srv.call("POST", "/api/hosts/test", target);
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.json["ok"], true) << tested.body;
  EXPECT_EQ(tested.json["method"], "私钥") << tested.body;

  ApiReply saved = srv.call("POST", "/api/hosts", target);
  ASSERT_EQ(saved.status, 200) << saved.body;
  srv.api().background.wait();
  ApiReply list = srv.call("GET", "/api/hosts");
  Json listed;
  for (const Json& h : list.json)
    if (h["id"] == "inner") listed = h;
  ASSERT_TRUE(listed.is_object()) << list.body;
  EXPECT_EQ(listed["privateKey"], "******");
  EXPECT_EQ(listed["passphrase"], "******");
  EXPECT_EQ(listed["authMethod"], "key");
  EXPECT_EQ(listed["jumpHostId"], "bastion");
  EXPECT_EQ(listed["status"], "online") << list.body;

  // The form sends the masks back: the stored key and passphrase are used.
  ApiReply again = srv.call("POST", "/api/hosts/test", listed);
  EXPECT_EQ(again.json["ok"], true) << again.body;
  EXPECT_EQ(again.json["method"], "私钥");
  ApiReply perHost = srv.call("POST", "/api/hosts/inner/test");
  EXPECT_EQ(perHost.json["ok"], true) << perHost.body;
  EXPECT_EQ(perHost.json["method"], "私钥");
  ApiReply viaPassword = srv.call("POST", "/api/hosts/bastion/test");
  EXPECT_EQ(viaPassword.json["method"], "密码") << viaPassword.body;

  // A wrong passphrase is named.
  Json wrong = listed;
  wrong["passphrase"] = "not it";
  ApiReply refused = srv.call("POST", "/api/hosts/test", wrong);
  EXPECT_EQ(refused.json["ok"], false);
  EXPECT_NE(refused.json["error"].get<std::string>().find("私钥口令错误"), std::string::npos) << refused.body;

  // The bastion may not go through the host that goes through it.
  bastion["jumpHostId"] = "inner";
  ApiReply loop = srv.call("POST", "/api/hosts", bastion);
  EXPECT_EQ(loop.status, 400);
  EXPECT_NE(loop.json["error"].get<std::string>().find("跳板机形成循环"), std::string::npos) << loop.body;
  EXPECT_EQ(srv.store().Host("bastion")->jumpHostId, "");
  Json badMethod = target;
  badMethod["authMethod"] = "telepathy";
  EXPECT_EQ(srv.call("POST", "/api/hosts", badMethod).status, 400);

  // Nowhere in the clear: answers above, the record file, the log, a workspace package.
  ApiReply package = srv.call("GET", "/api/workspace/export");
  ASSERT_EQ(package.status, 200);
  std::string everything = list.body + tested.body + again.body + perHost.body + refused.body + logs.text() +
                           test::readText(srv.dataDir() / "hosts.json");
  for (const auto& [name, bytes] : test::unzipAll(package.body)) everything += bytes;
  const std::string keyBody = key->privateText.substr(40, 40);  // a piece of the key's base64
  EXPECT_EQ(everything.find(keyBody), std::string::npos);
  EXPECT_EQ(everything.find("api passphrase"), std::string::npos);
}

}  // namespace
}  // namespace tess
