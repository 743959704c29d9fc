#include "exec/ssh_commands.h"

#include "net/winrm/commands.h"

namespace tess {
namespace {

bool shellLiteral(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '.': case '_': case '-': case '+': case '/': case ',': case ':': case '@': case '%':
      return true;
    default:
      return false;
  }
}

bool identStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

}  // namespace

std::string remoteDir(std::string_view os) {
  return os == "windows" ? kWindowsRemoteDir : kLinuxRemoteDir;
}

std::string remotePath(std::string_view os, std::string_view catalogPath) {
  if (os == "windows") return windowsRemotePath(catalogPath);
  return std::string(kLinuxRemoteDir) + "/" + remoteBaseName(catalogPath);
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string shellWord(std::string_view text) {
  if (text.empty()) return "''";
  for (char c : text)
    if (!shellLiteral(c)) return shellQuote(text);
  return std::string(text);
}

std::string psQuoteDoubled(std::string_view text) { return psSingleQuoted(text); }

std::string sshMkdirCommand(std::string_view os) {
  if (os == "windows") return windowsMkdirCommand(kWindowsRemoteDir);
  return std::string("mkdir -p ") + kLinuxRemoteDir;
}

std::string sshUploadCommand(std::string_view path, bool windows, std::string_view tmpTag) {
  if (windows) {
    return "powershell -NoProfile -Command \"$input | Set-Content -Encoding UTF8 -LiteralPath '" +
           psQuoteDoubled(path) + "'\"";
  }
  // Concurrent runs of one script on one host upload the same file; "cat > path" would empty
  // it under a run that is executing it. A rename swaps whole files instead. The temporary
  // name has a fixed length, so any name the target takes works, and mv must not move the
  // file into a folder that has the target's name.
  size_t slash = path.rfind('/');
  std::string folder(slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash));
  std::string tmp = shellQuote(folder + "/.upload-" + std::string(tmpTag));
  std::string dest = shellQuote(path);
  return "cat > " + tmp + " && test ! -d " + dest + " && mv -f " + tmp + " " + dest + " || { rm -f " + tmp +
         "; exit 1; }";
}

std::optional<std::string> linuxInterpreter(std::string_view language) {
  if (language == "bash") return "bash";
  if (language == "groovy") return "groovy";
  if (language == "python") return "python3";
  if (language == "playwright") return "node";
  return std::nullopt;
}

Status checkEnvNames(const StrMap& env) {
  for (const auto& [name, value] : env) {
    if (value.empty()) continue;  // left out of the command anyway
    bool ok = !name.empty() && identStart(name[0]);
    for (char c : name) ok = ok && (identStart(c) || (c >= '0' && c <= '9'));
    if (!ok) return Error("环境变量名无效: \"" + name + "\"");
  }
  return Status::Ok();
}

std::string linuxRunCommand(const StrMap& env, std::string_view interpreter,
                            std::string_view baseName, std::string_view args) {
  std::string exports;
  for (const auto& [name, value] : env) {
    if (value.empty()) continue;
    exports += "export " + name + "=" + shellQuote(value) + "; ";
  }
  std::string file = shellWord(baseName);
  return "cd " + std::string(kLinuxRemoteDir) + " && sed -i 's/\\r$//' " + file + " && " + exports +
         std::string(interpreter) + " " + file + " " + std::string(args);
}

}  // namespace tess
