/*
 * Builds and starts the child process of a local run. localCommand picks the program and
 * arguments: PowerShell runs by its full path with the script quoted inside a -Command line, and
 * other languages run through an interpreter from a table. mergeEnv lays the request's variables
 * over the current environment, and execLocal joins these steps, writes the command line to the
 * run's output, then streams the child's output through streamCmd.
 */
#include "exec/local_exec.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/paths.h"
#include "core/text.h"
#include "exec/live_run.h"
#include "exec/split_args.h"
#include "exec/stream_cmd.h"
#include "platform/utf8_paths.h"
#include "store/catalog.h"
#include "store/store.h"

namespace tess {
namespace {

std::string envName(std::string_view entry, bool foldCase) {
  // "=C:=C:\x" style entries keep their leading "=" as part of the name.
  size_t eq = entry.find('=', 1);
  std::string_view name = entry.substr(0, eq);
  // Folding to upper case makes "Path" and "PATH" one name on systems where case does not matter.
  return foldCase ? upperAscii(name) : std::string(name);
}

// A PowerShell single-quoted text holds a quote as two quotes.
std::string doubleQuotes(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace

std::optional<std::string> localInterpreter(const std::string& lang, const std::string& os) {
  if (lang == "bash" && os == "linux") return "bash";
  if (lang == "groovy") return "groovy";
  if (lang == "python") return os == "windows" ? "python" : "python3";
  if (lang == "playwright") return "node";
  return std::nullopt;
}

// Extra entries with an empty value neither replace nor add anything, so base keeps its value.
// With foldCase, base {"PATH=a","Foo=1"} and extra {"path":"b"} give {"Foo=1","path=b"}.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const StrMap& extra,
                                  bool foldCase) {
  std::set<std::string> replaced;
  for (const auto& [k, v] : extra)
    if (!v.empty()) replaced.insert(envName(k, foldCase));
  std::vector<std::string> out;
  for (const auto& e : base)
    if (!replaced.count(envName(e, foldCase))) out.push_back(e);
  for (const auto& [k, v] : extra)
    if (!v.empty()) out.push_back(k + "=" + v);
  return out;
}

Result<ProcessSpec> localCommand(const std::filesystem::path& scriptsDir, const Script& script,
                                 const RunRequest& req, const std::string& systemRoot) {
  // Catalog paths come from records; keep them below the scripts folder.
  std::string rel = cleanRel(script.file);
  if (rel.empty()) return Error("脚本路径无效: " + script.file);
  std::filesystem::path scriptPath = (scriptsDir / pathFromUtf8(rel)).make_preferred();
  std::string lang = effectiveLang(script);

  ProcessSpec spec;
  spec.dir = scriptsDir;
  if (script.os == "windows" && lang == "powershell") {
    // PowerShell parses the argument line itself.
    spec.program = (std::filesystem::path(systemRoot) / "System32" / "WindowsPowerShell" / "v1.0" /
                    "powershell.exe")
                       .string();
    // The script path sits in single quotes with its quotes doubled, and req.args follows unsplit
    // for PowerShell to parse. The console's output encoding is set to UTF-8 first.
    spec.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                 "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; & '" +
                     doubleQuotes(utf8FromPath(scriptPath)) + "' " + req.args};
    return spec;
  }
  auto interp = localInterpreter(lang, script.os);
  if (!interp) return Error("语言 " + lang + " 不支持 " + script.os + " 目标");
  // Only the interpreter path splits the argument line; a split error is returned as the run's
  // error.
  auto args = splitArgs(req.args);
  if (!args.ok()) return args.error();
  spec.program = *interp;
  spec.args.push_back(utf8FromPath(scriptPath));
  spec.args.insert(spec.args.end(), args->begin(), args->end());
  return spec;
}

ExecResult execLocal(const ExecCall& call) {
  std::error_code ec;
  // Made absolute because the child starts in this folder, so a relative script path would resolve
  // from inside it.
  std::filesystem::path scriptsDir = std::filesystem::absolute(call.store.Dir() / "scripts", ec);
  if (ec) return ExecResult::fail(Error(ec.message(), ec.value()));
  const char* root = std::getenv("SystemRoot");
  auto spec = localCommand(scriptsDir, call.script, call.req, root ? root : "");
  if (!spec.ok()) return ExecResult::fail(spec.error());
  spec->env = mergeEnv(currentEnvironment(), call.req.env, envNamesFoldCase());
  call.live.emit("[本机执行] " + call.script.file + " " + call.req.args);
  return streamCmd(call.cancel, call.live, *spec);
}

}  // namespace tess
