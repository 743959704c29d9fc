// Finding terminal programs in fake installation folders, their command lines, and the host
// fields a command line could misread.
#include "platform/console_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A fake program: a file with the execute bits.
fs::path fakeProgram(const fs::path& path) {
  test::writeText(path, "#!/bin/sh\nexit 0\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

std::vector<std::string> ids(const std::vector<ConsoleTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.id + "=" + t.path.string());
  return out;
}

TEST(WindowsToolDetection, ProgramRootsAndSearchPath) {
  TempDir tmp;
  fs::path pf = tmp / "Program Files", x86 = tmp / "Program Files (x86)", bin = tmp / "bin";
  fs::create_directories(bin);

  // Nothing installed.
  EXPECT_TRUE(detectWindowsConsoleTools({{pf, x86}, bin.string(), {}}).empty());

  // Only an Xshell.exe on the search path; an empty entry and a missing folder are skipped.
  fs::path onPath = fakeProgram(bin / "Xshell.exe");
  std::string search = ";" + (tmp / "missing").string() + ";" + bin.string();
  EXPECT_EQ(ids(detectWindowsConsoleTools({{pf, x86}, search, {}})),
            std::vector<std::string>{"xshell=" + onPath.string()});

  // Xshell 7 and 8 in ProgramFiles: the last in text order; a folder not named "Xshell *" and
  // a version folder without the executable count for nothing.
  fakeProgram(pf / "NetSarang" / "Xshell 7" / "Xshell.exe");
  fs::path x8 = fakeProgram(pf / "NetSarang" / "Xshell 8" / "Xshell.exe");
  fakeProgram(pf / "NetSarang" / "Xftp 9" / "Xshell.exe");
  fs::create_directories(pf / "NetSarang" / "Xshell 9");
  EXPECT_EQ(ids(detectWindowsConsoleTools({{pf, x86}, search, {}})),
            std::vector<std::string>{"xshell=" + x8.string()});

  // ProgramFiles(x86) wins over ProgramFiles; MobaXterm from the first root holding it; wt.exe
  // on the search path; the order is xshell, moba, wt.
  fs::path x86x = fakeProgram(x86 / "NetSarang" / "Xshell 6" / "Xshell.exe");
  fs::path moba = fakeProgram(x86 / "Mobatek" / "MobaXterm" / "MobaXterm.exe");
  fs::path wt = fakeProgram(bin / "wt.exe");
  auto tools = detectWindowsConsoleTools({{pf, x86}, search, {}});
  EXPECT_EQ(ids(tools), (std::vector<std::string>{"xshell=" + x86x.string(),
                                                  "moba=" + moba.string(), "wt=" + wt.string()}));
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Xshell", "MobaXterm", "Windows Terminal"}));

  fs::path moba1 = fakeProgram(pf / "Mobatek" / "MobaXterm" / "MobaXterm.exe");
  EXPECT_EQ(detectWindowsConsoleTools({{pf, x86}, search, {}})[1].path, moba1);
  // An empty root (an unset variable) is skipped.
  EXPECT_EQ(detectWindowsConsoleTools({{fs::path(), x86}, "", {}}).size(), 2u);
}

TEST(LinuxTerminalDetection, SearchPathOrderAndDefaultTerminal) {
  TempDir tmp;
  fs::path a = tmp / "a", b = tmp / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  std::string search = a.string() + "::" + b.string();
  EXPECT_TRUE(detectLinuxTerminals({{}, search, {}}).empty());

  // A file without execute bits is no program.
  test::writeText(a / "konsole", "not a program");
  fs::path xterm = fakeProgram(b / "xterm");
  fs::path gnome = fakeProgram(b / "gnome-terminal");
  // The desktop's default terminal that is a link to xterm is not listed twice.
  fs::create_symlink(xterm, a / "x-terminal-emulator");
  EXPECT_EQ(
      ids(detectLinuxTerminals({{}, search, {}})),
      (std::vector<std::string>{"gnome-terminal=" + gnome.string(), "xterm=" + xterm.string()}));

  // A default terminal of its own comes last; the first folder on the path wins.
  fs::remove(a / "x-terminal-emulator");
  fs::path other = fakeProgram(a / "x-terminal-emulator");
  fs::path xtermA = fakeProgram(a / "xterm");
  auto tools = detectLinuxTerminals({{}, search, {}});
  EXPECT_EQ(ids(tools), (std::vector<std::string>{"gnome-terminal=" + gnome.string(),
                                                  "xterm=" + xtermA.string(),
                                                  "x-terminal-emulator=" + other.string()}));
  EXPECT_EQ(tools[0].name, "GNOME Terminal");
}

TEST(ConsoleToolArgs, EveryProgram) {
  struct Case {
    std::string tool;
    ConsoleTarget target;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"xshell", {"root", "10.0.0.5", 22}, {"-url", "ssh://root@10.0.0.5:22"}},
      {"xshell", {"ops@corp", "db.local", 2222}, {"-url", "ssh://ops%40corp@db.local:2222"}},
      {"xshell", {"a:b/c?d~e", "h", 22}, {"-url", "ssh://a%3Ab%2Fc%3Fd~e@h:22"}},
      {"moba", {"root", "10.0.0.5", 2222}, {"-newtab", "ssh -p 2222 root@10.0.0.5"}},
      {"wt", {"root", "10.0.0.5", 2222}, {"ssh", "-p", "2222", "root@10.0.0.5"}},
      {"gnome-terminal", {"u", "h", 22}, {"--", "ssh", "-p", "22", "u@h"}},
      {"konsole", {"u", "h", 22}, {"-e", "ssh", "-p", "22", "u@h"}},
      {"xfce4-terminal", {"u", "h", 22}, {"-x", "ssh", "-p", "22", "u@h"}},
      {"xterm", {"u", "h", 2222}, {"-e", "ssh", "-p", "2222", "u@h"}},
      {"x-terminal-emulator", {"u", "h", 22}, {"-e", "ssh", "-p", "22", "u@h"}},
      {"unknown", {"u", "h", 22}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(consoleToolArgs(c.tool, c.target), c.args) << c.tool << " " << c.target.user;
}

TEST(ConsoleToolArgs, KeyFileAgentAndJumpHostAsAnOperatorTypesThem) {
  const ConsoleTarget target{"ops", "10.0.0.9", 2022};
  ConsoleLogin key;
  key.keyFile = "/home/u/data/console-keys/key-1";
  key.jumpUser = "jump";
  key.jumpAddr = "fe80::1";
  key.jumpPort = 22;
  ConsoleLogin agent;
  agent.agent = true;
  const std::string removeAfter =
      "k=$1; shift; trap '/bin/rm -f -- \"$k\"; exit 129' HUP INT TERM; \"$@\"; s=$?; /bin/rm -f -- \"$k\"; exit $s";
  struct Case {
    std::string tool;
    ConsoleLogin how;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"xterm", key,
       {"-e", "/bin/sh", "-c", removeAfter, "sh", key.keyFile, "ssh", "-i", key.keyFile, "-J", "jump@[fe80::1]:22",
        "-p", "2022", "ops@10.0.0.9"}},
      {"wt", key, {"ssh", "-i", key.keyFile, "-J", "jump@[fe80::1]:22", "-p", "2022", "ops@10.0.0.9"}},
      {"moba", key, {"-newtab", "ssh -i \"" + key.keyFile + "\" -J jump@[fe80::1]:22 -p 2022 ops@10.0.0.9"}},
      {"gnome-terminal", agent, {"--", "ssh", "-o", "IdentityAgent=SSH_AUTH_SOCK", "-p", "2022", "ops@10.0.0.9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(consoleToolArgs(c.tool, target, c.how), c.args) << c.tool;
  EXPECT_FALSE(consoleToolTakesKeys("xshell"));
  EXPECT_TRUE(consoleToolTakesKeys("moba"));

  // A jump host is checked as the target is, and a key path that a command text can't hold.
  for (const ConsoleLogin& bad : [] {
         std::vector<ConsoleLogin> v(3);
         v[0].jumpUser = "-oProxyCommand=x";
         v[0].jumpAddr = "h";
         v[1].jumpUser = "u";
         v[1].jumpAddr = "h;calc";
         v[2].keyFile = "C:\\data\"& calc";
         return v;
       }()) {
    EXPECT_FALSE(checkConsoleTarget(target, bad).ok()) << bad.jumpUser << bad.jumpAddr << bad.keyFile;
  }
  EXPECT_TRUE(checkConsoleTarget(target, key).ok());
}

TEST(ConsoleTarget, RefusesWhatACommandLineWouldMisread) {
  for (ConsoleTarget ok : std::vector<ConsoleTarget>{{"root", "10.0.0.5", 22},
                                                     {"ops@corp", "db-1.example.internal", 22},
                                                     {"deploy_user.2", "fe80::1%eth0", 22},
                                                     {"用户", "主机.local", 22}}) {
    EXPECT_TRUE(checkConsoleTarget(ok).ok()) << ok.user << " " << ok.addr;
  }
  for (ConsoleTarget bad : std::vector<ConsoleTarget>{{"-oProxyCommand=touch /tmp/x", "h", 22},
                                                      {"root", "-oProxyCommand=x", 22},
                                                      {"root; calc", "h", 22},
                                                      {"$(id)", "h", 22},
                                                      {"a`id`", "h", 22},
                                                      {"root", "h && calc", 22},
                                                      {"root", "h\n", 22},
                                                      {"root", "evil/path", 22},
                                                      {"root", "x@y", 22},
                                                      {"", "h", 22},
                                                      {"root", "", 22}}) {
    Status st = checkConsoleTarget(bad);
    EXPECT_FALSE(st.ok()) << bad.user << " " << bad.addr;
    if (!st.ok()) {
      EXPECT_EQ(st.error().message, "主机地址或用户名含有不能用于命令行的字符");
    }
  }
}

}  // namespace
}  // namespace tess
