// The command texts sent over SSH, and the Windows run command shared with WinRM, as text.
#include "exec/ssh_commands.h"

#include <gtest/gtest.h>

#include "net/winrm/commands.h"
#include "net/winrm/crypto.h"

namespace tess {
namespace {

TEST(SshCommands, LinuxRunOfTheSysInfoExample) {
  EXPECT_EQ(linuxRunCommand({{"A", "it's"}}, "bash", "sys_info.sh", "-v"),
            "cd /tmp/tessaline && sed -i 's/\\r$//' sys_info.sh && export A='it'\\''s'; bash sys_info.sh -v");
  // Empty values are left out; the argument line goes to the remote shell unchanged.
  EXPECT_EQ(linuxRunCommand({{"B", "x y"}, {"E", ""}}, "python3", "a.py", "--n '1 2' $HOME"),
            "cd /tmp/tessaline && sed -i 's/\\r$//' a.py && export B='x y'; python3 a.py --n '1 2' $HOME");
  // A file name the shell would split or expand is quoted; plain names keep their bare form.
  EXPECT_EQ(linuxRunCommand({}, "bash", "my x;$(id).sh", ""),
            "cd /tmp/tessaline && sed -i 's/\\r$//' 'my x;$(id).sh' && bash 'my x;$(id).sh' ");
}

TEST(SshCommands, InterpretersRemotePathsAndFolders) {
  struct Case {
    const char* lang;
    const char* linux;
    const char* windowsInner;
  };
  for (const auto& c : {Case{"bash", "bash", ""}, Case{"python", "python3", "python 'F' -x"},
                        Case{"groovy", "groovy", "groovy 'F' -x"}, Case{"playwright", "node", "node 'F' -x"},
                        Case{"powershell", "", "& 'F' -x"}, Case{"api", "", ""}}) {
    EXPECT_EQ(linuxInterpreter(c.lang).value_or(""), c.linux) << c.lang;
    EXPECT_EQ(winrmInner(c.lang, "F", "-x"), c.windowsInner) << c.lang;
  }
  EXPECT_EQ(remoteDir("linux"), "/tmp/tessaline");
  EXPECT_EQ(remoteDir(""), "/tmp/tessaline");
  EXPECT_EQ(remoteDir("windows"), "C:\\Windows\\Temp\\tessaline");
  EXPECT_EQ(remotePath("linux", "linux/sys_info.sh"), "/tmp/tessaline/sys_info.sh");
  EXPECT_EQ(remotePath("linux", "a/b/"), "/tmp/tessaline/b");
  EXPECT_EQ(remotePath("windows", "windows/name.ps1"), "C:\\Windows\\Temp\\tessaline\\name.ps1");
  EXPECT_EQ(sshMkdirCommand("linux"), "mkdir -p /tmp/tessaline");
  EXPECT_EQ(sshMkdirCommand("windows"),
            "powershell -NoProfile -Command \"New-Item -ItemType Directory -Force -Path "
            "'C:\\Windows\\Temp\\tessaline' | Out-Null\"");
}

TEST(SshCommands, UploadCommandsQuoteThePathAndReplaceWholeFiles) {
  EXPECT_EQ(sshUploadCommand("/tmp/tessaline/sys_info.sh", false, "t1"),
            "cat > '/tmp/tessaline/.upload-t1' && test ! -d '/tmp/tessaline/sys_info.sh' && "
            "mv -f '/tmp/tessaline/.upload-t1' '/tmp/tessaline/sys_info.sh' || "
            "{ rm -f '/tmp/tessaline/.upload-t1'; exit 1; }");
  EXPECT_EQ(sshUploadCommand("/tmp/it's", false, "t"),
            "cat > '/tmp/.upload-t' && test ! -d '/tmp/it'\\''s' && mv -f '/tmp/.upload-t' '/tmp/it'\\''s' || "
            "{ rm -f '/tmp/.upload-t'; exit 1; }");
  EXPECT_EQ(sshUploadCommand("C:\\Windows\\Temp\\tessaline\\name.ps1", true, "t"),
            "powershell -NoProfile -Command \"$input | Set-Content -Encoding UTF8 -LiteralPath "
            "'C:\\Windows\\Temp\\tessaline\\name.ps1'\"");
  EXPECT_EQ(sshUploadCommand("C:\\t\\it's.ps1", true, "t"),
            "powershell -NoProfile -Command \"$input | Set-Content -Encoding UTF8 -LiteralPath 'C:\\t\\it''s.ps1'\"");
}

TEST(SshCommands, WindowsRunOverSshUsesTheSharedWrapper) {
  // What execSSH sends for a Windows host: the shared command with the path's quotes doubled.
  // The command line is the encoded form of that text, so no shell on the host parses it.
  std::string path = psQuoteDoubled(windowsRemotePath("windows/name.ps1"));
  EXPECT_EQ(windowsRunScript({{"A", "it's"}, {"EMPTY", ""}}, "powershell", path, "-Name web"),
            "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; $env:A='it''s'; "
            "& 'C:\\Windows\\Temp\\tessaline\\name.ps1' -Name web");
  EXPECT_EQ(windowsRunScript({}, "python", psQuoteDoubled(windowsRemotePath("w/o'k.py")), ""),
            "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; python "
            "'C:\\Windows\\Temp\\tessaline\\o''k.py' ");
  EXPECT_EQ(windowsRunCommand({}, "python", "C:\\x.py", "-n \"a b\""),
            "powershell -NoProfile -ExecutionPolicy Bypass -EncodedCommand " +
                winrm::base64Encode(winrm::utf16le("[Console]::OutputEncoding=[System.Text."
                                                   "Encoding]::UTF8; python 'C:\\x.py' -n \"a b\"")));
}

TEST(SshCommands, ShellWordsAndEnvironmentNames) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const auto& c : {Case{"plain-1.0_x.sh", "plain-1.0_x.sh"}, Case{"", "''"}, Case{"a b", "'a b'"},
                        Case{"it's", "'it'\\''s'"}, Case{"$HOME", "'$HOME'"}, Case{"巡检.sh", "'巡检.sh'"},
                        Case{"a\nb", "'a\nb'"}}) {
    EXPECT_EQ(shellWord(c.in), c.want) << c.in;
  }
  EXPECT_TRUE(checkEnvNames({{"A", "1"}, {"_x9", "2"}, {"SERVICE_URL", "u"}, {"not used;", ""}}).ok());
  for (const char* bad : {"", "9A", "A-B", "A B", "A;id", "A='x'", "$A"}) {
    Status st = checkEnvNames({{"OK", "1"}, {bad, "v"}});
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().message, std::string("环境变量名无效: \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace tess
