// Windows command lines, batch-file lines, environment blocks and program search, checked
// on any system against a reference of the rules CommandLineToArgvW reads a line by.
#include "platform/win_command_line.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

// Splits a command line as CommandLineToArgvW (and the C runtime since 2008) does: the first
// word is the program, in quotes or up to the first blank, without escapes; after it, 2n
// backslashes before a quote give n and the quote opens or closes a quoted part, 2n+1 give n
// and a literal quote, backslashes elsewhere are literal, and "" inside quotes is one quote.
std::vector<std::string> referenceSplit(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string prog;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') prog += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') prog += line[i++];
  }
  out.push_back(prog);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

std::vector<std::string> roundTrip(const std::string& program,
                                   const std::vector<std::string>& args) {
  auto line = windowsCommandLine(program, args);
  EXPECT_TRUE(line.ok()) << line.error().message;
  return line.ok() ? referenceSplit(*line) : std::vector<std::string>{};
}

TEST(WindowsCommandLine, HardCasesComeBackUnchanged) {
  const std::vector<std::string> cases = {
      "plain",
      "",
      "two words",
      "tab\there",
      "new\nline",
      "\"",
      "\"\"",
      "a\"b",
      "\\",
      "\\\\",
      "trailing\\",
      "trailing space\\",
      "C:\\Program Files\\",
      "\\\"",
      "a\\\\\"b",
      "\\\\server\\share\\x y",
      "it's",
      " ",
      "  lead and trail  ",
      "中文 参数",
      "--name=\"quoted value\"",
      "&|<>^%!",
  };
  for (const auto& c : cases) {
    auto split = roundTrip("C:\\Program Files\\Tool\\tool.exe", {"first", c, "last"});
    ASSERT_EQ(split.size(), 4u) << "[" << c << "]";
    EXPECT_EQ(split[0], "C:\\Program Files\\Tool\\tool.exe");
    EXPECT_EQ(split[1], "first");
    EXPECT_EQ(split[2], c) << "line: " << *windowsCommandLine("p", {c});
    EXPECT_EQ(split[3], "last");
  }
  // Arguments that need no quotes are written as they are.
  EXPECT_EQ(*windowsCommandLine("C:\\x.exe", {"-NoProfile", "a\\b", ""}),
            "\"C:\\x.exe\" -NoProfile a\\b \"\"");
  EXPECT_EQ(quoteWindowsArg("a b\\"), "\"a b\\\\\"");
  EXPECT_EQ(quoteWindowsArg("say \"hi\""), "\"say \\\"hi\\\"\"");
}

TEST(WindowsCommandLine, RandomArgumentListsRoundTrip) {
  // Bounded and seeded: the same lists on every run.
  std::mt19937 rng(20261216);
  const std::vector<std::string> pieces = {"a",    " ",  "\t", "\"", "\\",
                                           "\\\\", "\n", "中", "'",  "x y"};
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> args(rng() % 5);
    for (auto& a : args) {
      size_t len = rng() % 7;
      for (size_t k = 0; k < len; ++k) a += pieces[rng() % pieces.size()];
    }
    auto split = roundTrip("prog", args);
    ASSERT_EQ(split.size(), args.size() + 1);
    for (size_t k = 0; k < args.size(); ++k) ASSERT_EQ(split[k + 1], args[k]) << "round " << round;
  }
}

TEST(WindowsCommandLine, RefusesWhatALineCannotCarry) {
  EXPECT_FALSE(windowsCommandLine("C:\\a\"b.exe", {}).ok());
  EXPECT_FALSE(windowsCommandLine("C:\\x.exe", {std::string("a\0b", 3)}).ok());
}

TEST(BatchCommandLine, QuotesSpecialsAndRefusesWhatCmdWouldExpand) {
  auto line = batchCommandLine("C:\\Windows\\System32\\cmd.exe", "C:\\tools\\groovy.bat",
                               {"script.groovy", "a b", "x&calc", "", "p^q"});
  ASSERT_TRUE(line.ok()) << line.error().message;
  EXPECT_EQ(*line,
            "\"C:\\Windows\\System32\\cmd.exe\" /d /e:ON /v:OFF /s /c "
            "\"\"C:\\tools\\groovy.bat\" script.groovy \"a b\" \"x&calc\" \"\" \"p^q\"\"");
  for (const std::string& bad : std::vector<std::string>{"100%", "%PATH%", "say \"hi\"", "a\nb",
                                                         "a\rb", std::string("a\0b", 3)}) {
    auto refused = batchCommandLine("cmd.exe", "C:\\x.bat", {"ok", bad});
    EXPECT_FALSE(refused.ok()) << "[" << bad << "]";
  }
  EXPECT_FALSE(batchCommandLine("cmd.exe", "C:\\50%\\x.bat", {}).ok());
  for (const char* name : {"x.bat", "X.CMD", "C:\\a b\\y.Bat"})
    EXPECT_TRUE(isBatchFile(name)) << name;
  for (const char* name : {"x.exe", "x.bat.exe", "bat", "x.cmdx"})
    EXPECT_FALSE(isBatchFile(name)) << name;
}

