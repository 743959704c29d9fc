/*
 * Tests the builders of Windows commands that a WinRM run sends. They work out the remote file
 * name and path and the per-language launch statement. windowsRunCommand produces an
 * -EncodedCommand line, and other builders produce the directory-creation and chunked-upload
 * commands. decodedScript reverses the encoding so the tests compare plain PowerShell text,
 * checking quoting and escaping without depending on base64 output.
 */
#include "net/winrm/commands.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "net/winrm/crypto.h"

namespace tess {
namespace {

TEST(WindowsCommands, BaseNamesAndRemotePaths) {
  struct Case {
    const char* path;
    const char* base;
  };
  // The base name follows POSIX basename: "" gives ".", a trailing slash is dropped before taking
  // the last segment, and a path of only slashes gives "/".
  for (const auto& c : {Case{"", "."}, Case{"windows/redis/start.ps1", "start.ps1"},
                        Case{"a/b/", "b"}, Case{"///", "/"}, Case{"plain.py", "plain.py"}}) {
    EXPECT_EQ(remoteBaseName(c.path), c.base) << c.path;
  }
  // The remote path is the base name placed under the fixed temporary folder, whatever folders the
  // script had locally.
  EXPECT_EQ(windowsRemotePath("windows/name.ps1"), "C:\\Windows\\Temp\\tessaline\\name.ps1");
}

TEST(WindowsCommands, InnerStatementPerLanguage) {
  struct Case {
    const char* language;
    const char* want;
  };
  // The file path is single-quoted in every statement. A language with no Windows form, such as
  // bash, yields an empty statement.
  for (const auto& c : {Case{"powershell", "& 'C:\\f.ps1' -Name web"},
                        Case{"python", "python 'C:\\f.ps1' -Name web"},
                        Case{"groovy", "groovy 'C:\\f.ps1' -Name web"},
                        Case{"playwright", "node 'C:\\f.ps1' -Name web"}, Case{"bash", ""}}) {
    EXPECT_EQ(winrmInner(c.language, "C:\\f.ps1", "-Name web"), c.want) << c.language;
  }
}

// The PowerShell text an -EncodedCommand line carries, or "" when the line is not one.
std::string decodedScript(const std::string& cmd) {
  // Returns "" if the prefix is wrong or the rest holds a character outside the base64 alphabet.
  // Otherwise it returns the decoded bytes, which are UTF-16LE and are compared with utf16le of
  // the expected text.
  const std::string prefix = "powershell -NoProfile -ExecutionPolicy Bypass -EncodedCommand ";
  if (cmd.rfind(prefix, 0) != 0) return "";
  std::string b64 = cmd.substr(prefix.size()), utf16;
  for (char c : b64) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return "";
  }
  if (!winrm::base64Decode(b64, utf16)) return "";
  return utf16;
}

TEST(WindowsCommands, RunCommandCarriesThePowerShellTextEncoded) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string args, text;
  };
  const std::string utf8 = "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; ";
  const std::string file = "C:\\Windows\\Temp\\tessaline\\name.ps1";
  // Each variable becomes a $env assignment in single quotes, and a variable with an empty value
  // is left out. An apostrophe and each of the other single-quote marks is doubled. Double quotes,
  // "&", "%" and "^" pass through unchanged, since no shell sees them once the whole script is
  // base64-encoded.
  for (const Case& c : {
           Case{{{"A", "it's"}, {"EMPTY", ""}, {"B", "x"}}, "-Name web",
                utf8 + "$env:A='it''s'; $env:B='x'; & '" + file + "' -Name web"},
           // Values that would end a double-quoted command line and start another command stay
           // literal text inside their single quotes; the argument line keeps its own quotes.
           Case{{{"Q", "a’b‘c‚d‛e"}}, "", utf8 + "$env:Q='a’’b‘‘c‚‚d‛‛e'; & '" + file + "' "},
           Case{{{"A", "x\" & whoami & rem "}, {"P", "%PATH% ^& '中'"}},
                "-Name \"web 1\" -Note 'say \"hi\" & bye'",
                utf8 + "$env:A='x\" & whoami & rem '; $env:P='%PATH% ^& ''中'''; & '" + file +
                    "' -Name \"web 1\" -Note 'say \"hi\" & bye'"}}) {
    std::string cmd = windowsRunCommand(c.env, "powershell", file, c.args);
    EXPECT_EQ(decodedScript(cmd), winrm::utf16le(c.text)) << cmd;
  }
  EXPECT_EQ(windowsMkdirCommand(kWindowsRemoteDir),
            "powershell -NoProfile -Command \"New-Item -ItemType Directory -Force -Path "
            "'C:\\Windows\\Temp\\tessaline' | Out-Null\"");
}

TEST(WindowsCommands, UploadPiecesDecodeOnTheirOwn) {
  // Traced: 10000 bytes are cut into pieces of 6000 base64 characters, which is 4500 bytes each.
  // That leaves 1000 bytes, and ceil(1000/3)*4 gives 1336 characters for the last piece. Each
  // piece decodes on its own because 4500 is a multiple of 3.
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

  // Empty content still yields one empty piece, so the upload still sends a Create command and an
  // empty file exists on the remote side.
  EXPECT_EQ(uploadPieces(""), std::vector<std::string>{""});
  // The third argument chooses the file mode: true opens with 'Create' (the first piece) and false
  // with 'Append'.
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
