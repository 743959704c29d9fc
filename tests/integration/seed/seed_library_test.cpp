// Checks the files of the built-in library that no unit test executes: PowerShell scripts
// (no pwsh on the build machine, so their form is checked against the catalog), Python and
// Node sources (compiled by the real interpreters), API-test documents and the runbooks, which
// must stay inside the Markdown subset that the page renders.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/embedded.h"
#include "core/json.h"
#include "support/temp_dir.h"

namespace tess {
// Files of the seed folder embedded in the program, looked up by paths relative to that folder
// such as "catalog.json" or "scripts/…".
extern const EmbeddedTree kSeedFS;
}

namespace fs = std::filesystem;
using tess::Json;

namespace {

// An empty suffix matches every string. seedFiles("docs/", "") relies on this to list a whole
// folder.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Lowers ASCII letters only. Bytes of multibyte UTF-8 text pass through unchanged, so keys compare
// case-insensitively only in their Latin letters.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Keeps the order that paths() yields. The prefix test is a plain string comparison, so "scripts/"
// also takes files from any subfolder below it.
std::vector<std::string> seedFiles(std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> out;
  for (auto p : tess::kSeedFS.paths())
    if (p.substr(0, prefix.size()) == prefix && endsWith(p, suffix)) out.emplace_back(p);
  return out;
}

// An absent file reads as an empty string, so callers find a missing file by its emptiness, as the
// companion and runbook tests do.
std::string seedText(const std::string& path) {
  auto data = tess::kSeedFS.find(path);
  return data ? std::string(*data) : std::string();
}

const Json& catalog() {
  // Parsed once per process. With the last argument false, a malformed text gives a discarded
  // value instead of an exception, which is why the tests assert is_object() before relying on it.
  static const Json cat = Json::parse(seedText("catalog.json"), nullptr, false);
  return cat;
}

// The array under `key`, or an empty one when the key is absent or of another kind.
Json listOf(const Json& obj, const char* key) {
  // A discarded or otherwise non-object input also gives an empty array, so loops over the result
  // simply run zero times.
  if (obj.is_object() && obj.contains(key) && obj.at(key).is_array()) return obj.at(key);
  return Json::array();
}

// Catalog entries keyed by their main file.
std::map<std::string, Json> scriptsByFile() {
  std::map<std::string, Json> out;
  // A later entry naming the same file replaces an earlier one, and entries without "file" all
  // land under the empty key.
  for (const auto& s : listOf(catalog(), "scripts")) out[s.value("file", "")] = s;
  return out;
}

using tess::test::TempDir;

// Writes a file below `dir`. The interpreters get copies there, never the source tree:
// whatever lies in seed/ is embedded into the executable.
fs::path put(const TempDir& dir, const std::string& rel, const std::string& bytes) {
  // rel may carry subfolders such as "general/py_http_batch.py", which then appear below dir.
  fs::path p = dir / rel;
  tess::test::writeText(p, bytes);
  return p;
}

// Runs a command; returns its exit status and leaves its combined output in `out`.
int runCmd(const std::string& cmd, std::string& out) {
  out.clear();
  // Appending 2>&1 folds standard error into the pipe, so an interpreter's error messages end up
  // in out. The command goes through the shell, so callers single-quote paths themselves.
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  // -1 is also returned for a child that did not exit normally, so it never equals an expected
  // exit code of 0 or more.
  if (!f) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// ---- PowerShell param() blocks ----

// Removes "#" line comments and "<# #>" blocks outside quoted strings.
std::string stripPsComments(const std::string& s) {
  std::string out;
  char quote = 0;
  // Walks byte by byte and tracks one open quote character. Inside a quote everything, including #
  // and <#, is copied unchanged until the same quote character closes it.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '<' && i + 1 < s.size() && s[i + 1] == '#') {
      size_t end = s.find("#>", i + 2);
      // An unterminated <# block swallows the rest of the text. Otherwise i lands on the '>' and
      // the loop's ++i steps past it. For "a<#x#>b", '<' is at 1, "#>" is found at 4, i becomes 5,
      // and the next character read is 'b'.
      i = end == std::string::npos ? s.size() : end + 1;
    } else if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      // The comment becomes an empty line. The while loop stops on the '\n', this line writes one
      // newline, and the loop's ++i skips the original, so line-anchored patterns such as ^param
      // still see line starts.
      out += '\n';
    } else {
      out += c;
    }
  }
  return out;
}

