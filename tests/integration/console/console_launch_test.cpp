// The local terminal programs and Remote Desktop over HTTP, with fake programs in a temporary
// folder put on PATH: detection, the command line a program receives, every error answer, and
// the Remote Desktop password that travels on standard input only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/json.h"
#include "store/store.h"
#include "support/api_server.h"
#include "support/temp_dir.h"
#include "support/zip_files.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ApiReply;

std::string readWhenWritten(const fs::path& file) {
  // The fake program writes its record and then renames it into place.
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  return test::readText(file);
}

class ConsoleLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    fs::create_directories(bin());
    setenv("PATH", bin().c_str(), 1);
    addHost("host-linux", "linux", 0, "ops@corp", "s3cret pass");
    addHost("host-win", "windows", 5985, "Administrator", "Rdp-Secret#1");
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

  fs::path bin() const { return tmp / "bin"; }
  fs::path record(const std::string& name) const { return tmp / name; }

  void addHost(const std::string& id, const std::string& os, int port, const std::string& user,
               const std::string& password) {
    Host h;
    h.id = id;
    h.name = id;
    h.addr = "127.0.0.1";
    h.port = port;
    h.user = user;
    h.password = password;
    h.os = os;
    ASSERT_TRUE(srv.store().UpsertHost(h).ok());
  }

  // A fake program that records its arguments (one per line) and its standard input.
  void fakeRecorder(const std::string& name) {
    fs::path argv = record(name + ".argv"), in = record(name + ".stdin");
    test::writeText(bin() / name,
                    "#!/bin/sh\n"
                    "printf '%s\\n' \"$@\" > '" +
                        argv.string() +
                        ".tmp'\n"
                        "/bin/cat > '" +
                        in.string() +
                        ".tmp'\n"
                        "/bin/mv '" +
                        in.string() + ".tmp' '" + in.string() +
                        "'\n"
                        "/bin/mv '" +
                        argv.string() + ".tmp' '" + argv.string() + "'\n");
    fs::permissions(bin() / name, fs::perms::owner_all);
  }

  static void expectError(const ApiReply& r, int status, const std::string& msg) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.json["error"], msg) << r.body;
  }

  test::TempDir tmp;
  test::ApiServer srv{&test::emptySeed()};
  std::string oldPath_;
};

TEST_F(ConsoleLaunch, ToolsAreDetectedOnEveryRequest) {
  ApiReply none = srv.call("GET", "/api/console/tools");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"tools\":null}\n");

  fakeRecorder("xterm");
  fakeRecorder("gnome-terminal");
  ApiReply two = srv.call("GET", "/api/console/tools");
  EXPECT_EQ(two.json, Json::parse(R"({"tools":[{"id":"gnome-terminal","name":"GNOME Terminal"},
                                               {"id":"xterm","name":"XTerm"}]})"));
}

