// Finding local terminal programs and building their command lines. Plain file look-ups and
// text, shared by both platforms so that the Windows rules are exercised here as well.
#include "platform/console_tools.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>

namespace tess {
namespace fs = std::filesystem;

namespace {

bool isExecutableFile(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  using fs::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
         perms::none;
}

// The newest Xshell below one program root: root\NetSarang\Xshell *\Xshell.exe, the last match
// in text order.
fs::path xshellBelow(const fs::path& root) {
  std::vector<std::string> matches;
  std::error_code ec;
  for (fs::directory_iterator it(root / "NetSarang", ec), end; !ec && it != end; it.increment(ec)) {
    std::string folder = it->path().filename().string();
    if (folder.rfind("Xshell ", 0) != 0) continue;
    fs::path exe = it->path() / "Xshell.exe";
    if (fs::is_regular_file(exe, ec)) matches.push_back(exe.string());
  }
  if (matches.empty()) return {};
  std::sort(matches.begin(), matches.end());
  return matches.back();
}

struct LinuxTerminal {
  const char* id;
  const char* name;
  const char* runFlag;  // what makes the emulator run the rest of its arguments as a command
};

// The desktop's default terminal comes last, and only when it is none of the named ones.
constexpr LinuxTerminal kLinuxTerminals[] = {
    {"gnome-terminal", "GNOME Terminal", "--"},
    {"konsole", "Konsole", "-e"},
    {"xfce4-terminal", "Xfce Terminal", "-x"},
    {"mate-terminal", "MATE Terminal", "-x"},
    {"xterm", "XTerm", "-e"},
    {"x-terminal-emulator", "默认终端", "-e"},
};

const LinuxTerminal* linuxTerminal(std::string_view id) {
  for (const auto& t : kLinuxTerminals)
    if (id == t.id) return &t;
  return nullptr;
}

}  // namespace

fs::path findOnSearchPath(const std::string& name, const std::string& searchPath, char separator) {
  size_t start = 0;
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(separator, start);
    if (end == std::string::npos) end = searchPath.size();
    std::string dir = searchPath.substr(start, end - start);
    // An empty entry would mean the working folder, which is no place to find programs in.
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      if (isExecutableFile(candidate)) return candidate;
      // Windows Terminal's wt.exe is an app execution alias: a reparse point that file status
      // cannot follow, though starting it works.
      if (separator == ';') {
        std::error_code ec;
        auto link = fs::symlink_status(candidate, ec);
        if (!ec && fs::exists(link) && !fs::is_directory(link)) return candidate;
      }
    }
    start = end + 1;
  }
  return {};
}

std::vector<ConsoleTool> detectWindowsConsoleTools(const ToolSearch& where) {
  std::vector<ConsoleTool> tools;
  std::error_code ec;

  fs::path xshell;
  for (const fs::path& root : where.programRoots) {
    if (root.empty()) continue;
    // The later root (ProgramFiles(x86)) wins when both hold one.
    if (fs::path found = xshellBelow(root); !found.empty()) xshell = found;
  }
  if (xshell.empty()) xshell = findOnSearchPath("Xshell.exe", where.searchPath, ';');
  if (!xshell.empty()) tools.push_back({"xshell", "Xshell", xshell});

  for (const fs::path& root : where.programRoots) {
    if (root.empty()) continue;
    fs::path moba = root / "Mobatek" / "MobaXterm" / "MobaXterm.exe";
    if (fs::is_regular_file(moba, ec)) {
      tools.push_back({"moba", "MobaXterm", moba});
      break;
    }
  }

  if (fs::path wt = findOnSearchPath("wt.exe", where.searchPath, ';'); !wt.empty()) {
    tools.push_back({"wt", "Windows Terminal", wt});
  }
  return tools;
}

std::vector<ConsoleTool> detectLinuxTerminals(const ToolSearch& where) {
  std::vector<ConsoleTool> tools;
  std::vector<fs::path> seen;  // resolved paths of what is listed already
  for (const auto& t : kLinuxTerminals) {
    fs::path found = findOnSearchPath(t.id, where.searchPath, ':');
    if (found.empty()) continue;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(found, ec);
    if (ec) real = found;
    // The default terminal is usually a link to one of the named ones.
    if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
    seen.push_back(real);
    tools.push_back({t.id, t.name, found});
  }
  return tools;
}

