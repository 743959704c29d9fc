// The WinRM test service speaks the protocol real clients speak: Debian's python3-winrm, with
// NTLM and message encryption, runs commands on it. Without this the client tests would only
// show that our client agrees with a service written alongside it.
#include "support/winrm_peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace tess {
namespace {

using test::WinrmPeer;
namespace fs = std::filesystem;

// python3-winrm's NTLM needs MD4, which only OpenSSL's legacy provider offers.
constexpr char kOpensslConf[] = R"(openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
legacy = legacy_sect
[default_sect]
activate = 1
[legacy_sect]
activate = 1
)";

constexpr char kClientScript[] = R"(import sys
from winrm.protocol import Protocol
port, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
p = Protocol(endpoint='http://127.0.0.1:%s/wsman' % port, transport='ntlm', username=user,
             password=password, message_encryption='always')
shell = p.open_shell()
for command in ['echo from pywinrm', 'frobnicate']:
    cid = p.run_command(shell, command)
    out, err, code = p.get_command_output(shell, cid)
    p.cleanup_command(shell, cid)
    sys.stdout.write('%r|%r|%d\n' % (out, err, code))
p.close_shell(shell)
)";

std::string runCapture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(WinrmPeer, DebianPywinrmRunsCommandsWithMessageEncryption) {
  auto peer = WinrmPeer::start();
  ASSERT_TRUE(peer);
  std::string tmpl = (fs::temp_directory_path() / "tess-pywinrm-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  std::ofstream(dir / "openssl.cnf") << kOpensslConf;
  std::ofstream(dir / "client.py") << kClientScript;

  std::string cmd = "OPENSSL_CONF='" + (dir / "openssl.cnf").string() + "' /usr/bin/python3 '" +
                    (dir / "client.py").string() + "' " + std::to_string(peer->port()) +
                    " 'TESS\\alice' \"$TESS_PEER_PASSWORD\" 2>&1";
  setenv("TESS_PEER_PASSWORD", WinrmPeer::kPassword, 1);
  std::string out = runCapture(cmd);
  EXPECT_EQ(out,
            "b'from pywinrm\\r\\n'|b''|0\n"
            "b''|b\"'frobnicate' is not recognized as an internal or external command,\\r\\n"
            "operable program or batch file.\\r\\n\"|1\n");
  EXPECT_EQ(peer->commands(), (std::vector<std::string>{"echo from pywinrm", "frobnicate"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tess