// Splits a block back into its entries.
std::vector<std::string> entriesOf(const std::string& block) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < block.size() && block[start] != '\0') {
    size_t end = block.find('\0', start);
    out.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(WindowsEnvironmentBlock, SortedWithoutCaseAndLastOfANameWins) {
  auto block = windowsEnvironmentBlock({"Path=C:\\Windows", "zeta=1", "ALPHA=a", "TEMP=C:\\t",
                                        "PATH=C:\\tools;C:\\Windows", "beta=x=y"});
  ASSERT_TRUE(block.ok()) << block.error().message;
  EXPECT_EQ(entriesOf(*block),
            (std::vector<std::string>{"ALPHA=a", "beta=x=y", "PATH=C:\\tools;C:\\Windows",
                                      "TEMP=C:\\t", "zeta=1"}));
  // Ends with the entry's NUL and the block's own.
  EXPECT_EQ(block->substr(block->size() - 2), std::string("\0\0", 2));
  EXPECT_EQ(*windowsEnvironmentBlock({}), std::string("\0\0", 2));
  EXPECT_FALSE(windowsEnvironmentBlock({"=novalue"}).ok());
  EXPECT_FALSE(windowsEnvironmentBlock({"NONAME"}).ok());
  EXPECT_FALSE(windowsEnvironmentBlock({std::string("A=b\0c", 5)}).ok());
}

TEST(ProgramSearch, ExtensionsAbsoluteEntriesAndOrder) {
  EXPECT_EQ(programExtensions(""), (std::vector<std::string>{".com", ".exe", ".bat", ".cmd"}));
  EXPECT_EQ(programExtensions(".EXE;;.Py;cmd"), (std::vector<std::string>{".exe", ".py", ".cmd"}));

  test::TempDir tmp;
  for (const char* f : {"first/tool.cmd", "second/tool.exe", "second/python.exe", "third/node.exe",
                        "quoted dir/groovy.bat", "rel/evil.exe"})
    test::writeText(tmp / f, "x");
  auto isFile = [](const fs::path& p) { return fs::is_regular_file(p); };
  const auto exts = programExtensions("");
  const std::string path = "rel;;" + (tmp / "first").string() + ";" + (tmp / "second").string() +
                           ";\"" + (tmp / "quoted dir").string() + "\";" + (tmp / "third").string();
  struct Case {
    std::string name;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {"python", tmp / "second/python.exe"},
      {"python.exe", tmp / "second/python.exe"},
      {"node", tmp / "third/node.exe"},
      // .com, .exe, .bat, .cmd are tried per folder, so an earlier folder's .cmd wins.
      {"tool", tmp / "first/tool.cmd"},
      {"groovy", tmp / "quoted dir/groovy.bat"},
      // A relative entry would resolve against the current folder.
      {"evil", fs::path()},
      {"missing", fs::path()},
      {"", fs::path()},
  };
  // From inside the test folder, so that the relative entry "rel" would find rel/evil.exe.
  fs::path was = fs::current_path();
  fs::current_path(tmp.path());
  for (const auto& c : cases)
    EXPECT_EQ(searchProgram(c.name, path, ';', exts, isFile), c.want) << c.name;
  // A relative path with a folder in it would also resolve against the working folder.
  EXPECT_EQ(searchProgram("rel/evil.exe", path, ';', exts, isFile), fs::path());
  EXPECT_EQ(searchProgram("second/python", path, ';', exts, isFile), fs::path());
  fs::current_path(was);
  // A name with a folder in it is taken as it stands, not searched for.
  EXPECT_EQ(searchProgram((tmp / "third/node").string(), "", ';', exts, isFile),
            tmp / "third/node.exe");
  EXPECT_EQ(searchProgram((tmp / "first/tool.cmd").string(), path, ';', exts, isFile),
            tmp / "first/tool.cmd");
}

}  // namespace
}  // namespace tess
