// The WinRM client against the WinRM test service (gss-ntlmssp NTLM, sealed WS-Management).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "net/winrm/cert_pins.h"
#include "net/winrm/client.h"
#include "net/winrm/commands.h"
#include "net/winrm/crypto.h"
#include "support/loopback_resolver.h"
#include "support/winrm_peer.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::WinrmPeer;
namespace fs = std::filesystem;

WinrmConfig configFor(const WinrmPeer& peer, std::chrono::milliseconds timeout = 10s) {
  WinrmConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = peer.port();
  cfg.user = WinrmPeer::qualifiedUser();
  cfg.password = WinrmPeer::kPassword;
  cfg.timeout = timeout;
  return cfg;
}

std::shared_ptr<WinrmClient> clientFor(const WinrmConfig& cfg) {
  auto c = winrmClientTimeout(cfg);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

// Uploads a directive script for the test service through the real upload commands.
void uploadScript(WinrmClient& client, const std::string& name, const std::string& content) {
  auto made = winrmRun({}, {}, client, windowsMkdirCommand(kWindowsRemoteDir));
  ASSERT_TRUE(made.status.ok()) << made.status.error().message;
  Status up = winrmUpload({}, client, content, windowsRemotePath(name));
  ASSERT_TRUE(up.ok()) << up.error().message;
}

std::string runCommandFor(const std::string& name,
                          const std::map<std::string, std::string>& env = {}) {
  return windowsRunCommand(env, "powershell", windowsRemotePath(name), "-Name web");
}

TEST(WinrmClient, RunsCommandsOverEncryptedHttpOnOneConnection) {
  auto peer = WinrmPeer::start();
  ASSERT_TRUE(peer);
  auto client = clientFor(configFor(*peer));
  ASSERT_TRUE(client);

  // A script larger than one upload piece, so the Append path is used too.
  std::string filler(5000, '#');
  std::string script = "out 第一行\nerr warning: disk\nenv GREETING\nargs\n" + filler +
                       "\noutn last line without newline\nexit 3\n";
  uploadScript(*client, "sample.ps1", script);
  std::ifstream written(peer->hostPath(windowsRemotePath("sample.ps1")), std::ios::binary);
  std::string onHost((std::istreambuf_iterator<char>(written)), {});
  EXPECT_EQ(onHost, script);

  std::string out, err;
  WinrmOutcome o = client->run(
      {}, {}, runCommandFor("sample.ps1", {{"GREETING", "it's"}}),
      [&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; });
  ASSERT_TRUE(o.status.ok()) << o.status.error().message;
  EXPECT_EQ(o.exitCode, 3);
  EXPECT_EQ(out, "第一行\r\nit's\r\n-Name web\r\nlast line without newline");
  EXPECT_EQ(err, "warning: disk\r\n");

  auto ver = winrmRun({}, {}, *client, kWinrmFallbackCommand);
  ASSERT_TRUE(ver.status.ok()) << ver.status.error().message;
  EXPECT_EQ(ver.exitCode, 0);
  EXPECT_NE(ver.output.find("Microsoft Windows [Version"), std::string::npos);

  // Unknown commands fail remotely: their exit code and stderr, not a client error.
  auto unknown = winrmRun({}, {}, *client, "frobnicate now");
  ASSERT_TRUE(unknown.status.ok());
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.output.find("'frobnicate' is not recognized"), std::string::npos);

  // Every command had its shell deleted, and all of them shared one authenticated connection.
  int auths = 0, deletes = 0;
  for (const auto& e : peer->events()) {
    if (e.contains("auth")) ++auths;
    if (e.contains("delete")) ++deletes;
  }
  EXPECT_EQ(auths, 1);
  EXPECT_EQ(deletes, static_cast<int>(peer->commands().size()));
  EXPECT_EQ(peer->commands().back(), "frobnicate now");
}