// Names declared in the script's top-level param() block, in order; nullopt-like empty
// `found` when there is no block or its parentheses do not balance.
std::vector<std::string> psParamNames(const std::string& source, bool& found) {
  found = false;
  std::string s = stripPsComments(source);
  std::smatch m;
  // The block must open a line, after optional blanks, in any letter case. A line such as
  // "Write-Output 'param(x)'" has param in mid-line and finds no block.
  if (!std::regex_search(s, m, std::regex(R"((^|\n)\s*param\s*\()", std::regex::icase))) return {};
  // Scanning starts just after the opening '(' with depth 1, which stands for that parenthesis.
  size_t i = m.position(0) + m.length(0);
  int depth = 1;
  char quote = 0;
  // There is one segment per top-level comma. Text nested in (), [] or {} never enters a segment,
  // so attributes like [int] and defaults like (Join-Path $env:TEMP 'a,b') add neither segments
  // nor names.
  std::vector<std::string> segments(1);
  for (; i < s.size() && depth > 0; ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
      // At top level each quoted character becomes a blank, so a default like 'a,b' contributes
      // neither a comma nor a $name.
      if (depth == 1) segments.back() += ' ';
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    // The three bracket kinds share one counter without matching pairs, so only the total depth
    // matters.
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
      continue;
    }
    if (c == ')' || c == ']' || c == '}') {
      --depth;
      continue;
    }
    if (depth != 1) continue;
    if (c == ',') segments.emplace_back();
    else segments.back() += c;
  }
  // Running off the end with depth above 0 means the block never closed. found stays false and no
  // names are returned, as with "param([int]$Port = 1" in the test below.
  if (depth != 0) return {};
  found = true;
  std::vector<std::string> names;
  std::regex var(R"(\$([A-Za-z_][A-Za-z0-9_]*))");
  // Only the first $name of each segment counts. A segment without one, such as the empty segment
  // after a trailing comma, adds nothing. For "[int]$Port = 6379" the segment holds "$Port = 6379"
  // and gives "Port".
  for (const auto& seg : segments) {
    std::smatch vm;
    if (std::regex_search(seg, vm, var)) names.push_back(vm[1]);
  }
  return names;
}

TEST(SeedPowerShell, EveryScriptHasBomStrictModeAndTheCatalogParams) {
  auto byFile = scriptsByFile();
  auto files = seedFiles("scripts/", ".ps1");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path);
    std::string src = seedText(path);
    // The three BOM bytes must exist before substr(0, 3) and substr(3) mean anything.
    ASSERT_GE(src.size(), 3u);
    EXPECT_EQ(src.substr(0, 3), "\xEF\xBB\xBF") << "missing UTF-8 BOM";
    EXPECT_NE(src.find("Set-StrictMode -Version Latest"), std::string::npos);
    EXPECT_NE(src.find("$ErrorActionPreference = 'Stop'"), std::string::npos);
    bool found = false;
    // The BOM is cut off first so that it cannot stand before a param at the start of the first
    // line.
    auto names = psParamNames(src.substr(3), found);
    ASSERT_TRUE(found) << "no balanced param() block";
    // Catalog "file" values are relative to scripts/, so that prefix is stripped before the
    // lookup.
    auto it = byFile.find(path.substr(std::string("scripts/").size()));
    ASSERT_NE(it, byFile.end()) << "no catalog entry names this file";
    std::vector<std::string> want;
    for (const auto& p : listOf(it->second, "params")) want.push_back(p.value("name", ""));
    // Names must equal the catalog's params in spelling, letter case and order.
    EXPECT_EQ(names, want);
  }
}

// Windows PowerShell pitfalls that only show when the script runs: "$name中" reads as one
// variable (CJK letters are identifier characters), "$name:" as a drive-qualified variable,
// and assigning an automatic variable ($host, $input, ...) fails or misbehaves.
std::vector<std::string> psPitfalls(const std::string& source) {
  std::vector<std::string> out;
  std::string s = stripPsComments(source);
  // Matches a variable name directly followed by a lead byte from the range the comment above
  // treats as CJK. The identifier part cannot match those bytes, so the match ends at the first of
  // them.
  static const std::regex cjkAfterVar(R"(\$[A-Za-z_][A-Za-z0-9_]*[\xE4-\xE9])");
  static const std::regex colonAfterVar(R"(\$([A-Za-z_][A-Za-z0-9_]*):)");
  // The assignment branch needs '=' followed by something other than '=', and "\bin\b" catches
  // foreach ($host in …). "$Hosts -eq 1" is not flagged, because after "$Host" comes 's', which is
  // neither a blank, '=' nor "in".
  static const std::regex autoVar(
      R"(\$(host|input|args|error|home|pid|profile|this|psitem|sender|event|matches)\s*(=[^=]|\bin\b))",
      std::regex::icase);
  std::smatch m;
  // Only the first CJK hit and the first automatic-variable hit are reported, while every
  // offending colon is. The exact counts in the test below rely on this.
  if (std::regex_search(s, m, cjkAfterVar)) out.push_back("variable runs into CJK text: " + m.str());
  for (auto it = std::sregex_iterator(s.begin(), s.end(), colonAfterVar); it != std::sregex_iterator();
       ++it) {
    // Scope prefixes compare case-insensitively, so $Env:Path is accepted like $env:Path. ${Dir}:x
    // never matches, because a brace follows the $.
    std::string scope = lower((*it)[1]);
    if (scope != "env" && scope != "script" && scope != "global" && scope != "local" &&
        scope != "using" && scope != "private")
      out.push_back("variable followed by a colon: " + it->str());
  }
  if (std::regex_search(s, m, autoVar)) out.push_back("assigns an automatic variable: " + m.str());
  return out;
}

