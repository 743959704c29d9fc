// Runs the Linux scripts of the built-in library on this machine: shellcheck over every bash
// script, every read-only script with its default parameters (exit 0 or a code its usage
// documents), the refusal of every script that needs a password, and the key behaviour of the
// file, process and network scripts against real files, processes and loopback servers, and the
// Redis scripts against real Redis servers and Sentinels.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "store/records.h"
#include "support/http_test_server.h"
#include "support/redis_peer.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tess::test::TempDir;
using tess::test::writeText;

namespace {

// Scripts run in place from seed/scripts of the source tree. Catalog file paths are relative to
// this folder.
const fs::path kScripts = fs::path(TESS_SOURCE_DIR) / "seed" / "scripts";
// timeout exits with 124 when this limit is reached, which the read-only test checks for.
constexpr int kTimeLimitSeconds = 60;

// Single-quotes a word for the shell. Each embedded ' becomes '\'' (close, escaped quote, reopen),
// so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Outcome {
  // Stays -1 when popen fails or the child did not exit normally.
  int rc = -1;
  std::string out;
};

// Runs a shell command line, standard error folded into the output.
Outcome sh(const std::string& cmd) {
  Outcome o;
  // The parentheses make 2>&1 cover the whole command line, including every part of an && chain
  // such as runScript's "cd … && env …".
  FILE* p = popen(("(" + cmd + ") 2>&1").c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  int st = pclose(p);
  o.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// Runs a library script the way a run does: bash with the parameters as environment variables,
// in an otherwise clean environment (so no variable of the test run changes a default), in
// `cwd`, under a time limit.
Outcome runScript(const std::string& file, const std::map<std::string, std::string>& env,
                  const fs::path& cwd) {
  // cd runs first, so a missing cwd fails the && chain before the script starts.
  std::string cmd =
      "cd " + quote(cwd.string()) +
      " && env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=" +
      quote(getenv("HOME") ? getenv("HOME") : "/root") + " LANG=C.UTF-8";
  // Parameter names go in unquoted. Only the values pass through quote().
  for (const auto& [k, v] : env) cmd += " " + k + "=" + quote(v);
  // timeout -k 5 sends a kill 5 s after its first signal if the script is still running.
  cmd += " timeout -k 5 " + std::to_string(kTimeLimitSeconds) + " bash " +
         quote((kScripts / file).string());
  return sh(cmd);
}

const tess::Catalog& catalog() {
  // Read from the source tree once per process. A load failure adds a test failure but still
  // returns whatever c holds, so the tests that count scripts fail on their counts as well.
  static const tess::Catalog cat = [] {
    tess::Catalog c;
    std::ifstream in(fs::path(TESS_SOURCE_DIR) / "seed" / "catalog.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = tess::parseJson(ss.str());
    if (!j.ok() || !tess::fromJson(j.value(), c).ok())
      ADD_FAILURE() << "seed/catalog.json does not load";
    return c;
  }();
  return cat;
}

// The exit codes a script's usage documents: "退出码：0 正常，1 …，3 …" gives {0, 1, 3}.
std::set<int> documentedCodes(const std::string& usage) {
  std::set<int> codes;
  auto at = usage.find("退出码：");
  // Without the marker the set is empty, and the read-only test then fails on the missing 0.
  if (at == std::string::npos) return codes;
  std::string rest = usage.substr(at + std::string("退出码：").size());
  // A number must start the text after the marker or follow a full-width comma, and must be
  // followed by a blank. A number after an ASCII comma, or one with no blank after it, is not
  // taken.
  std::regex code("(^|，)([0-9]+) ");
  for (std::sregex_iterator it(rest.begin(), rest.end(), code), end; it != end; ++it)
    codes.insert(std::stoi((*it)[2].str()));
  return codes;
}

bool hasCjk(const std::string& s) {
  // Looks at single bytes, so any UTF-8 sequence whose lead byte lies in this range counts.
  for (unsigned char c : s)
    if (c >= 0xE4 && c <= 0xE9) return true;
  return false;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool secretParam(const std::string& name) {
  // Case-insensitive and anywhere in the name, so REDIS_PASSWORD and DB_PWD both count.
  return std::regex_search(name, std::regex("(PASS|PWD)", std::regex::icase));
}

TEST(SeedScripts, ShellcheckFindsNothing) {
  ASSERT_EQ(sh("command -v shellcheck").rc, 0) << "shellcheck is missing: run scripts/setup.sh";
  std::string files;
  int n = 0;
  for (const auto& s : catalog().scripts) {
    if (s.os != "linux") continue;
    // Every file of a Linux script is checked, companions included, but n counts scripts, not
    // files.
    for (const auto& f : s.files) files += " " + quote((kScripts / f).string());
    n++;
  }
  ASSERT_EQ(n, 45);
  // --severity=style reports every level down to style notes, and any note makes shellcheck exit
  // non-zero.
  Outcome o = sh("shellcheck --shell=bash --severity=style" + files);
  EXPECT_EQ(o.rc, 0) << o.out;
}

TEST(SeedScripts, ReadOnlyScriptsRunWithTheirDefaults) {
  TempDir cwd;
  int ran = 0;
  for (const auto& s : catalog().scripts) {
    if (s.os != "linux" || s.risk != "readonly") continue;
    ran++;
    // Each read-only script must list its exit codes in its usage, and 0 among them.
    std::set<int> allowed = documentedCodes(s.usage);
    ASSERT_TRUE(allowed.count(0)) << s.id << " documents no exit codes in its usage";
    auto t0 = std::chrono::steady_clock::now();
    // No parameters are passed, so each one takes its default.
    Outcome o = runScript(s.file, {}, cwd.path());
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // Checked on its own so that a timeout reads as such and not as an unexpected code.
    EXPECT_NE(o.rc, 124) << s.id << " ran into the time limit of " << kTimeLimitSeconds << " s";
    EXPECT_TRUE(allowed.count(o.rc))
        << s.id << " exited " << o.rc << " after " << secs << " s, usage: " << s.usage << "\n"
        << o.out;
    // Whatever the outcome, the operator is told in Chinese.
    EXPECT_TRUE(hasCjk(o.out)) << s.id << " said nothing the operator can read:\n" << o.out;
  }
  EXPECT_EQ(ran, 23);  // the read-only Linux scripts of the library
}

TEST(SeedScripts, ScriptsNeedingAPasswordRefuseWithoutOne) {
  TempDir cwd;
  int checked = 0;
  for (const auto& s : catalog().scripts) {
    if (s.os != "linux") continue;
    bool needsSecret = false;
    std::map<std::string, std::string> env;
    for (const auto& p : s.params) {
      if (secretParam(p.name)) {
        needsSecret = true;
      } else if (p.defaultValue.empty() && p.name.find("IP") != std::string::npos) {
        // Other required values are filled, so that only the password is missing.
        env[p.name] = env.empty() ? "127.0.0.1" : "127.0.0.2";
      }
    }
    if (!needsSecret) continue;
    checked++;
    Outcome o = runScript(s.file, env, cwd.path());
    // Exit 2 and a message containing 口令 form the refusal each such script must give.
    EXPECT_EQ(o.rc, 2) << s.id << "\n" << o.out;
    EXPECT_NE(o.out.find("口令"), std::string::npos) << s.id << "\n" << o.out;
  }
  EXPECT_EQ(checked, 18);
}

TEST(SeedScripts, DiskUsageWarnsAndRejectsBadThresholds) {
  TempDir cwd;
  Outcome warn = runScript("linux/disk_usage.sh", {{"WARN_PCT", "1"}}, cwd.path());
  EXPECT_EQ(warn.rc, 1) << warn.out;
  EXPECT_NE(warn.out.find("[告警]"), std::string::npos) << warn.out;
  // A non-number and the values 0 and 101 must all give 2, while WARN_PCT=1 above is accepted and
  // alarms.
  for (const char* bad : {"abc", "0", "101"}) {
    Outcome o = runScript("linux/disk_usage.sh", {{"WARN_PCT", bad}}, cwd.path());
    EXPECT_EQ(o.rc, 2) << bad << "\n" << o.out;
  }
}

TEST(SeedScripts, LargeFilesAndLogGrepReadRealFiles) {
  TempDir dir;
  // truncate sets a size of 3M without writing data. Only the size matters to the search.
  ASSERT_EQ(sh("truncate -s 3M " + quote((dir / "big.bin").string())).rc, 0);
  writeText(dir / "small.txt", "x");
  Outcome big = runScript("linux/large_files.sh",
                          {{"SEARCH_DIR", dir.path().string()}, {"MIN_SIZE", "1M"}}, dir.path());
  EXPECT_EQ(big.rc, 0) << big.out;
  EXPECT_NE(big.out.find("big.bin"), std::string::npos) << big.out;
  EXPECT_EQ(big.out.find("small.txt"), std::string::npos) << big.out;
  // A search folder that does not exist is a usage error.
  EXPECT_EQ(
      runScript("linux/large_files.sh", {{"SEARCH_DIR", (dir / "nope").string()}}, dir.path()).rc,
      2);

  writeText(dir / "logs/app.log", "ok line\nERROR disk full\nanother ok\n");
  writeText(dir / "logs/old.log", "fatal: earlier crash\n");
  ASSERT_EQ(sh("gzip " + quote((dir / "logs/old.log").string())).rc, 0);
  // LOG_FILE carries a glob for the script to expand, so app.log and the gzipped old.log.gz are
  // both read. "ERROR" matching "error" shows the pattern is applied case-insensitively.
  Outcome grep =
      runScript("linux/log_grep.sh",
                {{"LOG_FILE", (dir / "logs/*").string()}, {"PATTERN", "error|fatal"}}, dir.path());
  EXPECT_EQ(grep.rc, 0) << grep.out;
  EXPECT_NE(grep.out.find("ERROR disk full"), std::string::npos) << grep.out;
  EXPECT_NE(grep.out.find("fatal: earlier crash"), std::string::npos) << grep.out;
  EXPECT_NE(grep.out.find("共匹配 2 行"), std::string::npos) << grep.out;
  // A glob that matches nothing gives 3, and a pattern that is not a valid regular expression
  // gives 2.
  EXPECT_EQ(
      runScript("linux/log_grep.sh", {{"LOG_FILE", (dir / "none/*.log").string()}}, dir.path()).rc,
      3);
  EXPECT_EQ(
      runScript("linux/log_grep.sh",
                {{"LOG_FILE", (dir / "logs/*").string()}, {"PATTERN", "(unclosed"}}, dir.path())
          .rc,
      2);
}

TEST(SeedScripts, CleanTmpDeletesOnlyOldFilesAndRefusesSystemFolders) {
  TempDir dir;
  writeText(dir / "t/old.tmp", "old");
  writeText(dir / "t/sub/older.tmp", "older");
  writeText(dir / "t/new.tmp", "new");
  // Sets the two files' times ten days back, beyond DAYS=7. new.tmp keeps the current time and
  // must survive.
  ASSERT_EQ(sh("touch -d '10 days ago' " + quote((dir / "t/old.tmp").string()) + " " +
               quote((dir / "t/sub/older.tmp").string()))
                .rc,
            0);
  std::string t = (dir / "t").string();
  // DRY_RUN=1 lists what would go but deletes nothing.
  Outcome dry = runScript("linux/clean_tmp.sh",
                          {{"CLEAN_DIRS", t}, {"DAYS", "7"}, {"DRY_RUN", "1"}}, dir.path());
  EXPECT_EQ(dry.rc, 0) << dry.out;
  EXPECT_TRUE(fs::exists(dir / "t/old.tmp"));
  Outcome del = runScript("linux/clean_tmp.sh", {{"CLEAN_DIRS", t}, {"DAYS", "7"}}, dir.path());
  EXPECT_EQ(del.rc, 0) << del.out;
  // The list of what goes comes before the deletion.
  EXPECT_LT(del.out.find("将删除"), del.out.find("[完成]")) << del.out;
  EXPECT_FALSE(fs::exists(dir / "t/old.tmp"));
  EXPECT_FALSE(fs::exists(dir / "t/sub/older.tmp"));
  EXPECT_TRUE(fs::exists(dir / "t/new.tmp"));
  // The root and system folders, including ones below them, must be refused with 2 even with
  // DAYS=1.
  for (const char* sys : {"/", "/etc", "/usr", "/var", "/usr/share", "/var/lib/dpkg"}) {
    Outcome o = runScript("linux/clean_tmp.sh", {{"CLEAN_DIRS", sys}, {"DAYS", "1"}}, dir.path());
    EXPECT_EQ(o.rc, 2) << sys << "\n" << o.out;
  }
}

TEST(SeedScripts, BackupDirVerifiesAndRotates) {
  TempDir dir;
  writeText(dir / "src/conf/a.conf", "alpha\n");
  writeText(dir / "src/b.txt", "beta\n");
  std::string src = (dir / "src").string(), dst = (dir / "bak").string();
  // Two earlier backups of the same folder; with KEEP=2 the oldest goes.
  std::string tag = std::regex_replace(src.substr(1), std::regex("[^A-Za-z0-9._-]"), "_");
  writeText(dir / ("bak/backup_" + tag + "_20200101_000000.tar.gz"), "old");
  writeText(dir / ("bak/backup_" + tag + "_20210101_000000.tar.gz"), "newer");
  // With KEEP=2, the two older archives plus the new one exceed the limit. The 2020 archive must
  // go and the 2021 one stay.
  Outcome o = runScript("linux/backup_dir.sh",
                        {{"SRC_DIR", src}, {"BACKUP_DIR", dst}, {"KEEP", "2"}}, dir.path());
  ASSERT_EQ(o.rc, 0) << o.out;
  EXPECT_FALSE(fs::exists(dir / ("bak/backup_" + tag + "_20200101_000000.tar.gz")));
  EXPECT_TRUE(fs::exists(dir / ("bak/backup_" + tag + "_20210101_000000.tar.gz")));
  // Verifies every checksum file, then lists the newest archive. Its entries begin with the source
  // folder's name, e.g. src/conf/a.conf.
  Outcome check = sh("cd " + quote(dst) +
                     " && sha256sum -c *.sha256 && tar -tzf $(ls -t backup_*.tar.gz | head -n1)");
  EXPECT_EQ(check.rc, 0) << check.out;
  EXPECT_NE(check.out.find("src/conf/a.conf"), std::string::npos) << check.out;
  // A backup folder inside the source would pack itself.
  EXPECT_EQ(runScript("linux/backup_dir.sh", {{"SRC_DIR", src}, {"BACKUP_DIR", src + "/inner"}},
                      dir.path())
                .rc,
            2);
  // The refusal must come before the script creates the backup folder.
  EXPECT_FALSE(fs::exists(dir / "src/inner"));
}

TEST(SeedScripts, ProcKillEndsOnlyMatchingProcesses) {
  TempDir dir;
  // A process with a command line nothing else on the machine has.
  std::string marker = "297.25" + std::to_string(getpid() % 1000);
  // The shell starts sleep in the background and returns at once. The pid file is written but the
  // test finds the process by its pattern.
  ASSERT_EQ(
      sh("sleep " + marker + " >/dev/null 2>&1 & echo $! > " + quote((dir / "pid").string())).rc,
      0);
  Outcome o =
      runScript("linux/proc_kill.sh", {{"PROC_PATTERN", "^sleep " + marker + "$"}}, dir.path());
  EXPECT_EQ(o.rc, 0) << o.out;
  EXPECT_NE(o.out.find("已退出"), std::string::npos) << o.out;
  // pgrep exits non-zero when nothing matches, so 0 here means the process survived.
  EXPECT_NE(sh("pgrep -f '^sleep " + marker + "$'").rc, 0) << "the process still runs";
  Outcome none = runScript("linux/proc_kill.sh",
                           {{"PROC_PATTERN", "^no-such-process-" + marker + "$"}}, dir.path());
  // A pattern matching no process is not an error.
  EXPECT_EQ(none.rc, 0) << none.out;
  // SIGNAL=STOP is refused with 2, and so is a run without PROC_PATTERN.
  EXPECT_EQ(
      runScript("linux/proc_kill.sh", {{"PROC_PATTERN", "x"}, {"SIGNAL", "STOP"}}, dir.path()).rc,
      2);
  EXPECT_EQ(runScript("linux/proc_kill.sh", {}, dir.path()).rc, 2);
}

TEST(SeedScripts, PortAndHttpChecksAgainstLoopbackServers) {
  TempDir dir;
  auto server = tess::test::HttpTestServer::start();
  ASSERT_TRUE(server.ok()) << server.error().message;
  tess::test::RefusingPort closed;
  std::string open = "127.0.0.1:" + std::to_string(server.value()->port());
  // The port of closed serves as the unreachable target for both scripts.
  std::string shut = "127.0.0.1:" + std::to_string(closed.port());

  Outcome ok = runScript("linux/port_check.sh", {{"TARGETS", open}}, dir.path());
  EXPECT_EQ(ok.rc, 0) << ok.out;
  // One open and one unreachable target give 1 and a count of the failures.
  Outcome mixed = runScript("linux/port_check.sh", {{"TARGETS", open + "," + shut}}, dir.path());
  EXPECT_EQ(mixed.rc, 1) << mixed.out;
  EXPECT_NE(mixed.out.find("2 个目标中 1 个不通"), std::string::npos) << mixed.out;
  // A target without a port is a usage error.
  EXPECT_EQ(runScript("linux/port_check.sh", {{"TARGETS", "no-port"}}, dir.path()).rc, 2);

  // The check must follow two redirects and still pass.
  Outcome pass =
      runScript("linux/http_check.sh", {{"URL", server.value()->url("/redirect/2")}}, dir.path());
  EXPECT_EQ(pass.rc, 0) << pass.out;
  Outcome wrong = runScript("linux/http_check.sh",
                            {{"URL", server.value()->url("/status/503")}, {"EXPECT_STATUS", "200"}},
                            dir.path());
  EXPECT_EQ(wrong.rc, 1) << wrong.out;
  EXPECT_NE(wrong.out.find("503"), std::string::npos) << wrong.out;
  // An unreachable address counts as a failed check with 1, not as a usage error with 2.
  Outcome refused = runScript("linux/http_check.sh", {{"URL", "http://" + shut + "/"}}, dir.path());
  EXPECT_EQ(refused.rc, 1) << refused.out;
  EXPECT_EQ(runScript("linux/http_check.sh", {{"URL", "ftp://x"}}, dir.path()).rc, 2);
}

TEST(SeedScripts, CertCheckReadsExpiryFromATlsServer) {
  TempDir dir;
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // A self-signed certificate valid for 10 days. -nodes leaves the key unencrypted so that the
  // server can load it.
  Outcome gen =
      sh("openssl req -x509 -newkey rsa:2048 -nodes -days 10 -subj /CN=localhost -keyout " +
         quote(key) + " -out " + quote(cert));
  ASSERT_EQ(gen.rc, 0) << gen.out;
  auto server = tess::test::HttpTestServer::start(cert, key);
  ASSERT_TRUE(server.ok()) << server.error().message;
  std::string target = "127.0.0.1:" + std::to_string(server.value()->port());

  // WARN_DAYS=30 exceeds the days left, so the script warns with 1. WARN_DAYS=5 lies below them,
  // and the run passes with 0.
  Outcome soon =
      runScript("linux/cert_check.sh", {{"CERT_TARGETS", target}, {"WARN_DAYS", "30"}}, dir.path());
  EXPECT_EQ(soon.rc, 1) << soon.out;
  EXPECT_NE(soon.out.find("CN = localhost"), std::string::npos) << soon.out;
  // Ten days from now, counted in whole days: 10 in the second the certificate was made, 9 after.
  EXPECT_TRUE(std::regex_search(soon.out, std::regex("\\[告警\\] 剩余 (9|10) 天，低于 30 天")))
      << soon.out;
  Outcome fine =
      runScript("linux/cert_check.sh", {{"CERT_TARGETS", target}, {"WARN_DAYS", "5"}}, dir.path());
  EXPECT_EQ(fine.rc, 0) << fine.out;
}

TEST(SeedScripts, DmSwitchHistoryMergesNodeLogsInTimeOrder) {
  TempDir base;
  // Three node logs in separate folders. Each matching line carries its own time, and the output
  // must order them by time across the files.
  writeText(base / "monitor/log/dmmonitor_20250102.log",
            "2025-01-02 10:00:01.120 [monitor] GRP1 instance GRP1_RT_01 failover confirmed\n"
            "2025-01-02 10:00:05.400 [monitor] takeover success, new primary GRP1_RT_02\n"
            "    continuation line mentioning failover without a time\n"
            "2025-01-02 10:00:06.000 heartbeat ok\n");
  writeText(base / "primary/log/dm_GRP1_RT_01_202501.log",
            "2025-01-02 09:59:59.001 SYSTEM SHUTDOWN by signal\n");
  writeText(base / "standby/log/dmwatcher_GRP1_RT_02.log",
            "2025-01-02 10:00:04.900 ALTER DATABASE PRIMARY\n");
  Outcome o =
      runScript("dm/dm_switch_history.sh", {{"DM_BASE_DIR", base.path().string()}}, base.path());
  ASSERT_EQ(o.rc, 0) << o.out;
  // The expected order is 09:59:59 shutdown, 10:00:01 confirmation, 10:00:04.9 ALTER, then
  // 10:00:05.4 takeover.
  size_t shut = o.out.find("SYSTEM SHUTDOWN"), confirm = o.out.find("failover confirmed"),
         alter = o.out.find("ALTER DATABASE PRIMARY"), takeover = o.out.find("takeover success");
  ASSERT_NE(takeover, std::string::npos) << o.out;
  EXPECT_TRUE(shut < confirm && confirm < alter && alter < takeover) << o.out;
  // The heartbeat line and the line without a leading time are both left out, which leaves four
  // entries.
  EXPECT_FALSE(contains(o.out, "heartbeat ok")) << o.out;
  EXPECT_FALSE(contains(o.out, "continuation line")) << o.out;
  EXPECT_TRUE(contains(o.out, "共 4 条")) << o.out;
  // MAX_LINES=1 keeps only the latest entry, the takeover.
  Outcome one = runScript("dm/dm_switch_history.sh",
                          {{"DM_BASE_DIR", base.path().string()}, {"MAX_LINES", "1"}}, base.path());
  EXPECT_TRUE(contains(one.out, "takeover success") && !contains(one.out, "SYSTEM SHUTDOWN"))
      << one.out;
  // A base folder that does not exist gives 3.
  EXPECT_EQ(
      runScript("dm/dm_switch_history.sh", {{"DM_BASE_DIR", (base / "none").string()}}, base.path())
          .rc,
      3);
}

TEST(SeedScripts, PackageCheckNamesWhatIsMissing) {
  TempDir dir;
  Outcome o =
      runScript("linux/pkg_check.sh", {{"PACKAGES", "bash,tessaline-no-such-package"}}, dir.path());
  EXPECT_EQ(o.rc, 1) << o.out;
  // The output must give the install command for the missing package.
  EXPECT_NE(o.out.find("install -y tessaline-no-such-package"), std::string::npos) << o.out;
  // A list containing ';' must be refused with 2.
  EXPECT_EQ(runScript("linux/pkg_check.sh", {{"PACKAGES", "bash;rm"}}, dir.path()).rc, 2);
}

TEST(SeedScripts, PythonSourcesCompile) {
  TempDir out;
  int n = 0;
  for (const auto& s : catalog().scripts) {
    for (const auto& f : s.files) {
      // Takes files ending in .py from the scripts of every OS, not only Linux.
      if (f.size() < 3 || f.compare(f.size() - 3, 3, ".py") != 0) continue;
      n++;
      // The byte code goes to the temporary folder, never into the source tree.
      Outcome o =
          sh("/usr/bin/python3 -c 'import py_compile,sys; py_compile.compile(sys.argv[1], "
             "cfile=sys.argv[2], "
             "doraise=True)' " +
             quote((kScripts / f).string()) + " " + quote((out / (s.id + ".pyc")).string()));
      EXPECT_EQ(o.rc, 0) << f << "\n" << o.out;
    }
  }
  EXPECT_EQ(n, 3);
}

// Builds a predicate for waitFor. part is copied into the closure, so it outlives the caller's
// string.
std::function<bool(const std::string&)> has(const std::string& part) {
  return [part](const std::string& out) { return contains(out, part); };
}

// A master, its replica and three Sentinels; the library's Redis scripts inspect it, switch it
// over by hand, and fail it over for real.
TEST(SeedScripts, RedisInfoSwitchAndFailoverAgainstRealSentinels) {
  ASSERT_TRUE(tess::test::RedisGroup::available())
      << "redis-tools is missing: run scripts/setup.sh";
  const std::string pw = "Seed_test_pw_7";
  tess::test::RedisGroup g(pw);
  auto m = g.startServer();
  ASSERT_TRUE(m.ok()) << m.error().message;
  auto r = g.startServer(m.value());
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::vector<int> sentinels;
  for (int i = 0; i < 3; ++i) {
    auto s = g.startSentinel(m.value(), 2);
    ASSERT_TRUE(s.ok()) << s.error().message;
    sentinels.push_back(s.value());
  }
  const int s1 = sentinels[0];
  const std::string mAddr = "127.0.0.1:" + std::to_string(m.value());
  const std::string rAddr = "127.0.0.1:" + std::to_string(r.value());
  // Waits for replication to be up and for s1 to see the two other Sentinels before any script
  // reads that state.
  ASSERT_TRUE(g.waitFor(r.value(), "INFO replication", has("master_link_status:up"),
                        std::chrono::seconds(20)));
  ASSERT_TRUE(g.waitFor(s1, "SENTINEL master mymaster", has("num-other-sentinels\n2"),
                        std::chrono::seconds(20)))
      << g.cli(s1, "SENTINEL master mymaster");
  TempDir cwd;
  // The switch and failover scripts reach the group through s1 only.
  std::map<std::string, std::string> env = {{"REDIS_PASSWORD", pw},
                                            {"SENTINEL_PORT", std::to_string(s1)}};

  Outcome info =
      runScript("linux/redis_info.sh",
                {{"REDIS_PORT", std::to_string(m.value())}, {"REDIS_PASSWORD", pw}}, cwd.path());
  EXPECT_EQ(info.rc, 0) << info.out;
  EXPECT_TRUE(contains(info.out, "角色        : master")) << info.out;
  EXPECT_TRUE(contains(info.out, "从节点数    : 1")) << info.out;
  // A wrong password gives 1, unlike the 2 of a missing one.
  Outcome denied =
      runScript("linux/redis_info.sh",
                {{"REDIS_PORT", std::to_string(m.value())}, {"REDIS_PASSWORD", "wrong-password"}},
                cwd.path());
  EXPECT_EQ(denied.rc, 1) << denied.out;

  // With the replica down nothing acknowledges the test write: the failover test stops before
  // shutting the master down.
  g.stop(r.value());
  Outcome early = runScript("linux-redis/redis_failover_test.sh", env, cwd.path());
  EXPECT_EQ(early.rc, 1) << early.out;
  EXPECT_TRUE(contains(early.out, "未关闭主节点")) << early.out;
  // The master must still answer, since the script stopped before shutting it down.
  EXPECT_EQ(g.cli(m.value(), "PING"), "PONG\n");
  ASSERT_TRUE(g.restart(r.value()).ok());
  ASSERT_TRUE(g.waitFor(r.value(), "INFO replication", has("master_link_status:up"),
                        std::chrono::seconds(20)));
  // Waits until s1 lists the restarted replica with the plain slave flag before the switch.
  ASSERT_TRUE(
      g.waitFor(s1, "SENTINEL replicas mymaster", has("flags\nslave\n"), std::chrono::seconds(30)))
      << g.cli(s1, "SENTINEL replicas mymaster");

  // Switch-over by hand through the Sentinels: the replica becomes the master.
  Outcome sw = runScript("linux-redis/redis_manual_switch.sh", env, cwd.path());
  ASSERT_EQ(sw.rc, 0) << sw.out;
  EXPECT_TRUE(contains(sw.out, "新主节点 " + rAddr)) << sw.out;
  // Checked on the server itself, not only in the script's report.
  EXPECT_TRUE(contains(g.cli(r.value(), "INFO replication"), "role:master"));

  // Once the Sentinels have turned the old master into a replica again, the real failover runs.
  ASSERT_TRUE(g.waitFor(m.value(), "INFO replication", has("master_link_status:up"),
                        std::chrono::seconds(40)))
      << g.cli(m.value(), "INFO replication");
  // Now r is the master and m the replica, so the failover shuts r down and m becomes the master
  // again.
  Outcome fo = runScript("linux-redis/redis_failover_test.sh", env, cwd.path());
  ASSERT_EQ(fo.rc, 0) << fo.out;
  EXPECT_TRUE(contains(fo.out, "[切换] 新主节点 " + mAddr)) << fo.out;
  EXPECT_TRUE(contains(fo.out, "测试键已复制到新主节点")) << fo.out;
  // r is the old master here, and it must no longer answer.
  EXPECT_NE(g.cli(r.value(), "PING"), "PONG\n") << "the old master was not shut down";
  EXPECT_TRUE(
      contains(g.cli(s1, "SENTINEL get-master-addr-by-name mymaster"), std::to_string(m.value())));
}

TEST(SeedScripts, RedisPromoteWithoutSentinel) {
  ASSERT_TRUE(tess::test::RedisGroup::available())
      << "redis-tools is missing: run scripts/setup.sh";
  const std::string pw = "Seed_test_pw_8";
  tess::test::RedisGroup g(pw);
  auto m = g.startServer();
  ASSERT_TRUE(m.ok()) << m.error().message;
  auto r = g.startServer(m.value());
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(g.waitFor(r.value(), "INFO replication", has("master_link_status:up"),
                        std::chrono::seconds(20)));
  TempDir cwd;
  std::map<std::string, std::string> env = {
      {"REDIS_PASSWORD", pw}, {"REDIS_PORT", std::to_string(r.value())}, {"MODE", "promote"}};
  Outcome o = runScript("linux-redis/redis_manual_switch.sh", env, cwd.path());
  ASSERT_EQ(o.rc, 0) << o.out;
  EXPECT_TRUE(contains(g.cli(r.value(), "INFO replication"), "role:master"));
  // The promotion is written back, so a restart does not turn it into a replica again.
  EXPECT_FALSE(contains(tess::test::readText(g.configFile(r.value())), "replicaof"));
  ASSERT_TRUE(g.restart(r.value()).ok());
  EXPECT_TRUE(contains(g.cli(r.value(), "INFO replication"), "role:master"));
  // Promoting a server that is already master succeeds without changes.
  Outcome again = runScript("linux-redis/redis_manual_switch.sh", env, cwd.path());
  EXPECT_EQ(again.rc, 0) << again.out;
  EXPECT_TRUE(contains(again.out, "本机已是主节点")) << again.out;
  // An unknown MODE is a usage error.
  env["MODE"] = "flip";
  EXPECT_EQ(runScript("linux-redis/redis_manual_switch.sh", env, cwd.path()).rc, 2);
}

}  // namespace
