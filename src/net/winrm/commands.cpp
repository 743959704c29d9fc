#include "net/winrm/commands.h"

#include "net/winrm/crypto.h"

namespace tess {
namespace {

// A path inside a PowerShell single-quoted string: a quote in it is written twice.
std::string psQuoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace

std::string remoteBaseName(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  std::string_view trimmed = path.substr(0, end + 1);
  size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

std::string windowsRemotePath(std::string_view catalogPath) {
  return std::string(kWindowsRemoteDir) + "\\" + remoteBaseName(catalogPath);
}

std::string winrmInner(std::string_view language, std::string_view file, std::string_view args) {
  std::string quoted = "'" + std::string(file) + "' " + std::string(args);
  if (language == "powershell") return "& " + quoted;
  if (language == "python") return "python " + quoted;
  if (language == "groovy") return "groovy " + quoted;
  if (language == "playwright") return "node " + quoted;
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
    if (value.empty()) continue;
    assigns += "$env:" + name + "='" + psQuoted(value) + "'; ";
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
         psQuoted(folder) + "' | Out-Null\"";
}

bool windowsCommandSafeName(std::string_view name) {
  for (char c : name) {
    if (c == '"' || c == '%' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

std::string winrmDigestCommand(std::string_view path) {
  return "powershell -NoProfile -Command \"$s=[IO.File]::OpenRead('" + psQuoted(path) +
         "'); $h=[Security.Cryptography.SHA256]::Create().ComputeHash($s); $s.Close(); "
         "[BitConverter]::ToString($h) -replace '-',''\"";
}

std::vector<std::string> uploadPieces(std::string_view content) {
  std::string b64 = winrm::base64Encode(content);
  std::vector<std::string> pieces;
  for (size_t at = 0; at < b64.size(); at += kUploadPieceChars) {
    pieces.push_back(b64.substr(at, kUploadPieceChars));
  }
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}

std::string winrmUploadCommand(std::string_view piece, std::string_view path, bool first) {
  return "powershell -NoProfile -Command \"$b=[Convert]::FromBase64String('" + std::string(piece) +
         "'); $f=[IO.File]::Open('" + psQuoted(path) + "','" + (first ? "Create" : "Append") +
         "'); $f.Write($b,0,$b.Length); $f.Close()\"";
}

}  // namespace tess
