// The command texts sent over SSH, and the Windows run command shared with WinRM: the Linux ones
// run through the local /bin/sh in private temporary folders, the others compared as text.
#include "exec/ssh_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "net/winrm/commands.h"
#include "net/winrm/crypto.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

// Runs `command` with /bin/sh as the login shell would, standard input empty; returns what it
// printed (both streams) and its exit status.
struct ShellResult {
  // Standard output and standard error together, since the command line below sends 2>&1 into the
  // same file.
  std::string out;
  // Stays -1 when the shell did not end by exiting, for example when a signal killed it.
  int status = -1;
};
// Writes the command text to a file and has /bin/sh read that file, so the text reaches the shell
// as it is, with no extra layer of quoting from a -c argument.
ShellResult sh(const std::string& command) {
  test::TempDir scratch;
  std::string cmdFile = (scratch / "cmd").string(), outFile = (scratch / "out").string();
  test::writeText(cmdFile, command);
  // The SHELL=/bin/sh prefix sets the variable for this one process only; reading from /dev/null
  // makes a script that reads input (the `cat` below) see end of input at once instead of waiting
  // on the test's own input.
  std::string line = "SHELL=/bin/sh /bin/sh " + cmdFile + " </dev/null >" + outFile + " 2>&1";
  // std::system returns a wait status, decoded below with WIFEXITED and WEXITSTATUS.
  int rc = std::system(line.c_str());
  // The output file is read while building the return value, before `scratch` is destroyed at the
  // end of the function.
  return {test::readText(outFile), WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
}

TEST(SshCommands, LinuxRunOfTheSysInfoExample) {
  test::TempDir dir;
  // Mode 0700 makes the folder pass the run command's folder check; as the folder test below
  // shows, a group-writable folder ends in kUnsafeFolderStatus.
  chmod(dir.path().c_str(), 0700);
  // The script has CRLF line ends; the expected output contains no '\r' and the file is checked
  // below for none, so the run command strips them. The "own group" line compares the script's
  // process group with the number stored in the pid file, and `cat` shows that its input is empty.
  test::writeText(dir / "sys_info.sh",
                  "echo \"args:$#:$1:$2\"\r\necho \"A=$A\"\r\n"
                  "echo \"own group: $(test \"$(ps -o pgid= -p $$ | tr -d ' ')\" = \"$(cat .run-t.pid)\" && echo yes)\"\r\n"
                  "cat\r\nexit 7\r\n");
  // The login shell parses the argument line; empty values are left out.
  ShellResult r = sh(linuxRunCommand(dir.path().string(), {{"A", "it's"}, {"E", ""}}, "bash", "sys_info.sh",
                                     "-v 'two words'", ".run-t.pid"));
  // The script's own exit status, 7, passes through the run command.
  EXPECT_EQ(r.status, 7) << r.out;
  // The argument line "-v 'two words'" gives $#=2 with the quotes removed, and A keeps its
  // apostrophe. "own group: yes" shows the pid file holds the id of the group the script leads.
  EXPECT_EQ(r.out, "args:2:-v:two words\nA=it's\nown group: yes\n");
  EXPECT_EQ(test::readText(dir / "sys_info.sh").find('\r'), std::string::npos);
  // The pid file is removed once the run ends.
  EXPECT_FALSE(std::filesystem::exists(dir / ".run-t.pid"));

  // A file name the shell would split or expand is quoted.
  test::writeText(dir / "my x;$(id).sh", "echo fine\n");
  // The name with a space, a semicolon and $(id) reaches bash as one literal file name: it prints
  // "fine" and exits 0.
  r = sh(linuxRunCommand(dir.path().string(), {}, "bash", "my x;$(id).sh", "", ".run-t.pid"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "fine\n");
}

TEST(SshCommands, TheStopCommandEndsTheWholeGroupOfARun) {
  test::TempDir dir;
  chmod(dir.path().c_str(), 0700);
  // A background sleep whose pid is saved, then a foreground sleep: the stop command must end
  // both.
  test::writeText(dir / "long.sh", "sleep 300 &\necho $! > child.pid\nsleep 300\n");
  const std::string run = linuxRunCommand(dir.path().string(), {}, "bash", "long.sh", "", ".run-s.pid");
  // A fork is used here because sh() waits for the command to finish, while this run has to still
  // be going when the stop command is sent.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("SHELL", "/bin/sh", 1);
    // On success execl does not return; _exit leaves the forked copy without running the test
    // process's exit handlers.
    execl("/bin/sh", "sh", "-c", run.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Stop once the script has started its child (bounded wait).
  for (int i = 0; i < 1000 && test::readText(dir / "child.pid").find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The stop command uses the same pid file name as the run, which ties it to this run.
  ShellResult stop = sh(linuxStopCommand(dir.path().string(), ".run-s.pid"));
  EXPECT_EQ(stop.status, 0) << stop.out;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The outer shell still exits normally, while the status it reports is 128 + SIGTERM, that is
  // 143, the status of a script ended by that signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  // The background child of the script went with it.
  std::string child = test::readText(dir / "child.pid");
  ASSERT_NE(child, "<missing>");
  pid_t c = static_cast<pid_t>(std::stol(child));
  // kill with signal 0 sends nothing and only checks that the process exists; polling for up to
  // 200 × 10 ms gives the killed child time to go.
  for (int i = 0; i < 200 && kill(c, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(kill(c, 0), 0) << "child " << c << " still runs";
  // Without a run to stop, the command does nothing and succeeds.
  EXPECT_EQ(sh(linuxStopCommand(dir.path().string(), ".run-none.pid")).status, 0);
}

// For each kind of "work" folder, in a fresh scratch folder, both the upload and the run must
// succeed when the folder is a real directory of this account that only it can write (0755 passes,
// 0770 and even sticky 01777 fail), and both must exit with kUnsafeFolderStatus otherwise.
TEST(SshCommands, TheWorkingFolderMustBeTheAccountsOwnRealFolder) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    bool safe;
  };
  // Giving a folder to another owner takes root, so that case is added only when running as root.
  const bool root = geteuid() == 0;
  std::vector<Case> cases = {
      {"private folder", [](const auto& d) { std::filesystem::create_directory(d); chmod(d.c_str(), 0700); }, true},
      {"readable by others", [](const auto& d) { std::filesystem::create_directory(d); chmod(d.c_str(), 0755); }, true},
      {"writable by the group", [](const auto& d) { std::filesystem::create_directory(d); chmod(d.c_str(), 0770); }, false},
      {"writable by all, sticky", [](const auto& d) { std::filesystem::create_directory(d); chmod(d.c_str(), 01777); }, false},
      {"symbolic link to a private folder",
       [](const auto& d) {
         std::filesystem::create_directory(d.string() + ".real");
         chmod((d.string() + ".real").c_str(), 0700);
         std::filesystem::create_directory_symlink(d.string() + ".real", d);
       },
       false},
      {"a file", [](const auto& d) { test::writeText(d, "x"); }, false},
      {"missing", [](const auto&) {}, false},
  };
  if (root) {
    cases.push_back({"owned by another account",
                     [](const auto& d) {
                       std::filesystem::create_directory(d);
                       chmod(d.c_str(), 0700);
                       [[maybe_unused]] int rc = chown(d.c_str(), 65534, 65534);
                     },
                     false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir scratch;
    auto folder = scratch / "work";
    c.make(folder);
    // The upload command reads the file's content from standard input; the braces make the echo's
    // pipe feed the whole command.
    ShellResult up = sh("echo new | { " + sshUploadCommand(folder.string() + "/a.sh", false, "t") + "; }");
    ShellResult run = sh(linuxRunCommand(folder.string(), {}, "bash", "a.sh", "", ".run-t.pid"));
    if (c.safe) {
      EXPECT_EQ(up.status, 0) << up.out;
      EXPECT_EQ(test::readText(folder / "a.sh"), "new\n");
      // 127 is the shell's "command not found" for the line "new", which proves the uploaded
      // script was executed.
      EXPECT_EQ(run.status, 127) << run.out;  // "new" is no command, but it ran
    } else {
      EXPECT_EQ(up.status, kUnsafeFolderStatus) << up.out;
      EXPECT_EQ(run.status, kUnsafeFolderStatus) << run.out;
      // The condition is false both when a.sh is missing and when it holds other text, so the case
      // fails only if the upload reached the folder.
      EXPECT_FALSE(std::filesystem::exists(folder / "a.sh") && test::readText(folder / "a.sh") == "new\n");
    }
  }
}

TEST(SshCommands, InterpretersRemotePathsAndFolders) {
  struct Case {
    const char* lang;
    const char* linux;
    const char* windowsInner;
  };
  // An empty `linux` means linuxInterpreter gives no value. An empty `windowsInner` means
  // winrmInner returns "" (bash, api). PowerShell scripts are called with &, the others by their
  // interpreter, with the path single-quoted.
  for (const auto& c : {Case{"bash", "bash", ""}, Case{"python", "python3", "python 'F' -x"},
                        Case{"groovy", "groovy", "groovy 'F' -x"}, Case{"playwright", "node", "node 'F' -x"},
                        Case{"powershell", "", "& 'F' -x"}, Case{"api", "", ""}}) {
    EXPECT_EQ(linuxInterpreter(c.lang).value_or(""), c.linux) << c.lang;
    EXPECT_EQ(winrmInner(c.lang, "F", "-x"), c.windowsInner) << c.lang;
  }
  EXPECT_EQ(linuxRemoteDir("1000"), "/tmp/tessaline-1000");
  EXPECT_EQ(windowsRemoteDir(), "C:\\Windows\\Temp\\tessaline");
  EXPECT_EQ(remotePath("/tmp/tessaline-0", "linux", "linux/sys_info.sh"), "/tmp/tessaline-0/sys_info.sh");
  // Only the last non-empty segment of the local name is kept, so a trailing slash is ignored.
  EXPECT_EQ(remotePath("/tmp/tessaline-0", "", "a/b/"), "/tmp/tessaline-0/b");
  EXPECT_EQ(remotePath(windowsRemoteDir(), "windows", "windows/name.ps1"), "C:\\Windows\\Temp\\tessaline\\name.ps1");
  // Only the folder of a numeric user id is taken from the host's answer.
  EXPECT_EQ(parseLinuxRemoteDir(" /tmp/tessaline-1000\r\n"), "/tmp/tessaline-1000");
  // The answer is trimmed of blanks and CRLF, but anything other than the prefix followed by a
  // plain number of at most ten digits gives "", as these cases show: an empty or missing id, an
  // extra path, a space, eleven digits, another prefix.
  for (const char* bad : {"", "/tmp/tessaline-", "/tmp/tessaline", "/tmp/tessaline-1/x", "/tmp/tessaline-1 2",
                          "/tmp/tessaline-12345678901", "/var/tessaline-1"})
    EXPECT_EQ(parseLinuxRemoteDir(bad), "") << bad;
  EXPECT_EQ(sshMkdirCommand("windows"),
            "powershell -NoProfile -Command \"New-Item -ItemType Directory -Force -Path "
            "'C:\\Windows\\Temp\\tessaline' | Out-Null\"");
}

TEST(SshCommands, UploadCommandsQuoteThePathAndReplaceWholeFiles) {
  // After the folder check (above), the content goes to a temporary name and is renamed.
  for (const char* path : {"/tmp/tessaline-0/sys_info.sh", "/tmp/d/it's"}) {
    // "t1" names the temporary file .upload-t1 in the same folder as the target, so the final mv
    // renames the file in place of the old one, never leaving it half written.
    std::string cmd = sshUploadCommand(path, false, "t1");
    std::string folder = std::string(path).substr(0, std::string(path).rfind('/'));
    // umask 077 keeps the temporary file private, and `test ! -d` refuses to replace a directory.
    // After any failure the temporary file is deleted and the command exits 1.
    EXPECT_NE(cmd.find("|| exit 86; umask 077; cat > " + shellQuote(folder + "/.upload-t1") + " && test ! -d " +
                       shellQuote(path) + " && mv -f " + shellQuote(folder + "/.upload-t1") + " " + shellQuote(path) +
                       " || { rm -f " + shellQuote(folder + "/.upload-t1") + "; exit 1; }"),
              std::string::npos)
        << cmd;
  }
  // $input carries standard input into Set-Content; -LiteralPath stops PowerShell from reading
  // wildcard characters in the path.
  EXPECT_EQ(sshUploadCommand("C:\\Windows\\Temp\\tessaline\\name.ps1", true, "t"),
            "powershell -NoProfile -Command \"$input | Set-Content -Encoding UTF8 -LiteralPath "
            "'C:\\Windows\\Temp\\tessaline\\name.ps1'\"");
  EXPECT_EQ(sshUploadCommand("C:\\t\\it's.ps1", true, "t"),
            "powershell -NoProfile -Command \"$input | Set-Content -Encoding UTF8 -LiteralPath 'C:\\t\\it''s.ps1'\"");
}

TEST(SshCommands, WindowsRunOverSshUsesTheSharedWrapper) {
  // What execSSH sends for a Windows host: the shared command with the path's quotes doubled.
  // The command line is the encoded form of that text, so no shell on the host parses it.
  std::string path = psQuoteDoubled(windowsRemotePath("windows/name.ps1"));
  // EMPTY is left out, A's apostrophe is doubled, a PowerShell script is called with &, and the
  // arguments are appended as given.
  EXPECT_EQ(windowsRunScript({{"A", "it's"}, {"EMPTY", ""}}, "powershell", path, "-Name web"),
            "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; $env:A='it''s'; "
            "& 'C:\\Windows\\Temp\\tessaline\\name.ps1' -Name web");
  // Empty arguments still leave the space after the quoted path.
  EXPECT_EQ(windowsRunScript({}, "python", psQuoteDoubled(windowsRemotePath("w/o'k.py")), ""),
            "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; python "
            "'C:\\Windows\\Temp\\tessaline\\o''k.py' ");
  // -EncodedCommand takes the base64 of the UTF-16LE text, so the quotes in "a b" need no escaping
  // on the command line.
  EXPECT_EQ(windowsRunCommand({}, "python", "C:\\x.py", "-n \"a b\""),
            "powershell -NoProfile -ExecutionPolicy Bypass -EncodedCommand " +
                winrm::base64Encode(winrm::utf16le("[Console]::OutputEncoding=[System.Text."
                                                   "Encoding]::UTF8; python 'C:\\x.py' -n \"a b\"")));
}

TEST(SshCommands, ShellWordsAndEnvironmentNames) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Words made only of plain characters stay as they are. Anything else, including "", is
  // single-quoted, with each ' written as '\''.
  for (const auto& c : {Case{"plain-1.0_x.sh", "plain-1.0_x.sh"}, Case{"", "''"}, Case{"a b", "'a b'"},
                        Case{"it's", "'it'\\''s'"}, Case{"$HOME", "'$HOME'"}, Case{"巡检.sh", "'巡检.sh'"},
                        Case{"a\nb", "'a\nb'"}}) {
    EXPECT_EQ(shellWord(c.in), c.want) << c.in;
  }
  // Only names are checked: "not used;" passes because its value is empty.
  EXPECT_TRUE(checkEnvNames({{"A", "1"}, {"_x9", "2"}, {"SERVICE_URL", "u"}, {"not used;", ""}}).ok());
  // Each of these names fails: a name must start with a letter or underscore and hold only
  // letters, digits and underscores.
  for (const char* bad : {"", "9A", "A-B", "A B", "A;id", "A='x'", "$A"}) {
    Status st = checkEnvNames({{"OK", "1"}, {bad, "v"}});
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().message, std::string("环境变量名无效: \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace tess