TEST(WinrmClient, QuietCommandOutlastsOperationTimeout) {
  // A 4-second client time-out lets the service hold each Receive for 2 seconds: the command
  // stays quiet for longer, so the client must go on after the service's TimedOut faults.
  auto peer = WinrmPeer::start();
  ASSERT_TRUE(peer);
  auto client = clientFor(configFor(*peer, 4s));
  uploadScript(*client, "quiet.ps1", "sleep 5\nout awake\n");
  auto r = winrmRun({}, {}, *client, runCommandFor("quiet.ps1"));
  ASSERT_TRUE(r.status.ok()) << r.status.error().message;
  EXPECT_EQ(r.output, "awake\r\n");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(WinrmClient, ConnectionDroppedWhileIdleIsOpenedAgain) {
  test::WinrmPeerOptions opts;
  opts.idleTimeout = 0.5;
  auto peer = WinrmPeer::start(opts);
  ASSERT_TRUE(peer);
  auto client = clientFor(configFor(*peer));
  EXPECT_EQ(winrmRun({}, {}, *client, "echo one").output, "one\r\n");
  std::this_thread::sleep_for(1500ms);  // the service drops the idle connection meanwhile
  auto again = winrmRun({}, {}, *client, "echo two");
  ASSERT_TRUE(again.status.ok()) << again.status.error().message;
  EXPECT_EQ(again.output, "two\r\n");
  int auths = 0;
  for (const auto& e : peer->events()) auths += e.contains("auth") ? 1 : 0;
  EXPECT_EQ(auths, 2) << "a new connection needs a new login";
}

TEST(WinrmClient, UserNameWithLettersBeyondAsciiLogsIn) {
  // The host keys the login with the whole name upper-cased ("JOSÉ"), not only its ASCII.
  auto peer = WinrmPeer::start();
  ASSERT_TRUE(peer);
  auto cfg = configFor(*peer);
  cfg.user = std::string(WinrmPeer::kDomain) + "\\" + WinrmPeer::kUnicodeUser;
  cfg.password = WinrmPeer::kUnicodePassword;
  auto r = winrmRun({}, {}, *clientFor(cfg), "echo olé");
  ASSERT_TRUE(r.status.ok()) << r.status.error().message;
  EXPECT_EQ(r.output, "olé\r\n");
  ASSERT_EQ(peer->commands().size(), 1u);
  EXPECT_NE(peer->events().front()["user"].get<std::string>().find("josé"), std::string::npos);
}

TEST(WinrmClient, RequestTheHostMayHaveTakenIsNeverSentAgain) {
  // The service acts on a request and then drops the connection unanswered: after starting a
  // command, and after handing over a command's output. Either may have had its effect, so the
  // command fails with the communication error instead of being sent again on a new login.
  struct Case {
    bool afterCommand;
    const char* name;
  };
  for (const Case& c : {Case{true, "after command"}, Case{false, "after receive"}}) {
    test::WinrmPeerOptions opts;
    (c.afterCommand ? opts.dropAfterCommand : opts.dropAfterReceive) = "echo second";
    auto peer = WinrmPeer::start(opts);
    ASSERT_TRUE(peer);
    auto client = clientFor(configFor(*peer));
    ASSERT_EQ(winrmRun({}, {}, *client, "echo first").output, "first\r\n") << c.name;

    auto r = winrmRun({}, {}, *client, "echo second");
    ASSERT_FALSE(r.status.ok()) << c.name << ": " << r.output;
    EXPECT_EQ(r.status.error().code, ECONNRESET) << r.status.error().message;
    EXPECT_NE(r.status.error().message.find("未重发"), std::string::npos)
        << r.status.error().message;
    EXPECT_FALSE(winrmDialErr(r.status.error()));
    auto cmds = peer->commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "echo second"), 1) << c.name;

    // The client logs in again for the next command.
    auto next = winrmRun({}, {}, *client, "echo third");
    ASSERT_TRUE(next.status.ok()) << next.status.error().message;
    EXPECT_EQ(next.output, "third\r\n");
  }
}

