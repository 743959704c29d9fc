// Building the child of a local run: interpreter table, arguments, working folder, PowerShell
// command text, and the environment merge.
#include <gtest/gtest.h>

#include "exec/local_exec.h"

namespace tess {
namespace {

Script script(const std::string& file, const std::string& os, const std::string& lang = "") {
  Script s;
  s.id = "s";
  s.file = file;
  s.os = os;
  s.lang = lang;
  return s;
}

RunRequest withArgs(const std::string& args) {
  RunRequest r;
  r.args = args;
  return r;
}

// Each result depends on both language and target OS. Python is "python" on windows but "python3"
// on linux, bash has none on windows, and powershell and api have none in this table.
TEST(LocalInterpreter, Table) {
  struct Case {
    const char* lang;
    const char* os;
    const char* interp;  // nullptr: none
  } cases[] = {
      {"bash", "linux", "bash"},        {"bash", "windows", nullptr},
      {"groovy", "linux", "groovy"},    {"groovy", "windows", "groovy"},
      {"python", "windows", "python"},  {"python", "linux", "python3"},
      {"playwright", "linux", "node"},  {"playwright", "windows", "node"},
      {"powershell", "linux", nullptr}, {"api", "linux", nullptr},
  };
  for (const auto& c : cases) {
    // localInterpreter returns an optional, and an empty result means the pair has no interpreter.
    auto got = localInterpreter(c.lang, c.os);
    if (c.interp) {
      EXPECT_EQ(got.value_or("<none>"), c.interp) << c.lang << "/" << c.os;
    } else {
      EXPECT_FALSE(got) << c.lang << "/" << c.os;
    }
  }
}

// The absolute script path comes first, and the argument line is split on blanks with double
// quotes grouping "b c" into one argument. The child runs in the scripts folder.
TEST(LocalCommand, ScriptPathFirstThenSplitArgumentsInTheScriptsFolder) {
  std::filesystem::path dir = "/data/scripts";
  auto py = localCommand(dir, script("tools/x.py", "linux"), withArgs(R"(a "b c" d)"), "");
  ASSERT_TRUE(py.ok()) << py.error().message;
  EXPECT_EQ(py->program, "python3");
  EXPECT_EQ(py->args, (std::vector<std::string>{"/data/scripts/tools/x.py", "a", "b c", "d"}));
  EXPECT_EQ(py->dir, dir);

  // Windows separators in the catalog path, and a language given by the record.
  auto sh = localCommand(dir, script("linux\\y.txt", "linux", "bash"), withArgs(""), "");
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(sh->program, "bash");
  EXPECT_EQ(sh->args, (std::vector<std::string>{"/data/scripts/linux/y.txt"}));

  // A path from a record can't leave the scripts folder.
  auto up = localCommand(dir, script("../../etc/z.sh", "linux"), withArgs(""), "");
  ASSERT_TRUE(up.ok());
  // The ".." parts are discarded rather than followed, so "../../etc/z.sh" resolves to
  // /data/scripts/z.sh.
  EXPECT_EQ(up->args[0], "/data/scripts/z.sh");
}

TEST(LocalCommand, Failures) {
  auto ps = localCommand("/d", script("linux/x.ps1", "linux"), withArgs(""), "");
  ASSERT_FALSE(ps.ok());
  EXPECT_EQ(ps.error().message, "语言 powershell 不支持 linux 目标");
  // An opening quote with no closing one fails, instead of swallowing the rest of the line into
  // one argument.
  auto quote = localCommand("/d", script("linux/x.sh", "linux"), withArgs("\"open"), "");
  ASSERT_FALSE(quote.ok());
  EXPECT_EQ(quote.error().message, "参数引号不闭合");
}

TEST(LocalCommand, WindowsPowerShellGetsTheArgumentLineAndDoubledQuotes) {
  // The fourth argument is the Windows system root. powershell.exe is located under it, and the
  // whole call becomes a single -Command string.
  auto ps = localCommand("/d/scripts", script("win/it's.ps1", "windows"), withArgs("-Name 'web 1'"),
                         "/sysroot");
  ASSERT_TRUE(ps.ok()) << ps.error().message;
  EXPECT_EQ(ps->program, "/sysroot/System32/WindowsPowerShell/v1.0/powershell.exe");
  // The script path is single-quoted with the quote in "it's" doubled, the argument line is
  // appended as given, and output encoding is set to UTF-8 before the script runs.
  EXPECT_EQ(ps->args,
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                      "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; & "
                                      "'/d/scripts/win/it''s.ps1' -Name 'web 1'"}));
}

// Base entries named in the request are dropped and the request's entries appended. KEEP="" is
// skipped, so the inherited KEEP=1 stays, and "v=w" shows that a value may hold '='.
TEST(MergeEnv, RequestValuesReplaceInheritedOnesAndEmptyValuesAreSkipped) {
  std::vector<std::string> base = {"PATH=/bin", "HOME=/root", "KEEP=1", "Path=x"};
  StrMap extra = {{"HOME", "/tmp"}, {"KEEP", ""}, {"NEW", "v=w"}};
  EXPECT_EQ(mergeEnv(base, extra, false),
            (std::vector<std::string>{"PATH=/bin", "KEEP=1", "Path=x", "HOME=/tmp", "NEW=v=w"}));
  // Where names ignore case, one request entry replaces every spelling.
  EXPECT_EQ(mergeEnv(base, {{"path", "/usr/bin"}}, true),
            (std::vector<std::string>{"HOME=/root", "KEEP=1", "path=/usr/bin"}));
  // With case-sensitive names "path" removes neither "PATH" nor "Path" and is simply added.
  EXPECT_EQ(
      mergeEnv(base, {{"path", "/usr/bin"}}, false),
      (std::vector<std::string>{"PATH=/bin", "HOME=/root", "KEEP=1", "Path=x", "path=/usr/bin"}));
}

}  // namespace
}  // namespace tess
