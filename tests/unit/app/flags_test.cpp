/*
 * Tests the command-line flag parser and its usage text. Each table case feeds an argument list to
 * parseFlags and checks the outcome. A Run case also checks all four flag values, a Bad case only
 * the error message, and a Help case nothing more. Case's member defaults equal the parser's
 * defaults, so a case lists only the fields it expects to change.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(Flags, ParsesTheCommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    FlagOutcome outcome;
    // These defaults are what a Run case expects when it leaves a field out, so a case where
    // parsing stops early (a stray word, "--" or "-") expects exactly these values.
    std::string addr = "127.0.0.1:50001";
    std::string data = "";
    bool open = true;
    bool noTray = false;
    std::string error = "";
  } cases[] = {
      {{}, FlagOutcome::Run},
      {{"-addr", "0.0.0.0:8080"}, FlagOutcome::Run, "0.0.0.0:8080"},
      {{"--addr=:9000", "--data", "d"}, FlagOutcome::Run, ":9000", "d"},
      {{"-data=x=y"}, FlagOutcome::Run, "127.0.0.1:50001", "x=y"},
      {{"-addr", "-open"}, FlagOutcome::Run, "-open"},  // a text flag takes the next argument as is
      {{"-open=false", "--no-tray"}, FlagOutcome::Run, "127.0.0.1:50001", "", false, true},
      {{"-open=0", "-no-tray=T"}, FlagOutcome::Run, "127.0.0.1:50001", "", false, true},
      {{"-open", "false"}, FlagOutcome::Run},  // a bare boolean is true; "false" ends the flags
      {{"stray", "-bogus"}, FlagOutcome::Run},
      {{"--", "-bogus"}, FlagOutcome::Run},
      {{"-", "-bogus"}, FlagOutcome::Run},
      {{"-h"}, FlagOutcome::Help},
      {{"--help"}, FlagOutcome::Help},
      {{"-bogus"}, FlagOutcome::Bad, "", "", true, false, "flag provided but not defined: -bogus"},
      {{"-data"}, FlagOutcome::Bad, "", "", true, false, "flag needs an argument: -data"},
      {{"-open=maybe"},
       FlagOutcome::Bad,
       "",
       "",
       true,
       false,
       "invalid boolean value \"maybe\" for -open: parse error"},
      {{"---addr"}, FlagOutcome::Bad, "", "", true, false, "bad flag syntax: ---addr"},
      {{"-=x"}, FlagOutcome::Bad, "", "", true, false, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string args;
    // The joined arguments only label a failing expectation; the trailing blank is harmless.
    for (const auto& a : c.args) args += a + " ";
    FlagParse p = parseFlags(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << args;
    if (c.outcome == FlagOutcome::Bad) {
      EXPECT_EQ(p.error, c.error) << args;
      continue;
    }
    // Help cases stop here: their flag values are never compared.
    if (c.outcome != FlagOutcome::Run) continue;
    EXPECT_EQ(p.flags.addr, c.addr) << args;
    EXPECT_EQ(p.flags.data, c.data) << args;
    EXPECT_EQ(p.flags.open, c.open) << args;
    EXPECT_EQ(p.flags.noTray, c.noTray) << args;
  }
}

// The expected text lists the flags in name order and gives a boolean flag no type word. A default
// is shown for addr and open but not for data (empty) or no-tray (false). Each help line sits on
// its own indented line after a tab.
TEST(Flags, UsageListsEachFlagWithHelpAndDefault) {
  EXPECT_EQ(usageText("tessaline"),
            "Usage of tessaline:\n"
            "  -addr string\n    \t监听地址 (default \"127.0.0.1:50001\")\n"
            "  -data string\n    \t数据目录（默认 exe 目录下 data/，与启动位置无关）\n"
            "  -no-tray\n    \t不显示托盘图标（无界面后台运行）\n"
            "  -open\n    \t启动后打开浏览器 (default true)\n");
}

}  // namespace
}  // namespace tess
