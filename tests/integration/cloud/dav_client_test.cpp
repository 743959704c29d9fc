// The WebDAV client against real servers on loopback: rclone and Apache's mod_dav (whose
// multistatus uses other prefixes), plus a refused port, a self-signed TLS server and a name
// that does not resolve.
#include "cloud/dav_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "support/dav_peer.h"
#include "support/http_test_server.h"
#include "support/loopback_resolver.h"
#include "support/temp_dir.h"
#include "support/winrm_peer.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::DavPeer;
using test::DavServer;
using namespace std::chrono_literals;

// Options whose pauses are recorded instead of slept.
struct RecordedPauses {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
  DavClient client() {
    DavOptions o;
    o.pause = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      pauses.push_back(d);
    };
    return DavClient(o);
  }
};

const std::string kRefusedHint =
    "目标端口拒绝连接：请核对地址与端口，并确认服务器 WebDAV 服务正在运行。";

class DavClientTest : public ::testing::TestWithParam<DavServer> {
 protected:
  void SetUp() override {
    if (auto why = DavPeer::unavailableReason(GetParam()); !why.empty()) GTEST_SKIP() << why;
    auto peer = DavPeer::start(GetParam());
    ASSERT_TRUE(peer.ok()) << peer.error().message;
    peer_ = std::move(*peer);
  }

  std::unique_ptr<DavPeer> peer_;
  RecordedPauses rec_;
};

TEST_P(DavClientTest, TestAnswersOkAndAWrongPasswordIsNeverRetried) {
  EXPECT_TRUE(rec_.client().test(peer_->settings()).ok());

  CloudBackup wrong = peer_->settings();
  wrong.password = "not-the-password";
  Status st = rec_.client().test(wrong);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "认证失败（状态 401）：请检查账号与密码/应用密码");
  Result<std::vector<CloudItem>> items = rec_.client().list(wrong);
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().message, "认证失败（状态 401）：请检查账号与密码/应用密码");
  EXPECT_TRUE(rec_.pauses.empty()) << "an answer of any status ends the request";

  CloudBackup none;
  EXPECT_EQ(rec_.client().test(none).error().message, "未配置云备份地址");
}

TEST_P(DavClientTest, EnsureDirCreatesEveryLevelAndPassesExistingOnes) {
  CloudBackup c = peer_->settings("/备份/ws 1/deep/");
  ASSERT_TRUE(rec_.client().ensureDir(c).ok());
  EXPECT_TRUE(fs::is_directory(peer_->root() / "备份" / "ws 1" / "deep"));
  // Again: every level exists now (405 or 301 from the server) and that is success.
  Status again = rec_.client().ensureDir(c);
  EXPECT_TRUE(again.ok()) << again.error().message;

  CloudBackup empty = peer_->settings("");
  EXPECT_TRUE(rec_.client().ensureDir(empty).ok());
}