TEST(WinrmClient, UploadThatArrivedIncompleteIsRefused) {
  test::WinrmPeerOptions opts;
  opts.shortAppend = true;  // the host loses half of the first appended piece
  auto peer = WinrmPeer::start(opts);
  ASSERT_TRUE(peer);
  auto client = clientFor(configFor(*peer));
  ASSERT_TRUE(winrmRun({}, {}, *client, windowsMkdirCommand(kWindowsRemoteDir)).status.ok());
  Status up = winrmUpload({}, *client, std::string(9000, 's'), windowsRemotePath("s.ps1"));
  ASSERT_FALSE(up.ok());
  EXPECT_NE(up.error().message.find("与上传内容不一致"), std::string::npos) << up.error().message;
  EXPECT_NE(up.error().message.find(winrm::toHex(winrm::sha256(std::string(9000, 's')))),
            std::string::npos)
      << up.error().message;
  // The same upload again (the fault shows once) arrives whole and passes the check.
  ASSERT_TRUE(winrmUpload({}, *client, std::string(9000, 's'), windowsRemotePath("s.ps1")).ok());
  EXPECT_EQ(fs::file_size(peer->hostPath(windowsRemotePath("s.ps1"))), 9000u);
}

TEST(WinrmClient, WrongPasswordFailsAuthenticationAndCountsAsReached) {
  auto peer = WinrmPeer::start();
  ASSERT_TRUE(peer);
  for (const std::string& user : {WinrmPeer::qualifiedUser(), std::string("TESS\\mallory")}) {
    auto cfg = configFor(*peer);
    cfg.user = user;
    cfg.password = "wrong";
    auto r = winrmRun({}, {}, *clientFor(cfg), "echo hi");
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.status.error().message.find("认证失败"), std::string::npos)
        << r.status.error().message;
    EXPECT_FALSE(winrmDialErr(r.status.error()));
  }
  EXPECT_TRUE(peer->commands().empty());
}

TEST(WinrmClient, UnreachableServicesAreNotReached) {
  if (!test::underLoopbackResolver()) return;
  test::ClosedPort closed;
  struct Case {
    std::string host;
    int port;
  };
  for (const auto& c : {Case{"127.0.0.1", closed.port()}, Case{"winrm-peer.invalid", 5985}}) {
    WinrmConfig cfg;
    cfg.host = c.host;
    cfg.port = c.port;
    cfg.user = "u";
    cfg.password = "p";
    cfg.timeout = 5s;
    auto r = winrmRun({}, {}, *clientFor(cfg), "echo hi");
    ASSERT_FALSE(r.status.ok()) << c.host;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(winrmDialErr(r.status.error())) << r.status.error().message;
    EXPECT_NE(r.status.error().message.find(c.host), std::string::npos) << r.status.error().message;
  }
}

TEST(WinrmClient, RefusedShellSurfacesTheFaultText) {
  test::WinrmPeerOptions opts;
  opts.denyShell = true;
  auto peer = WinrmPeer::start(opts);
  ASSERT_TRUE(peer);
  auto r = winrmRun({}, {}, *clientFor(configFor(*peer)), "echo hi");
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.status.error().message.find("Access is denied."), std::string::npos)
      << r.status.error().message;
  EXPECT_FALSE(winrmDialErr(r.status.error()));
}

