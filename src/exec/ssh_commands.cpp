#include "exec/ssh_commands.h"

#include "core/text.h"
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

// A POSIX shell command that exits with kUnsafeFolderStatus unless `folder` (one shell word) is
// a real folder, not a symbolic link, owned by the login account and writable by nobody else.
// The group and other write bits are read from the mode that ls prints ("drwx------").
std::string folderCheck(const std::string& folder) {
  return "{ [ -d " + folder + " ] && [ ! -h " + folder + " ] && [ -O " + folder +
         " ] && case $(LC_ALL=C ls -ld " + folder + ") in d????-??-*) true;; *) false;; esac; } || exit " +
         std::to_string(kUnsafeFolderStatus);
}

}  // namespace

std::string linuxRemoteDir(std::string_view uid) { return std::string(kLinuxRemoteDirPrefix) + std::string(uid); }

std::string parseLinuxRemoteDir(std::string_view text) {
  std::string_view name = trimSpace(text);
  std::string_view prefix = kLinuxRemoteDirPrefix;
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 10 || name.substr(0, prefix.size()) != prefix)
    return "";
  for (char c : name.substr(prefix.size()))
    if (c < '0' || c > '9') return "";
  return std::string(name);
}

std::string windowsRemoteDir() { return kWindowsRemoteDir; }

std::string remotePath(std::string_view folder, std::string_view os, std::string_view catalogPath) {
  if (os == "windows") return windowsRemotePath(catalogPath);
  return std::string(folder) + "/" + remoteBaseName(catalogPath);
}

std::string unsafeFolderMessage(std::string_view folder) {
  return "远端目录 " + std::string(folder) +
         " 不安全：它须是登录账号自己的目录（不是符号链接、他人不可写），已拒绝使用；请在主机上检查或删除它";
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
  // A missing folder is made private; any folder found must pass the check, whoever made it.
  // A failed mkdir runs again without -p only to tell why.
  return std::string("d=") + kLinuxRemoteDirPrefix +
         "$(id -u) && echo \"$d\" && { mkdir -p -m 700 \"$d\" 2>/dev/null || [ -e \"$d\" ] || [ -h \"$d\" ] || "
         "mkdir -m 700 \"$d\"; } && " +
         folderCheck("\"$d\"");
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
  // The check comes right before the write: a folder that another account could write to
  // would let it replace the script between the upload and the run.
  return folderCheck(shellQuote(folder)) + "; umask 077; cat > " + tmp + " && test ! -d " + dest + " && mv -f " + tmp + " " + dest + " || { rm -f " + tmp +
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
  return Status{};
}

std::string linuxEnvFile(const StrMap& env) {
  std::string out;
  for (const auto& [name, value] : env) {
    if (value.empty()) continue;
    out += "export " + name + "=" + shellQuote(value) + "\n";
  }
  return out;
}

std::string linuxRunCommand(std::string_view folder, const StrMap& env, std::string_view interpreter,
                            std::string_view baseName, std::string_view args, std::string_view pidFile,
                            std::string_view envFile) {
  std::string exports;
  for (const auto& [name, value] : env) {
    if (value.empty()) continue;
    exports += "export " + name + "=" + shellQuote(value) + "; ";
  }
  // Values read from a file of the private folder never stand in a command line, which every
  // account of the host can read; the file goes as soon as it has been read.
  if (!envFile.empty()) {
    const std::string f = shellWord("./" + std::string(envFile));
    exports = ". " + f + "; rm -f " + f + "; " + exports;
  }
  std::string file = shellWord(baseName);
  std::string dir = shellWord(folder);
  std::string inner = exports + std::string(interpreter) + " " + file + " " + std::string(args);
  // Without a terminal nothing ends the processes of a command when its connection closes, so
  // the script runs as a job of a bash with job control: a process group of its own, whose id
  // the stop command reads from the file. Job notices go to bash's own standard error, which
  // is silenced; the job writes to the real one (kept on descriptor 3 meanwhile). The login
  // shell ($SHELL) still parses the script's line, arguments included.
  return folderCheck(dir) + "; cd " + dir + " && sed -i 's/\\r$//' " + file +
         " && exec bash -c 'exec 3>&2 2>/dev/null; set -m; \"${SHELL:-/bin/sh}\" -c \"$1\" 2>&3 3>&- & "
         "echo $! > \"$2\"; wait $!; s=$?; rm -f \"$2\"; exit $s' tessaline " +
         shellQuote(inner) + " " + shellWord(pidFile);
}

std::string linuxStopCommand(std::string_view folder, std::string_view pidFile) {
  // SIGTERM first, then SIGKILL after at most 1.5 s for what is left of the group. The file
  // appears a moment after the command starts; a run that failed before that leaves none.
  return "bash -c '" + folderCheck("\"$1\"") +
         "; cd \"$1\" || exit 0; i=0; while [ ! -s \"$2\" ] && [ $i -lt 20 ]; do sleep 0.1; i=$((i+1)); done; "
         "read -r g < \"$2\" || exit 0; case $g in \"\"|*[!0-9]*) exit 0;; esac; "
         "kill -TERM -- \"-$g\" 2>/dev/null || exit 0; i=0; "
         "while kill -0 -- \"-$g\" 2>/dev/null && [ $i -lt 15 ]; do sleep 0.1; i=$((i+1)); done; "
         "kill -KILL -- \"-$g\" 2>/dev/null; exit 0' tessaline " +
         shellWord(folder) + " " + shellWord(pidFile);
}

}  // namespace tess