TEST(SeedPowerShell, NoVariableParsingPitfalls) {
  for (const auto& path : seedFiles("scripts/", ".ps1")) {
    SCOPED_TRACE(path);
    for (const auto& p : psPitfalls(seedText(path))) ADD_FAILURE() << p;
  }
  // The allowed sample combines CJK text before a variable, a braced variable before a colon and a
  // scope-qualified variable. Each later sample must give exactly one problem, so a pattern that
  // reports extras fails too.
  EXPECT_EQ(psPitfalls("\"端口 $Port，目录 ${Dir}:x $env:TEMP\"").size(), 0u);
  EXPECT_EQ(psPitfalls("\"$Port端口\"").size(), 1u);
  // Only "$Server:" is flagged. "$Port" after it is not followed by a colon.
  EXPECT_EQ(psPitfalls("\"$Server:$Port\"").size(), 1u);
  EXPECT_EQ(psPitfalls("$home = 'x'").size(), 1u);
  EXPECT_EQ(psPitfalls("foreach ($host in $list) {}").size(), 1u);
  EXPECT_EQ(psPitfalls("if ($Hosts -eq 1) {}").size(), 0u);
}

TEST(SeedPowerShell, ParamBlockParserReadsAttributesDefaultsAndComments) {
  bool found = false;
  // Parentheses inside the leading comment block, a comma inside a string default and nested
  // attribute parentheses must not add names.
  auto names = psParamNames(
      "<# .SYNOPSIS 说明 (x) #>\n[CmdletBinding()]\nparam(\n"
      "  # 端口, 默认 6379\n  [ValidateRange(1, 65535)][int]$Port = 6379,\n"
      "  [string]$Path = (Join-Path $env:TEMP 'a,b'),\n  [switch]$Force\n)\n$x = 1\n",
      found);
  EXPECT_TRUE(found);
  EXPECT_EQ(names, (std::vector<std::string>{"Port", "Path", "Force"}));
  // The block is never closed, so the scan runs out at depth 1.
  psParamNames("param([int]$Port = 1\n", found);
  EXPECT_FALSE(found);
  psParamNames("Write-Output 'param(x)'\n", found);
  EXPECT_FALSE(found);
}

// No PowerShell runs on the build machine; a PowerShell grammar (tree-sitter, installed by
// scripts/setup.sh) still finds unbalanced blocks, broken strings and misplaced tokens.
TEST(SeedPowerShell, ScriptsParseWithAPowerShellGrammar) {
  // The grammar's node modules exist only after setup, so the test is skipped rather than failed
  // without them.
  fs::path tool = fs::path(TESS_SOURCE_DIR) / "tests/tools/ps-grammar";
  if (!fs::exists(tool / "node_modules/web-tree-sitter")) GTEST_SKIP() << "run scripts/setup.sh first";
  TempDir tmp;
  std::string files;
  // All scripts go to a single node run as single-quoted arguments of copies. Exit 0 is the pass
  // condition for the whole library.
  for (const auto& path : seedFiles("scripts/", ".ps1"))
    files += " '" + put(tmp, path, seedText(path)).string() + "'";
  std::string out;
  // Liftoff alone runs the grammar's WebAssembly with the same results; without it Node waits
  // about 20 s at exit for the optimising compiler to finish the grammar.
  std::string parse = "node --liftoff-only '" + (tool / "parse_ps.mjs").string() + "'";
  EXPECT_EQ(runCmd(parse + files, out), 0) << out;

  auto broken = put(tmp, "broken.ps1", "\xEF\xBB\xBFparam([int]$Port = 1)\nif ($Port) {\n  'x'\n");
  EXPECT_EQ(runCmd(parse + " '" + broken.string() + "'", out), 1);
  EXPECT_NE(out.find("broken.ps1:3:6: missing }"), std::string::npos) << out;
}