TEST(WinrmClient, CancelAndDeadlineStopARunningCommand) {
  auto peer = WinrmPeer::start();
  ASSERT_TRUE(peer);
  auto client = clientFor(configFor(*peer));
  uploadScript(*client, "long.ps1", "out started\nsleep 60\nout never\n");

  // Cancel from another thread once the command has shown it runs.
  std::stop_source stop;
  std::string out;
  std::thread canceller;
  auto start = std::chrono::steady_clock::now();
  WinrmOutcome o = client->run(
      stop.get_token(), {}, runCommandFor("long.ps1"),
      [&](std::string_view s) {
        out += s;
        if (!canceller.joinable()) canceller = std::thread([&] { stop.request_stop(); });
      },
      nullptr);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "ended long before the remote sleep";
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.status.error().code, ECANCELED);
  EXPECT_EQ(o.exitCode, -1);
  EXPECT_EQ(out, "started\r\n");
  bool terminated = false;
  for (const auto& e : peer->events()) {
    if (e.contains("signal") && e["command"].get<std::string>() == runCommandFor("long.ps1"))
      terminated = true;
  }
  EXPECT_TRUE(terminated) << "the host was asked to terminate the command";

  // The same client still works after a cancel, and a deadline ends a command as a time-out.
  auto r =
      winrmRun({}, std::chrono::steady_clock::now() + 1500ms, *client, runCommandFor("long.ps1"));
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output, "started\r\n");
  EXPECT_TRUE(winrmDialErr(r.status.error())) << r.status.error().message;

  // Stopped before it starts: nothing is sent.
  std::stop_source early;
  early.request_stop();
  size_t before = peer->commands().size();
  auto none = winrmRun(early.get_token(), {}, *client, "echo hi");
  EXPECT_EQ(none.status.error().code, ECANCELED);
  EXPECT_EQ(peer->commands().size(), before);
}