Status checkConsoleTarget(const ConsoleTarget& target, const ConsoleLogin& login) {
  auto bad = [](const std::string& text, std::string_view forbidden) {
    if (text.empty() || text[0] == '-') return true;
    for (unsigned char c : text) {
      if (c <= 0x20 || c == 0x7f || forbidden.find(static_cast<char>(c)) != std::string_view::npos)
        return true;
    }
    return false;
  };
  // The user may hold "@" (escaped in URLs); the address must stay one host name or IP address.
  constexpr std::string_view kShell = "'\"`$;&|<>()\\*?!#{}[]~^,=";
  constexpr std::string_view kAddr = "'\"`$;&|<>()\\*?!#{}[]~^,=@/";
  if (bad(target.user, kShell) || bad(target.addr, kAddr)) {
    return Error("主机地址或用户名含有不能用于命令行的字符");
  }
  if (!login.jumpAddr.empty() && (bad(login.jumpUser, kShell) || bad(login.jumpAddr, kAddr))) {
    return Error("跳板机地址或用户名含有不能用于命令行的字符");
  }
  // The key file is a path of our own making; a quote or a control character could still end
  // the one command text that MobaXterm takes.
  for (unsigned char c : login.keyFile) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '`' || c == '$')
      return Error("私钥临时文件路径含有不能用于命令行的字符");
  }
  return Status{};
}

bool consoleToolTakesKeys(const std::string& toolId) { return toolId != "xshell"; }

std::string escapeUserInfo(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::vector<std::string> consoleToolArgs(const std::string& toolId, const ConsoleTarget& target,
                                         const ConsoleLogin& how) {
  std::string port = std::to_string(target.port);
  std::string login = target.user + "@" + target.addr;
  if (toolId == "xshell") {
    return {"-url", "ssh://" + escapeUserInfo(target.user) + "@" + target.addr + ":" + port};
  }
  // The options an operator would type before the port and the login.
  std::vector<std::string> options;
  if (!how.keyFile.empty()) options.insert(options.end(), {"-i", how.keyFile});
  if (how.agent) options.insert(options.end(), {"-o", "IdentityAgent=SSH_AUTH_SOCK"});
  if (!how.jumpAddr.empty()) {
    const bool v6 = how.jumpAddr.find(':') != std::string::npos;
    options.insert(options.end(), {"-J", how.jumpUser + "@" + (v6 ? "[" + how.jumpAddr + "]" : how.jumpAddr) +
                                             ":" + std::to_string(how.jumpPort)});
  }
  // MobaXterm takes the whole command as one text.
  if (toolId == "moba") {
    std::string text = "ssh";
    for (size_t i = 0; i < options.size(); ++i) {
      const bool path = i > 0 && options[i - 1] == "-i";
      text += path ? " \"" + options[i] + "\"" : " " + options[i];
    }
    return {"-newtab", text + " -p " + port + " " + login};
  }
  std::vector<std::string> ssh = {"ssh"};
  ssh.insert(ssh.end(), options.begin(), options.end());
  ssh.insert(ssh.end(), {"-p", port, login});
  if (toolId == "wt") return ssh;
  if (const LinuxTerminal* t = linuxTerminal(toolId)) {
    std::vector<std::string> args = {t->runFlag};
    if (!how.keyFile.empty()) {
      // The terminal's shell removes the key file when ssh ends or the window closes; the
      // values arrive as arguments, so the fixed script text is all the shell parses.
      args.insert(args.end(), {"/bin/sh", "-c",
                               "k=$1; shift; trap '/bin/rm -f -- \"$k\"; exit 129' HUP INT TERM; \"$@\"; s=$?; /bin/rm -f -- \"$k\"; exit $s",
                               "sh",
                               how.keyFile});
    }
    args.insert(args.end(), ssh.begin(), ssh.end());
    return args;
  }
  return {};
}

}  // namespace tess