TEST(SeedCatalog, NoParameterCarriesAPasswordDefault) {
  ASSERT_TRUE(catalog().is_object());
  // Names are matched case-insensitively anywhere, so "DbPassword" or "ApiToken" count.
  // value("default", "") gives "" both when the default is missing and when it is empty, and both
  // pass.
  std::regex secret("pass|pwd|secret|token", std::regex::icase);
  for (const auto& s : listOf(catalog(), "scripts")) {
    for (const auto& p : listOf(s, "params"))
      if (std::regex_search(p.value("name", ""), secret)) {
        EXPECT_EQ(p.value("default", ""), "") << s.value("id", "") << " " << p.value("name", "");
      }
  }
}

// A companion listed in the catalog is only useful when the main file actually uses it, by
// its base name from its own folder (remote runs put every file side by side).
TEST(SeedCatalog, MainFilesUseTheirCompanionsByBaseName) {
  int withCompanions = 0;
  for (const auto& s : listOf(catalog(), "scripts")) {
    std::string file = s.value("file", "");
    auto files = listOf(s, "files");
    // A files list with fewer than two entries holds at most the main file, so there is no
    // companion to check.
    if (files.size() < 2) continue;
    ++withCompanions;
    std::string main = seedText("scripts/" + file);
    for (const auto& f : files) {
      std::string rel = f.get<std::string>();
      if (rel == file) continue;
      SCOPED_TRACE(file + " -> " + rel);
      EXPECT_FALSE(seedText("scripts/" + rel).empty());
      // rfind gives npos when rel has no '/'. npos + 1 wraps to 0, so the whole name is kept.
      std::string base = rel.substr(rel.rfind('/') + 1);
      // The main script must build the path with exactly "Join-Path $PSScriptRoot '<base>'",
      // single quotes included. Any other spelling fails this check.
      EXPECT_NE(main.find("Join-Path $PSScriptRoot '" + base + "'"), std::string::npos);
    }
  }
  // Pins how many catalog scripts ship companions, so adding or removing one means changing this
  // number.
  EXPECT_EQ(withCompanions, 2);
}

// ---- Python and Node sources ----

TEST(SeedSources, PythonAndNodeScriptsCompile) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  auto py = seedFiles("scripts/", ".py");
  auto js = seedFiles("scripts/", ".js");
  // The counts pin the library's Python and Node sources, so a new file needs these numbers
  // changed.
  EXPECT_EQ(py.size(), 3u);
  EXPECT_EQ(js.size(), 1u);
  std::string out;
  for (const auto& path : py) {
    SCOPED_TRACE(path);
    auto src = put(tmp, path, seedText(path));
    // Written into the temporary folder's root, e.g. py_health.py gives py_health.pyc, so nothing
    // lands beside the seed sources.
    auto pyc = tmp.path() / (src.filename().string() + "c");
    // doraise=True turns a syntax error into an exception, so python3 exits non-zero and its
    // traceback ends up in out.
    EXPECT_EQ(runCmd("/usr/bin/python3 -c 'import py_compile,sys; "
                     "py_compile.compile(sys.argv[1], cfile=sys.argv[2], doraise=True)' '" +
                         src.string() + "' '" + pyc.string() + "'",
                     out),
              0)
        << out;
    // --help also runs the module's top-level code and argument handling, which compiling alone
    // does not.
    EXPECT_EQ(runCmd("/usr/bin/python3 '" + src.string() + "' --help", out), 0) << out;
  }
  for (const auto& path : js) {
    SCOPED_TRACE(path);
    auto src = put(tmp, path, seedText(path));
    EXPECT_EQ(runCmd("node --check '" + src.string() + "'", out), 0) << out;
    // Checked on the seed text rather than by running it. The page test below depends on this
    // exact require to swap in its own playwright module.
    EXPECT_NE(seedText(path).find("require('playwright')"), std::string::npos);
  }
}

// Serves /ok (200), /page (an HTML page titled 青梭测试页) and everything else as 404 on a
// loopback port, runs the command given after it with {PORT} replaced, and exits with the
// command's exit code.
const char* kServeHelper = R"PY(
import http.server, subprocess, sys, threading
PAGE = '<html><head><title>青梭测试页</title></head><body><p>页面正文</p></body></html>'.encode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == '/ok':
            code, body, ctype = 200, b'ok', 'text/plain'
        elif self.path == '/page':
            code, body, ctype = 200, PAGE, 'text/html; charset=utf-8'
        else:
            code, body, ctype = 404, b'missing', 'text/plain'
        self.send_response(code)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
threading.Thread(target=srv.serve_forever, daemon=True).start()
port = str(srv.server_address[1])
try:
    rc = subprocess.run([a.replace('{PORT}', port) for a in sys.argv[1:]], timeout=120).returncode
finally:
    srv.shutdown()
sys.exit(rc)
)PY";