TEST(WinrmClient, HttpsPinsAnUntrustedCertificateAndRefusesAChangedOne) {
  std::string tmpl = (fs::temp_directory_path() / "tess-winrm-tls-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  test::WinrmPeerOptions first;
  ASSERT_TRUE(test::makeSelfSignedCert(dir, "first", first.cert, first.key));
  auto peer = WinrmPeer::start(first);
  ASSERT_TRUE(peer);
  int port = peer->port();

  auto cfg = configFor(*peer);
  cfg.https = true;
  cfg.pinFile = winrm::winrmKnownCertsFile(dir / "data");
  auto wrong = cfg;
  wrong.password = "wrong";
  auto refusedLogin = winrmRun({}, {}, *clientFor(wrong), "echo over tls");
  EXPECT_NE(refusedLogin.status.error().message.find("认证失败"), std::string::npos);
  EXPECT_FALSE(fs::exists(cfg.pinFile)) << "only a server that accepted the login is remembered";

  auto r = winrmRun({}, {}, *clientFor(cfg), "echo over tls");
  ASSERT_TRUE(r.status.ok()) << r.status.error().message;
  EXPECT_EQ(r.output, "over tls\r\n");
  std::ifstream pins(cfg.pinFile);
  std::string pinLine;
  std::getline(pins, pinLine);
  EXPECT_EQ(pinLine.rfind("127.0.0.1:" + std::to_string(port) + " sha256:", 0), 0u) << pinLine;

  // The service checked our channel bindings (tls-server-end-point) during that login.
  // Same address, new certificate: refused before any credentials are sent.
  peer->stop();
  test::WinrmPeerOptions second;
  ASSERT_TRUE(test::makeSelfSignedCert(dir, "second", second.cert, second.key));
  second.port = port;
  auto changed = WinrmPeer::start(second);
  ASSERT_TRUE(changed);
  auto refused = winrmRun({}, {}, *clientFor(cfg), "echo over tls");
  ASSERT_FALSE(refused.status.ok());
  const std::string& msg = refused.status.error().message;
  EXPECT_NE(msg.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << msg;
  EXPECT_NE(msg.find("证书"), std::string::npos) << msg;
  EXPECT_NE(msg.find(cfg.pinFile.string()), std::string::npos) << msg;
  EXPECT_FALSE(winrmDialErr(refused.status.error()));
  EXPECT_TRUE(changed->events().empty()) << "no authentication reached the changed server";

  // Removing the stored entry, as the message says, accepts the new certificate.
  fs::remove(cfg.pinFile);
  auto accepted = winrmRun({}, {}, *clientFor(cfg), "echo again");
  ASSERT_TRUE(accepted.status.ok()) << accepted.status.error().message;
  EXPECT_EQ(accepted.output, "again\r\n");
  changed.reset();
  fs::remove_all(dir);
}

TEST(WinrmClient, HttpsCertificateOfATrustedRootIsNotPinnedUnlessTheNameDiffers) {
  std::string tmpl = (fs::temp_directory_path() / "tess-winrm-ca-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl, ca;
  test::WinrmPeerOptions opts;
  ASSERT_TRUE(test::makeCaSignedCert(dir, ca, opts.cert, opts.key));
  auto peer = WinrmPeer::start(opts);
  ASSERT_TRUE(peer);
  // OpenSSL's default roots come from SSL_CERT_FILE when it is set: here, the test CA alone.
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  auto cfg = configFor(*peer);
  cfg.https = true;
  cfg.pinFile = dir / "pins";
  auto trusted = winrmRun({}, {}, *clientFor(cfg), "echo trusted");
  EXPECT_TRUE(trusted.status.ok()) << trusted.status.error().message;
  EXPECT_FALSE(fs::exists(cfg.pinFile)) << "a certificate the roots accept needs no pin";

  // "localhost" is not a name the certificate holds, so it is only trusted on first use.
  cfg.host = "localhost";
  auto byName = winrmRun({}, {}, *clientFor(cfg), "echo by name");
  unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(byName.status.ok()) << byName.status.error().message;
  std::ifstream pins(cfg.pinFile);
  std::string line;
  std::getline(pins, line);
  EXPECT_EQ(line.rfind("localhost:" + std::to_string(peer->port()) + " sha256:", 0), 0u) << line;
  peer.reset();
  fs::remove_all(dir);
}

TEST(WinrmClient, UploadWritesPiecesAndStopsAtAFailingOne) {
  auto peer = WinrmPeer::start();
  ASSERT_TRUE(peer);
  auto client = clientFor(configFor(*peer));
  ASSERT_TRUE(winrmRun({}, {}, *client, windowsMkdirCommand(kWindowsRemoteDir)).status.ok());

  std::string content(10000, 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  size_t before = peer->commands().size();
  Status up = winrmUpload({}, *client, content, windowsRemotePath("big.bin"));
  ASSERT_TRUE(up.ok()) << up.error().message;
  auto cmds = peer->commands();
  ASSERT_EQ(cmds.size() - before, 4u) << "three pieces and the digest check";
  EXPECT_NE(cmds[before].find("'Create')"), std::string::npos);
  EXPECT_NE(cmds[before + 1].find("'Append')"), std::string::npos);
  EXPECT_NE(cmds[before + 2].find("'Append')"), std::string::npos);
  EXPECT_EQ(cmds[before + 3], winrmDigestCommand(windowsRemotePath("big.bin")));
  std::ifstream big(peer->hostPath(windowsRemotePath("big.bin")), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(big)), {}), content);

  // An empty file is one "Create" command and exists, empty, afterwards (even over old content).
  ASSERT_TRUE(winrmUpload({}, *client, "", windowsRemotePath("big.bin")).ok());
  EXPECT_EQ(fs::file_size(peer->hostPath(windowsRemotePath("big.bin"))), 0u);

  // A piece the host cannot write ends the upload with the host's words.
  before = peer->commands().size();
  Status bad = winrmUpload({}, *client, content, "C:\\..\\outside.bin");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("exit=1"), std::string::npos) << bad.error().message;
  EXPECT_NE(bad.error().message.find("climbs out"), std::string::npos) << bad.error().message;
  EXPECT_EQ(peer->commands().size() - before, 1u);

  std::stop_source stop;
  stop.request_stop();
  Status canceled = winrmUpload(stop.get_token(), *client, content, windowsRemotePath("c.bin"));
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error().code, ECANCELED);
}

}  // namespace
}  // namespace tess
