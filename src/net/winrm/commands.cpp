/*
 * Builds the text of commands for Windows hosts: escaping for PowerShell single-quoted literals,
 * remote paths in the working folder, run scripts wrapped as -EncodedCommand, and the upload and
 * SHA-256 check commands. psSingleQuoted is the escaping step that every builder uses to embed a
 * path or value in a literal. windowsRunCommand is windowsRunScript passed through
 * powershellEncoded, and uploadPieces feeds one winrmUploadCommand per piece.
 */
#include "net/winrm/commands.h"

#include "net/winrm/crypto.h"

namespace tess {

std::string psSingleQuoted(std::string_view text) {
  // PowerShell ends a single-quoted string at the typographic quotes U+2018 to U+201B as well
  // as at the ASCII one (UTF-8 E2 80 98 to E2 80 9B); each is written twice to stay literal.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    out += c;
    if (c == '\'') {
      out += '\'';
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // `out` already holds the E2 byte, so this completes the first copy and the next append adds
      // the second. For example, E2 80 98 becomes E2 80 98 E2 80 98, and `i` then skips the two
      // continuation bytes.
      out.append(text.substr(i + 1, 2));
      out.append(text.substr(i, 3));
      i += 2;
    }
  }
  return out;
}

std::string remoteBaseName(std::string_view path) {
  if (path.empty()) return ".";
  // For example, "scripts/run.ps1/" gives "run.ps1", "///" gives "/" and "run.ps1" gives itself.
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  std::string_view trimmed = path.substr(0, end + 1);
  size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

std::string windowsRemotePath(std::string_view catalogPath) {
  // Directories of the catalog path are dropped, so catalog files with the same base name map to
  // one remote path.
  return std::string(kWindowsRemoteDir) + "\\" + remoteBaseName(catalogPath);
}

std::string winrmInner(std::string_view language, std::string_view file, std::string_view args) {
  std::string quoted = "'" + std::string(file) + "' " + std::string(args);
  if (language == "powershell") return "& " + quoted;
  if (language == "python") return "python " + quoted;
  if (language == "groovy") return "groovy " + quoted;
  if (language == "playwright") return "node " + quoted;
  // For an unknown language, windowsRunScript ends after its setup statements and runs nothing.
  return std::string();
}

std::string windowsRunCommand(const std::map<std::string, std::string>& env,
                              std::string_view language, std::string_view file,
                              std::string_view args) {
  return powershellEncoded(windowsRunScript(env, language, file, args));
}

std::string windowsRunScript(const std::map<std::string, std::string>& env,
                             std::string_view language, std::string_view file,
                             std::string_view args) {
  std::string assigns;
  for (const auto& [name, value] : env) {
    // An empty value sets nothing; it does not clear a variable the host already has.
    if (value.empty()) continue;
    assigns += "$env:" + name + "='" + psSingleQuoted(value) + "'; ";
  }
  return "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; " + assigns +
         winrmInner(language, file, args);
}

std::string powershellEncoded(std::string_view script) {
  // The host's cmd.exe (and any shell in front of PowerShell) sees only base64 letters, so no
  // quote or "&" in a value or an argument can end the command or start another one.
  return "powershell -NoProfile -ExecutionPolicy Bypass -EncodedCommand " +
         winrm::base64Encode(winrm::utf16le(script));
}

std::string windowsMkdirCommand(std::string_view folder) {
  return "powershell -NoProfile -Command \"New-Item -ItemType Directory -Force -Path '" +
         psSingleQuoted(folder) + "' | Out-Null\"";
}

bool windowsCommandSafeName(std::string_view name) {
  for (char c : name) {
    // Bytes from 0x80 up pass, so UTF-8 names are accepted.
    if (c == '"' || c == '%' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

std::string winrmDigestCommand(std::string_view path) {
  // BitConverter gives uppercase hex joined by dashes, and the -replace removes the dashes.
  // winrmUpload strips whitespace and lowercases the output before comparing.
  return "powershell -NoProfile -Command \"$s=[IO.File]::OpenRead('" + psSingleQuoted(path) +
         "'); $h=[Security.Cryptography.SHA256]::Create().ComputeHash($s); $s.Close(); "
         "[BitConverter]::ToString($h) -replace '-',''\"";
}

std::vector<std::string> uploadPieces(std::string_view content) {
  std::string b64 = winrm::base64Encode(content);
  std::vector<std::string> pieces;
  // Every piece but the last has exactly 6000 characters, which decode to 4500 bytes. For example,
  // 10000 bytes of content give 13336 base64 characters, split as 6000, 6000 and 1336.
  for (size_t at = 0; at < b64.size(); at += kUploadPieceChars) {
    pieces.push_back(b64.substr(at, kUploadPieceChars));
  }
  // Empty content still yields one command, which creates or empties the file.
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}

std::string winrmUploadCommand(std::string_view piece, std::string_view path, bool first) {
  // The piece is inserted unescaped because base64 text has no quotes. "Create" truncates an
  // existing file, and "Append" writes at the end.
  return "powershell -NoProfile -Command \"$b=[Convert]::FromBase64String('" + std::string(piece) +
         "'); $f=[IO.File]::Open('" + psSingleQuoted(path) + "','" + (first ? "Create" : "Append") +
         "'); $f.Write($b,0,$b.Length); $f.Close()\"";
}

}  // namespace tess