TEST(SeedSources, HttpBatchChecksStatusesAgainstALoopbackServer) {
  TempDir tmp;
  auto helper = put(tmp, "serve.py", kServeHelper);
  auto batch = put(tmp, "general/py_http_batch.py", seedText("scripts/general/py_http_batch.py"));
  // Every case runs under the helper, which replaces {PORT} in each argument with the port it
  // bound. Even the env case's "Urls=…{PORT}…" word is one of those arguments, so the batch script
  // never sees the placeholder.
  std::string run = "/usr/bin/python3 '" + helper.string() + "' ";
  std::string py = "/usr/bin/python3 '" + batch.string() + "' ";
  // Each case names the command after the helper, its expected exit code and texts that must all
  // appear in the output. Port 1 on loopback serves as a closed target, and the ftp address must
  // be refused by its scheme.
  struct Case {
    std::string cmd;
    int code;
    std::vector<std::string> output;
  } cases[] = {
      {py + "-Urls http://127.0.0.1:{PORT}/ok", 0, {"[通过]", "状态=200", "失败 0"}},
      {py + "-Urls http://127.0.0.1:{PORT}/ok,http://127.0.0.1:{PORT}/nope",
       1, {"状态=404", "期望 200，实际 404", "[汇总] 共 2 个地址，失败 1"}},
      {py + "-Urls http://127.0.0.1:{PORT}/nope -Expect 404", 0, {"[通过]"}},
      {"env Urls=http://127.0.0.1:{PORT}/ok Expect=200 " + py, 0, {"/ok", "失败 0"}},
      {py + "-Urls http://127.0.0.1:1/closed -Timeout 3", 1, {"连接失败"}},
      {py + "-Urls ftp://127.0.0.1/x", 1, {"不是 http/https 地址"}},
  };
  std::string out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    // The helper exits with the batch script's code, so the expected code is the script's own.
    EXPECT_EQ(runCmd(run + c.cmd, out), c.code) << out;
    for (const auto& want : c.output) EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
}

TEST(SeedSources, HealthCheckAppliesThresholdsFromArgumentsAndEnvironment) {
  TempDir tmp;
  auto health = put(tmp, "general/py_health.py", seedText("scripts/general/py_health.py"));
  std::string py = "/usr/bin/python3 '" + health.string() + "' ";
  std::string out;
  // Any mounted file system holds more than 0.001 % of data, so this must alarm.
  EXPECT_EQ(runCmd(py + "-DiskWarn 0.001", out), 1) << out;
  EXPECT_NE(out.find("[告警]"), std::string::npos) << out;
  // The same threshold through the environment, with no argument, must alarm just the same.
  EXPECT_EQ(runCmd("env DiskWarn=0.001 " + py, out), 1) << out;
  // With both thresholds at 100 the result depends on the machine, so 0 and 1 are both accepted
  // and only the memory and disk report lines are required.
  int code = runCmd(py + "-DiskWarn 100 -MemWarn 100", out);
  EXPECT_TRUE(code == 0 || code == 1) << out;
  EXPECT_NE(out.find("内存："), std::string::npos) << out;
  EXPECT_NE(out.find("磁盘："), std::string::npos) << out;
  // A non-numeric threshold and one above 100 both end with 2, distinct from the alarm's 1.
  EXPECT_EQ(runCmd(py + "-DiskWarn abc", out), 2) << out;
  EXPECT_EQ(runCmd(py + "-MemWarn 150", out), 2) << out;
}

TEST(SeedSources, PlaywrightPageCheckDrivesARealBrowser) {
  fs::path core = fs::path(TESS_SOURCE_DIR) / "tests/browser/node_modules/playwright-core";
  // Needs both a system Chromium and playwright-core from the browser test folder, and is skipped
  // without either.
  if (!fs::exists("/usr/bin/chromium") || !fs::exists(core)) GTEST_SKIP() << "no Chromium or playwright-core";
  TempDir tmp;
  auto helper = put(tmp, "serve.py", kServeHelper);
  auto script = put(tmp, "general/pw_page_check.js", seedText("scripts/general/pw_page_check.js"));
  // The script asks for the full playwright package; hand it playwright-core driving
  // Debian's Chromium under that name.
  put(tmp, "node_modules/playwright/index.js",
            "const core = require('" + core.string() + "');\n"
            "module.exports = { ...core, chromium: { launch: (o = {}) =>\n"
            "  core.chromium.launch({ ...o, executablePath: '/usr/bin/chromium' }) } };\n");
  std::string serve = "/usr/bin/python3 '" + helper.string() + "' ";
  std::string node = "node '" + script.string() + "' ";
  // The helper starts node as its child, so {PORT} in the -Url argument becomes the bound port and
  // the helper exits with node's code.
  std::string run = serve + node;
  struct Case {
    std::string args;
    int code;
    std::vector<std::string> output;
  } cases[] = {
      {"-Url http://127.0.0.1:{PORT}/page -Expect 青梭", 0, {"标题：青梭测试页", "状态码：200", "[通过]"}},
      {"-Url http://127.0.0.1:{PORT}/page -Expect 不存在的文字 -TimeoutSec 20", 1, {"不包含期望文字"}},
      {"-Url http://127.0.0.1:{PORT}/gone", 1, {"HTTP 状态码 404"}},
      {"-Url ftp://127.0.0.1/x", 1, {"不是 http/https 地址"}},
  };
  std::string out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(runCmd(run + c.args, out), c.code) << out;
    for (const auto& want : c.output) EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // The page address may also come from the service variable when no -Url is given.
  EXPECT_EQ(runCmd(serve + "env SERVICE_URL=http://127.0.0.1:{PORT}/page " + node + "-Expect 页面正文", out), 0)
      << out;
}