TEST_F(ConsoleLaunch, OpenPassesTheLoginButNeverThePassword) {
  fakeRecorder("xterm");
  ApiReply r = srv.call("POST", "/api/hosts/host-linux/console/open", Json{{"tool", "xterm"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, Json::parse(R"({"ok":true,"tool":"XTerm"})"));
  // Port 0 opens 22; the operator types the password in the terminal.
  EXPECT_EQ(readWhenWritten(record("xterm.argv")), "-e\nssh\n-p\n22\nops@corp@127.0.0.1\n");
  EXPECT_EQ(test::readText(record("xterm.stdin")), "");

  addHost("host-2222", "linux", 2222, "root", "pw");
  fs::remove(record("xterm.argv"));
  ASSERT_EQ(srv.call("POST", "/api/hosts/host-2222/console/open", Json{{"tool", "xterm"}}).status,
            200);
  EXPECT_EQ(readWhenWritten(record("xterm.argv")), "-e\nssh\n-p\n2222\nroot@127.0.0.1\n");
}

TEST_F(ConsoleLaunch, AKeyHostBehindAJumpHostGetsAPrivateKeyFileThatGoesWithTheSession) {
  fakeRecorder("xterm");
  const std::string keyText = "-----BEGIN OPENSSH PRIVATE KEY-----\nlaunch-key-body\n-----END OPENSSH PRIVATE KEY-----";
  Host h;
  h.id = "host-key";
  h.name = "host-key";
  h.addr = "10.1.2.3";
  h.port = 2022;
  h.user = "deploy";
  h.os = "linux";
  h.authMethod = "key";
  h.privateKey = keyText;
  h.passphrase = "launch passphrase";
  h.jumpHostId = "host-linux";
  ASSERT_TRUE(srv.store().UpsertHost(h).ok());

  ApiReply r = srv.call("POST", "/api/hosts/host-key/console/open", Json{{"tool", "xterm"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string argv = readWhenWritten(record("xterm.argv"));
  std::vector<std::string> args;
  for (size_t at = 0, nl; (nl = argv.find('\n', at)) != std::string::npos; at = nl + 1) args.push_back(argv.substr(at, nl - at));
  // -e, then the shell that removes the key once ssh ends, then ssh as an operator types it.
  ASSERT_EQ(args.size(), 14u) << argv;
  EXPECT_EQ(args[0], "-e");
  EXPECT_EQ(args[1], "/bin/sh");
  EXPECT_EQ(args[2], "-c");
  const std::string keyFile = args[5];
  EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.end()),
            (std::vector<std::string>{"ssh", "-i", keyFile, "-J", "ops@corp@127.0.0.1:22", "-p", "2022",
                                      "deploy@10.1.2.3"}))
      << argv;
  EXPECT_EQ(argv.find("launch-key-body"), std::string::npos);
  EXPECT_EQ(argv.find("launch passphrase"), std::string::npos);
  // The key file is the user's alone, in a folder that is the user's alone.
  struct stat st {};
  ASSERT_EQ(stat(keyFile.c_str(), &st), 0) << keyFile;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(keyFile).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(test::readText(keyFile), keyText + "\n");

  // What the terminal runs: a stand-in ssh records its arguments, and the file goes after it.
  test::writeText(bin() / "ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record("ssh.argv").string() + "'\n");
  fs::permissions(bin() / "ssh", fs::perms::owner_all);
  std::string cmd;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string quoted;
    for (char c : args[i]) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " '" + quoted + "'";
  }
  auto [rc, out] = test::runShell(cmd.substr(1));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(test::readText(record("ssh.argv")).find("-i\n" + keyFile + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(keyFile));
}

TEST_F(ConsoleLaunch, OpenErrors) {
  fakeRecorder("xterm");
  // A program that cannot start: execute bits, but no program inside.
  test::writeText(bin() / "konsole",
                  "\x7f"
                  "garbage");
  fs::permissions(bin() / "konsole", fs::perms::owner_all);
  addHost("host-dash", "linux", 22, "-oProxyCommand=touch /tmp/tess-pwned", "pw");

  expectError(srv.call("POST", "/api/hosts/nope/console/open", Json{{"tool", "xterm"}}), 404,
              "主机不存在");
  expectError(srv.call("POST", "/api/hosts/host-win/console/open", Json{{"tool", "xterm"}}), 400,
              "远程控制台仅支持 Linux 主机");
  expectError(srv.call("POST", "/api/hosts/host-linux/console/open", std::string("{not json")), 400,
              "请求格式错误");
  expectError(srv.call("POST", "/api/hosts/host-linux/console/open", std::string("{\"tool\":5}")),
              400, "请求格式错误");
  expectError(srv.call("POST", "/api/hosts/host-linux/console/open", std::string("\xff\xfe")), 400,
              "请求体不是合法 UTF-8（客户端编码问题，请用 UTF-8 发送）");
  expectError(srv.call("POST", "/api/hosts/host-linux/console/open", Json{{"tool", "wt"}}), 400,
              "未检测到该终端工具");
  expectError(srv.call("POST", "/api/hosts/host-linux/console/open", Json::object()), 400,
              "未检测到该终端工具");
  expectError(srv.call("POST", "/api/hosts/host-dash/console/open", Json{{"tool", "xterm"}}), 400,
              "主机地址或用户名含有不能用于命令行的字符");
  EXPECT_FALSE(fs::exists(record("xterm.argv")));

  ApiReply r = srv.call("POST", "/api/hosts/host-linux/console/open", Json{{"tool", "konsole"}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json["error"].get<std::string>().rfind("启动 Konsole 失败: ", 0), 0u) << r.body;
}

TEST_F(ConsoleLaunch, RemoteDesktopHandsThePasswordOverOnStandardInput) {
  ApiReply missing = srv.call("POST", "/api/hosts/host-win/rdp");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json["error"],
            "拉起 xfreerdp 失败: 未找到远程桌面客户端 xfreerdp（FreeRDP），请先安装 freerdp2-x11");

  fakeRecorder("xfreerdp");
  ApiReply r = srv.call("POST", "/api/hosts/host-win/rdp");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["ok"], "1");
  EXPECT_EQ(r.json["target"], "127.0.0.1");
  EXPECT_EQ(r.json["cred"], true);
  EXPECT_GT(r.json["pid"].get<int64_t>(), 0);
  std::string argv = readWhenWritten(record("xfreerdp.argv"));
  EXPECT_EQ(argv, "/v:127.0.0.1\n/cert-tofu\n/u:Administrator\n/from-stdin:force\n");
  EXPECT_EQ(argv.find("Rdp-Secret"), std::string::npos);
  EXPECT_EQ(test::readText(record("xfreerdp.stdin")), "Rdp-Secret#1\n");
  EXPECT_EQ(srv.call("GET", "/api/hosts").body.find("Rdp-Secret"), std::string::npos);

  // Without a password nothing is handed over and the client asks.
  addHost("host-win-nopw", "windows", 0, "Administrator", "");
  fs::remove(record("xfreerdp.argv"));
  ApiReply nopw = srv.call("POST", "/api/hosts/host-win-nopw/rdp");
  ASSERT_EQ(nopw.status, 200) << nopw.body;
  EXPECT_EQ(nopw.json["cred"], false);
  EXPECT_EQ(readWhenWritten(record("xfreerdp.argv")),
            "/v:127.0.0.1\n/cert-tofu\n/u:Administrator\n");

  expectError(srv.call("POST", "/api/hosts/nope/rdp"), 404, "主机不存在");
  expectError(srv.call("POST", "/api/hosts/host-linux/rdp"), 400, "仅 Windows 主机支持远程桌面");
}

}  // namespace
}  // namespace tess