TEST_P(DavClientTest, EnsureDirBelowAFileFailsNamingTheLevel) {
  // rclone answers MKCOL below a file with 405, which reads as "exists"; Apache says 404.
  if (GetParam() == DavServer::Rclone) GTEST_SKIP() << "rclone answers 405 here";
  test::writeText(peer_->root() / "plain", "x");
  Status st = rec_.client().ensureDir(peer_->settings("plain/sub"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "创建远端目录 /plain/sub 失败（状态 404）");
}

TEST_P(DavClientTest, ListShowsBackupsNewestFirstWithSizesAndTimes) {
  CloudBackup c = peer_->settings("backup/ws");
  ASSERT_TRUE(rec_.client().ensureDir(c).ok());
  const fs::path dir = peer_->root() / "backup" / "ws";
  struct File {
    std::string name;
    size_t size;
    int64_t mtime;
  } files[] = {
      {"tessaline-20250101-000000.000.zip", 10, 1735689600},
      {"tessaline-20250301-120000.500.zip", 2000, 1740830400},
      {"tessaline-20250201-000000.000 copy.zip", 3, 1738368000},
  };
  for (const auto& f : files) {
    test::writeText(dir / f.name, std::string(f.size, 'z'));
    fs::last_write_time(dir / f.name, fs::file_time_type::clock::from_sys(
                                          std::chrono::sys_seconds(std::chrono::seconds(f.mtime))));
  }
  test::writeText(dir / "notes.txt", "not a backup");
  fs::create_directories(dir / "tessaline-20990101-000000.000.zip");  // a folder, not a backup

  Result<std::vector<CloudItem>> items = rec_.client().list(c);
  ASSERT_TRUE(items.ok()) << items.error().message;
  ASSERT_EQ(items->size(), 3u);
  const int order[] = {1, 2, 0};
  for (size_t i = 0; i < 3; ++i) {
    const File& f = files[order[i]];
    EXPECT_EQ((*items)[i].name, f.name);
    EXPECT_EQ((*items)[i].size, static_cast<int64_t>(f.size)) << f.name;
    EXPECT_EQ((*items)[i].modified, Time::fromUnixSeconds(f.mtime)) << f.name;
  }

  Result<std::vector<CloudItem>> none = rec_.client().list(peer_->settings(""));
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_TRUE(none->empty());
}

TEST_P(DavClientTest, PutGetAndDeleteThroughDav) {
  CloudBackup c = peer_->settings("d");
  ASSERT_TRUE(rec_.client().ensureDir(c).ok());
  std::string body(300'000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  Result<HttpResponse> put =
      rec_.client().dav("PUT", davURL({c.dir, "tessaline-x y.zip"}, c), body, "", c);
  ASSERT_TRUE(put.ok()) << put.error().message;
  EXPECT_TRUE(put->status == 201 || put->status == 204 || put->status == 200) << put->status;
  EXPECT_EQ(test::readText(peer_->root() / "d" / "tessaline-x y.zip"), body);

  Result<HttpResponse> get =
      rec_.client().dav("GET", davURL({c.dir, "tessaline-x y.zip"}, c), "", "", c, -1);
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, body);

  Result<HttpResponse> del =
      rec_.client().dav("DELETE", davURL({c.dir, "tessaline-x y.zip"}, c), "", "", c);
  ASSERT_TRUE(del.ok());
  EXPECT_TRUE(del->status == 204 || del->status == 200) << del->status;
  EXPECT_FALSE(fs::exists(peer_->root() / "d" / "tessaline-x y.zip"));
}

INSTANTIATE_TEST_SUITE_P(Servers, DavClientTest,
                         ::testing::Values(DavServer::Rclone, DavServer::Apache),
                         [](const auto& info) {
                           return std::string(test::davServerName(info.param));
                         });

TEST(DavFailures, ClosedPortIsTriedThreeTimesThenHinted) {
  test::RefusingPort closed;
  ASSERT_GT(closed.port(), 0);
  RecordedPauses rec;
  CloudBackup c;
  c.url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/dav/";
  Status st = rec.client().test(c);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(rec.pauses, (std::vector<std::chrono::milliseconds>{600ms, 1200ms}));
  EXPECT_EQ(st.error().code, ECONNREFUSED);
  const std::string& msg = st.error().message;
  ASSERT_GT(msg.size(), kRefusedHint.size());
  EXPECT_EQ(msg.substr(msg.size() - kRefusedHint.size()), kRefusedHint);
  EXPECT_NE(msg.find("\n"), std::string::npos);
  EXPECT_NE(msg.find(c.url.substr(0, c.url.size() - 1)), std::string::npos)
      << "the client's own text comes first";
}

TEST(DavFailures, SelfSignedServerIsReportedAtOnceWithTheTlsHint) {
  test::TempDir tmp;
  fs::path cert, key;
  ASSERT_TRUE(test::makeSelfSignedCert(tmp.path(), "dav", cert, key));
  auto server = test::HttpTestServer::start(cert.string(), key.string());
  ASSERT_TRUE(server.ok()) << server.error().message;
  RecordedPauses rec;
  CloudBackup c;
  c.url = (*server)->url("/");
  c.user = "u";
  c.password = "p";
  Status st = rec.client().test(c);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(rec.pauses.empty()) << "certificate failures are not retried";
  EXPECT_NE(
      st.error().message.find(
          "\nTLS 证书校验失败：请确认本机系统时间正确、服务器证书链完整（自签证书需先导入信任）。"),
      std::string::npos)
      << st.error().message;
}

TEST(DavFailures, UnresolvedNameGetsTheDnsHint) {
  if (!test::underLoopbackResolver()) return;
  RecordedPauses rec;
  CloudBackup c;
  c.url = "http://tessaline-backup.invalid/dav";
  Result<std::vector<CloudItem>> items = rec.client().list(c);
  ASSERT_FALSE(items.ok());
  EXPECT_NE(items.error().message.find(
                "\n域名解析失败：请检查本机 DNS，或临时改用服务器 IP 地址形式的云空间地址。"),
            std::string::npos)
      << items.error().message;
  EXPECT_EQ(rec.pauses.size(), 2u) << "a name that did not resolve may resolve later";
}

TEST(DavFailures, EmptyAddressFailsWithTheClientsError) {
  RecordedPauses rec;
  Result<std::vector<CloudItem>> items = rec.client().list(CloudBackup{});
  ASSERT_FALSE(items.ok());
  EXPECT_FALSE(items.error().message.empty());
  EXPECT_TRUE(rec.pauses.empty());
}

}  // namespace
}  // namespace tess