// ---- API-test documents ----

// Checks one value against the document form; returns the first problem or "".
std::string apiShapeError(const Json& doc) {
  // Keys compare case-insensitively, in ASCII letters only, so "Requests" and "requests" are the
  // same key.
  auto keyIs = [](const std::string& k, std::set<std::string> allowed) {
    return allowed.count(lower(k)) > 0;
  };
  // An object whose values are all strings. An empty object passes.
  auto textMap = [](const Json& v) {
    if (!v.is_object()) return false;
    for (const auto& [k, x] : v.items())
      if (!x.is_string()) return false;
    return true;
  };
  if (!doc.is_object()) return "document is not an object";
  const Json* reqs = nullptr;
  // Every top-level key is checked before requests is examined, so an unknown key is reported even
  // when requests is also missing.
  for (const auto& [k, v] : doc.items()) {
    if (!keyIs(k, {"vars", "requests"})) return "unknown top-level key " + k;
    if (lower(k) == "vars" && !textMap(v)) return "vars must map names to texts";
    if (lower(k) == "requests") reqs = &v;
  }
  // A missing, non-array or empty requests value gives the same message.
  if (!reqs || !reqs->is_array() || reqs->empty()) return "requests must be a non-empty array";
  for (const auto& r : *reqs) {
    if (!r.is_object()) return "request is not an object";
    for (const auto& [k, v] : r.items()) {
      std::string lk = lower(k);
      if (!keyIs(k, {"name", "method", "url", "headers", "body", "expect", "save"}))
        return "unknown request key " + k;
      // url is not required here. A request without it passes the shape check, and the document
      // test below then fails it on the URL prefix.
      if ((lk == "name" || lk == "method" || lk == "url" || lk == "body") && !v.is_string())
        return k + " must be a text";
      if ((lk == "headers" || lk == "save") && !textMap(v)) return k + " must map to texts";
      if (lk == "expect") {
        if (!v.is_object()) return "expect must be an object";
        // Each expect entry is type-checked before the unknown-key test. A misspelt key like
        // "contain" passes the three type checks and is reported as unknown.
        for (const auto& [ek, ev] : v.items()) {
          std::string le = lower(ek);
          if (le == "status" && !ev.is_number_integer()) return "status must be an integer";
          if (le == "contains" && !ev.is_string()) return "contains must be a text";
          if (le == "json" && !ev.is_object()) return "json must be an object";
          if (le != "status" && le != "contains" && le != "json") return "unknown expect key " + ek;
        }
      }
    }
  }
  // The empty string means no problem was found, and callers test .empty().
  return "";
}

