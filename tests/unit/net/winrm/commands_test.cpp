#include "net/winrm/commands.h"

#include <gtest/gtest.h>

#include "net/winrm/crypto.h"

namespace tess {
namespace {

TEST(WindowsCommands, BaseNamesAndRemotePaths) {
  struct Case {
    const char* path;
    const char* base;
  };
  for (const auto& c : {Case{"", "."}, Case{"windows/redis/start.ps1", "start.ps1"},
                        Case{"a/b/", "b"}, Case{"///", "/"}, Case{"plain.py", "plain.py"}}) {
    EXPECT_EQ(remoteBaseName(c.path), c.base) << c.path;
  }
  EXPECT_EQ(windowsRemotePath("windows/name.ps1"), "C:\\Windows\\Temp\\tessaline\\name.ps1");
}

TEST(WindowsCommands, InnerStatementPerLanguage) {
  struct Case {
    const char* language;
    const char* want;
  };
  for (const auto& c : {Case{"powershell", "& 'C:\\f.ps1' -Name web"},
                        Case{"python", "python 'C:\\f.ps1' -Name web"},
                        Case{"groovy", "groovy 'C:\\f.ps1' -Name web"},
                        Case{"playwright", "node 'C:\\f.ps1' -Name web"}, Case{"bash", ""}}) {
    EXPECT_EQ(winrmInner(c.language, "C:\\f.ps1", "-Name web"), c.want) << c.language;
  }
}

TEST(WindowsCommands, RunCommandWrapsEnvironmentAndStatement) {
  std::string cmd = windowsRunCommand({{"A", "it's"}, {"EMPTY", ""}, {"B", "x"}}, "powershell",
                                      "C:\\Windows\\Temp\\tessaline\\name.ps1", "-Name web");
  EXPECT_EQ(cmd,
            "powershell -NoProfile -ExecutionPolicy Bypass -Command \"[Console]::OutputEncoding="
            "[System.Text.Encoding]::UTF8; $env:A='it''s'; $env:B='x'; "
            "& 'C:\\Windows\\Temp\\tessaline\\name.ps1' -Name web\"");
  EXPECT_EQ(windowsMkdirCommand(kWindowsRemoteDir),
            "powershell -NoProfile -Command \"New-Item -ItemType Directory -Force -Path "
            "'C:\\Windows\\Temp\\tessaline' | Out-Null\"");
}

TEST(WindowsCommands, UploadPiecesDecodeOnTheirOwn) {
  std::string content(10000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  auto pieces = uploadPieces(content);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 6000u);
  EXPECT_EQ(pieces[1].size(), 6000u);
  EXPECT_EQ(pieces[2].size(), 1336u);
  std::string joined;
  for (const auto& p : pieces) {
    std::string part;
    ASSERT_TRUE(winrm::base64Decode(p, part));
    joined += part;
  }
  EXPECT_EQ(joined, content);

  EXPECT_EQ(uploadPieces(""), std::vector<std::string>{""});
  EXPECT_EQ(winrmUploadCommand("", "C:\\x\\e.txt", true),
            "powershell -NoProfile -Command \"$b=[Convert]::FromBase64String(''); "
            "$f=[IO.File]::Open('C:\\x\\e.txt','Create'); $f.Write($b,0,$b.Length); $f.Close()\"");
  EXPECT_NE(winrmUploadCommand("QQ==", "C:\\x", false).find("'C:\\x','Append'"), std::string::npos);
  // A quote in a path stays inside its PowerShell string.
  EXPECT_NE(winrmUploadCommand("", "C:\\it's", true).find("Open('C:\\it''s','Create')"),
            std::string::npos);
  EXPECT_NE(windowsMkdirCommand("C:\\o'k").find("-Path 'C:\\o''k' |"), std::string::npos);
}

}  // namespace
}  // namespace tess
