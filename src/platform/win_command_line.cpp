#include "platform/win_command_line.h"

#include <algorithm>
#include <map>

#include "core/text.h"

namespace tess {
namespace {

// The first word of a command line ends at the next quote with no escape at all.
Result<std::string> quoteProgram(const std::string& program) {
  if (program.find('"') != std::string::npos || program.find('\0') != std::string::npos)
    return Error("程序路径含有非法字符: " + program);
  return "\"" + program + "\"";
}

}  // namespace

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes count as escapes only right before a quote.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  // The closing quote must not be escaped by the argument's own final backslashes.
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

Result<std::string> windowsCommandLine(const std::string& program,
                                       const std::vector<std::string>& args) {
  auto line = quoteProgram(program);
  if (!line.ok()) return line.error();
  std::string out = std::move(*line);
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return Error("参数含有 NUL 字符");
    out += ' ';
    out += quoteWindowsArg(a);
  }
  return out;
}

bool isBatchFile(const std::filesystem::path& program) {
  std::string ext = lowerAscii(program.extension().string());
  return ext == ".bat" || ext == ".cmd";
}

Result<std::string> batchCommandLine(const std::string& cmdExe, const std::string& script,
                                     const std::vector<std::string>& args) {
  auto line = quoteProgram(cmdExe);
  if (!line.ok()) return line.error();
  if (script.find_first_of("%\"\r\n") != std::string::npos ||
      script.find('\0') != std::string::npos)
    return Error("批处理路径含有 cmd.exe 无法安全传递的字符: " + script);
  // /s: cmd.exe drops the outer pair of quotes and keeps the rest as written; /v:OFF keeps
  // "!" literal; /d skips AutoRun commands from the registry.
  std::string inner = "\"" + script + "\"";
  for (const auto& a : args) {
    if (a.find_first_of("%\"\r\n") != std::string::npos || a.find('\0') != std::string::npos)
      return Error("批处理脚本的参数不能含有 \"、%、换行或 NUL: " + a);
    inner += ' ';
    // Inside quotes cmd.exe treats & | < > ^ ( ) and blanks as plain text.
    if (a.empty() || a.find_first_of(" \t&|<>^(),;=!") != std::string::npos)
      inner += "\"" + a + "\"";
    else
      inner += a;
  }
  return *line + " /d /e:ON /v:OFF /s /c \"" + inner + "\"";
}

Result<std::string> windowsEnvironmentBlock(const std::vector<std::string>& entries) {
  // Keyed by the upper-cased name: Windows sorts and matches names that way.
  std::map<std::string, std::string> byName;
  for (const auto& e : entries) {
    if (e.find('\0') != std::string::npos) return Error("环境变量含有 NUL 字符");
    // "=C:=C:\x" entries keep their leading "=" as part of the name.
    size_t eq = e.find('=', 1);
    if (eq == std::string::npos || eq == 0) return Error("环境变量缺少名称: " + e);
    byName[upperAscii(std::string_view(e).substr(0, eq))] = e;
  }
  std::string block;
  for (const auto& [name, entry] : byName) {
    block += entry;
    block += '\0';
  }
  // An empty block still needs its two NULs.
  if (block.empty()) block += '\0';
  block += '\0';
  return block;
}

std::vector<std::string> programExtensions(const std::string& pathext) {
  std::string text = pathext.empty() ? ".COM;.EXE;.BAT;.CMD" : pathext;
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    std::string ext = lowerAscii(text.substr(start, end == std::string::npos ? end : end - start));
    if (!ext.empty()) out.push_back(ext[0] == '.' ? ext : "." + ext);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::filesystem::path searchProgram(
    const std::string& name, const std::string& searchPath, char separator,
    const std::vector<std::string>& extensions,
    const std::function<bool(const std::filesystem::path&)>& isFile) {
  namespace fs = std::filesystem;
  if (name.empty()) return {};
  std::string ext = lowerAscii(fs::path(name).extension().string());
  bool known = std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
  auto firstIn = [&](const fs::path& base) -> fs::path {
    if (known) return isFile(base) ? base : fs::path();
    for (const auto& e : extensions) {
      fs::path candidate = base;
      candidate += e;
      if (isFile(candidate)) return candidate;
    }
    return {};
  };
  if (name.find_first_of("/\\") != std::string::npos) {
    // A relative path would be read against the working folder, which for a run is the
    // scripts folder: only absolute ones are taken.
    if (!fs::path(name).is_absolute()) return {};
    return firstIn(fs::path(name));
  }
  size_t start = 0;
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(separator, start);
    std::string dir = searchPath.substr(start, end == std::string::npos ? end : end - start);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty() && fs::path(dir).is_absolute()) {
      fs::path found = firstIn(fs::path(dir) / name);
      if (!found.empty()) return found;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace tess