TEST(SeedApiDocuments, ShapeAndRequestsAgainstTheLocalApi) {
  auto files = seedFiles("scripts/", ".api.json");
  ASSERT_EQ(files.size(), 2u);
  for (const auto& path : files) {
    SCOPED_TRACE(path);
    Json doc = Json::parse(seedText(path), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "not JSON";
    ASSERT_EQ(apiShapeError(doc), "");
    // Both documents must carry this PORT value, which the URL prefix below also expects.
    ASSERT_TRUE(doc.contains("vars"));
    EXPECT_EQ(doc["vars"].value("PORT", ""), "50001");
    std::set<std::string> saved;
    bool savedFeedsHeader = false;
    for (const auto& r : doc["requests"]) {
      std::string url = r.value("url", "");
      for (const auto& [name, value] : doc["vars"].items()) {
        std::string ph = "{{" + name + "}}";
        for (size_t at; (at = url.find(ph)) != std::string::npos;) url.replace(at, ph.size(), value.get<std::string>());
      }
      // rfind(prefix, 0) == 0 is a starts-with test.
      EXPECT_EQ(url.rfind("http://127.0.0.1:50001/api/", 0), 0u) << url;
      ASSERT_TRUE(r.contains("expect"));
      EXPECT_GT(r["expect"].value("status", 0), 0);
      EXPECT_FALSE(r["expect"].value("contains", "").empty());
      // Only names saved by earlier requests count, because saved is filled after each request's
      // headers are scanned. A request using its own saved value does not count.
      if (r.contains("headers"))
        for (const auto& [k, v] : r["headers"].items())
          for (const auto& var : saved)
            if (v.get<std::string>().find("{{" + var + "}}") != std::string::npos)
              savedFeedsHeader = true;
      if (r.contains("save"))
        for (const auto& [k, v] : r["save"].items()) saved.insert(k);
    }
    // Each document saves exactly one value and must feed it into a header of a later request.
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_TRUE(savedFeedsHeader) << "no saved value reaches a later header";
  }
}

TEST(SeedApiDocuments, ShapeCheckRejectsWrongKinds) {
  // Only the first document is well formed. The others each break one rule: a numeric var, a
  // textual status, a numeric header, an empty request list and an unknown expect key.
  struct Case {
    const char* doc;
    bool ok;
  } cases[] = {
      {R"({"vars":{"PORT":"1"},"requests":[{"url":"u","expect":{"status":200}}]})", true},
      {R"({"vars":{"PORT":1},"requests":[{"url":"u"}]})", false},
      {R"({"requests":[{"url":"u","expect":{"status":"200"}}]})", false},
      {R"({"requests":[{"url":"u","headers":{"A":1}}]})", false},
      {R"({"requests":[]})", false},
      {R"({"requests":[{"url":"u","expect":{"contain":"x"}}]})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apiShapeError(Json::parse(c.doc)).empty(), c.ok) << c.doc;
}

// ---- Runbooks ----

// Problems with Markdown that the page's renderer does not support, one text per problem.
std::vector<std::string> markdownProblems(const std::string& text) {
  std::vector<std::string> lines, problems;
  size_t start = 0;
  // Splits on '\n' and drops a trailing '\r'. A text ending in a newline gives a final empty line,
  // and "" gives one empty line.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Any list marker after leading blanks counts as nested, including '+', which listItem does not
  // treat as an item.
  static const std::regex nested(R"(^\s+([-*+]|\d+\.)\s)");
  static const std::regex heading(R"(^(#+)\s)");
  // An opening, closing or self-closing tag whose name starts with a letter, or a comment opener.
  // "a < b" is not a tag.
  static const std::regex html(R"(</?[A-Za-z][A-Za-z0-9-]*(\s[^>]*)?/?>|<!--)");
  static const std::regex tableRow(R"(^\|.*\|\s*$)");
  // Only pipes, colons, dashes and blanks, with at least one dash, e.g. "|---|:-:|".
  static const std::regex separator(R"(^\|[\s:|-]*-[\s:|-]*\|\s*$)");
  static const std::regex link(R"(\[[^\]]*\]\(([^)]*)\))");
  // Counts pipes minus one, so "| a | b |" has 2 cells. A pipe inside inline code counts as well,
  // which is why "| `x | y` | 2 |" is reported.
  auto cells = [](const std::string& row) {
    int n = 0;
    for (char c : row) n += c == '|';
    return n - 1;
  };
  // Capture 2 holds the number of a numbered item. Bullet items leave it unmatched.
  static const std::regex listItem(R"(^\s*([-*]|(\d+)\.)\s)");
  bool inFence = false;
  bool inList = false;
  int tableCells = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::string where = "line " + std::to_string(i + 1) + ": ";
    // A fence line toggles code mode and ends any table. Nothing inside a fence is checked, so
    // "<b>" or "  - x" in code pass.
    if (l.rfind("```", 0) == 0) {
      inFence = !inFence;
      tableCells = -1;
      continue;
    }
    if (inFence) continue;
    // Each inline code span is blanked to ``, so HTML, images and links inside backticks are
    // ignored, e.g. "inline `<br>` code".
    std::string plain = std::regex_replace(l, std::regex("`[^`]*`"), "``");
    if (std::regex_search(l, tableRow)) {
      if (tableCells < 0) {
        // The first row of a table must be followed by a separator line. Otherwise it is reported
        // and its other checks are skipped. The separator is consumed by ++i so that it is never
        // counted as a row.
        if (i + 1 >= lines.size() || !std::regex_search(lines[i + 1], separator)) {
          problems.push_back(where + "table row without a header separator");
          continue;
        }
        tableCells = cells(l);
        ++i;
      } else if (cells(l) != tableCells) {
        problems.push_back(where + "row has a different number of cells than its header");
      }
    } else {
      // Any non-table line ends the table, so a later table row needs its own separator again.
      tableCells = -1;
    }
    std::smatch m;
    if (std::regex_search(l, m, listItem)) {
      // Every list block the page draws starts counting at 1 again.
      if (!inList && m[2].matched && m[2].str() != "1")
        problems.push_back(where + "numbered list restarts at " + m[2].str());
      inList = true;
    } else {
      inList = false;
    }
    if (std::regex_search(l, nested)) problems.push_back(where + "indented (nested) list item");
    // "##### deep" matches heading but has five hashes.
    if (std::regex_search(l, m, heading) && m[1].length() > 4)
      problems.push_back(where + "heading deeper than four levels");
    // A line starting with # must match heading, so "#nospace" is flagged.
    if (l.rfind("#", 0) == 0 && !std::regex_search(l, heading))
      problems.push_back(where + "hash without a blank after it");
    if (std::regex_search(plain, html)) problems.push_back(where + "raw HTML");
    if (plain.find("![") != std::string::npos) problems.push_back(where + "image");
    // A line of dashes passes the '=' test and is not reported. Only '=' underlines are.
    if (std::regex_search(l, std::regex(R"(^\s*(=+|-+)\s*$)")) && l.find('=') != std::string::npos)
      problems.push_back(where + "setext heading underline");
    for (auto it = std::sregex_iterator(plain.begin(), plain.end(), link);
         it != std::sregex_iterator(); ++it) {
      std::string target = (*it)[1];
      // http and https links and relative targets without a colon pass. The target stops at the
      // first ')', so "[x](javascript:alert(1))" has the target "javascript:alert(1", which holds
      // a colon and is reported.
      bool web = target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0;
      if (!web && target.find(':') != std::string::npos)
        problems.push_back(where + "link with a scheme the page does not open: " + target);
    }
  }
  // A fence still open at the end is reported once, without a line number.
  if (inFence) problems.push_back("unclosed code fence");
  return problems;
}

TEST(SeedRunbooks, CatalogDocsExistAndStayInsideTheRenderedSubset) {
  ASSERT_TRUE(catalog().is_object());
  Json docs = listOf(catalog(), "docs");
  std::set<std::string> want = {"dm-failover", "redis-ha-guide", "windows-redis",
                                "windows-oracle", "winrm-remote", "multi-lang"};
  std::set<std::string> got;
  for (const auto& d : docs) {
    std::string id = d.value("id", ""), file = d.value("file", "");
    got.insert(id);
    SCOPED_TRACE(file);
    // Each runbook file is named after its id, e.g. id "dm-failover" gives "dm-failover.md".
    EXPECT_EQ(file, id + ".md");
    std::string text = seedText("docs/" + file);
    ASSERT_FALSE(text.empty()) << "missing runbook";
    // The text must begin with "# " plus the catalog title, so the catalog title and the first
    // heading stay in step.
    EXPECT_EQ(text.rfind("# " + d.value("title", ""), 0), 0u) << "first line is not the title";
    for (const auto& p : markdownProblems(text)) ADD_FAILURE() << p;
    // Each runbook needs a second-level heading, a table row, a code fence and a list starting at
    // 1. Each is searched after a newline, so none of them counts when it sits on the very first
    // line.
    for (const char* part : {"\n## ", "\n| ", "\n```", "\n1. "})
      EXPECT_NE(text.find(part), std::string::npos) << "runbook lacks " << part;
  }
  EXPECT_EQ(got, want);
  // An empty suffix matches every file, so docs/ must hold exactly the six runbooks and nothing
  // else.
  EXPECT_EQ(seedFiles("docs/", "").size(), 6u);
}

TEST(SeedRunbooks, CheckerFindsEachUnsupportedConstruct) {
  // The first case packs supported constructs, plus unsupported ones inside a fence, and must give
  // no problem. Each other case isolates one construct.
  struct Case {
    const char* md;
    size_t problems;
  } cases[] = {
      {"# T\n\n- a\n- b\n\n| a | b |\n|---|:-:|\n| 1 | 2 |\n\n```\n  - x\n<b>\n```\n", 0},
      {"- a\n  - b\n", 1},
      {"##### deep\n", 1},
      {"#nospace\n", 1},
      {"text <br> here\n", 1},
      {"inline `<br>` code\n", 0},
      {"| a | b |\nnot a separator\n", 1},
      {"| a | b |\n|---|---|\n| 1 | 2 | 3 |\n", 1},
      {"| a | b |\n|---|---|\n| `x | y` | 2 |\n", 1},
      {"```\nnever closed\n", 1},
      {"![img](x.png)\n", 1},
      {"[x](javascript:alert(1))\n", 1},
      {"[x](https://a.b/c) [y](guide.md)\n", 0},
      {"Title\n=====\n", 1},
      {"1. a\n2. b\n\ntext\n\n3. c\n", 1},
      {"1. a\n- b\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(markdownProblems(c.md).size(), c.problems) << c.md;
}

}  // namespace
