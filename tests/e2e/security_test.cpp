// The executable's guards, route by route over the whole route table: cross-site requests and
// foreign Host names are refused, no path taken from a request reaches outside the data
// directory, no password leaves the process in the clear (answers, log, packages, run records
// and logs), record and key files are private, and a run's environment stays out of the logs
// unless the script prints it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "api/route_table.h"
#include "support/api_server.h"
#include "support/temp_dir.h"
#include "support/workbench.h"
#include "support/zip_files.h"
#include "transfer/zip_reader.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kHostSecret[] = "Host-Pw-5ecret-4711";
constexpr char kCloudSecret[] = "Cloud-Pw-5ecret-9902";
constexpr char kEnvHidden[] = "Env-Hidden-5ecret-31";
constexpr char kParamSecret[] = "Param-Pw-5ecret-6620";
constexpr char kEnvPrinted[] = "Env-Printed-Value-77";
constexpr char kOutside[] = "OUTSIDE-SENTINEL-0xC0FFEE";

struct Route {
  std::string method;
  std::string path;  // with {id} and {rev}
  std::string handler;
};

std::vector<Route> routes() {
  std::vector<Route> out;
  for (const RouteEntry& e : routeTable()) {
    std::string p(e.pattern);
    size_t sp = p.find(' ');
    if (sp == std::string::npos)
      out.push_back({"GET", p, std::string(e.handler)});
    else
      out.push_back({p.substr(0, sp), p.substr(sp + 1), std::string(e.handler)});
  }
  return out;
}

std::string fillPath(std::string path, const std::string& id, const std::string& rev) {
  path = std::regex_replace(path, std::regex(R"(\{id\})"), id);
  return std::regex_replace(path, std::regex(R"(\{rev\})"), rev);
}

// A run of routes that would wipe or replace the workspace, or start programs on the desktop.
bool destructive(const std::string& handler) {
  return handler == "wsClear" || handler == "wsReset" || handler == "wsImport" ||
         handler == "cloudRestore" || handler == "updateApply";
}

class Security : public ::testing::Test {
 protected:
  void SetUp() override {
    wb = std::make_unique<test::Workbench>(tmp.path());
    std::string why;
    ASSERT_TRUE(wb->start(&why)) << why;
    closedPort = test::freeLoopbackPort();
    // Sentinels next to the data directory, under the names a handler might derive.
    for (const char* name : {"outside.txt", "outside.json", "outside.log", "outside.md", "outside"})
      test::writeText(tmp / name, kOutside);

    int st = 0;
    Json host = wb->json("POST", "/api/hosts",
                         Json{{"name", "db1"}, {"addr", "127.0.0.1"}, {"port", closedPort},
                              {"user", "root"}, {"password", kHostSecret}, {"os", "linux"}},
                         &st);
    ASSERT_EQ(st, 200) << host;
    hostId = host.value("id", "");
    wb->json("POST", "/api/update/source",
             Json{{"source", "http://127.0.0.1:" + std::to_string(closedPort)}}, &st);
    wb->json("POST", "/api/cloud/config",
             Json{{"enabled", false}, {"url", "http://127.0.0.1:" + std::to_string(closedPort) + "/dav"},
                  {"user", "u"}, {"password", kCloudSecret}, {"dir", "b"}, {"keep", 3}},
             &st);
    ASSERT_EQ(st, 200);
    wb->json("POST", "/api/scripts",
             Json{{"script", {{"id", "sec-quiet"}, {"name", "quiet"}, {"file", "linux/sec_quiet.sh"},
                              {"os", "linux"}}},
                  {"content", "echo quiet start\n[ -n \"$TOKEN\" ] && echo has-token\n"}},
             &st);
    ASSERT_EQ(st, 200);
    wb->json("POST", "/api/scripts",
             Json{{"script", {{"id", "sec-print"}, {"name", "print"}, {"file", "linux/sec_print.sh"},
                              {"os", "linux"}}},
                  {"content", "echo \"shown=$SHOWN\"\n"}},
             &st);
    ASSERT_EQ(st, 200);
    // A script with a password parameter, and a schedule that keeps one.
    wb->json("POST", "/api/scripts",
             Json{{"script", {{"id", "sec-pwd"}, {"name", "pwd"}, {"file", "linux/sec_pwd.sh"},
                              {"os", "linux"},
                              {"params", {{{"name", "DB_PWD"}, {"desc", "口令"}, {"secret", true}}}}}},
                  {"content", "[ -n \"$DB_PWD\" ] && echo has-pwd\n"}},
             &st);
    ASSERT_EQ(st, 200);
    wb->json("POST", "/api/schedules",
             Json{{"scriptId", "sec-pwd"}, {"target", "local"}, {"mode", "interval"}, {"every", 60},
                  {"enabled", false}, {"env", {{"DB_PWD", kParamSecret}}}},
             &st);
    ASSERT_EQ(st, 200);
    Json doc = wb->json("POST", "/api/docs", Json{{"title", "runbook"}, {"content", "# runbook\n"}},
                        &st);
    docId = doc.value("id", "");
  }

  Json startRun(const std::string& script, const std::string& target, const Json& env) {
    int st = 0;
    Json run = wb->json("POST", "/api/runs",
                        Json{{"scriptId", script}, {"target", target}, {"env", env}}, &st);
    EXPECT_EQ(st, 200) << run;
    return test::waitRunEnd(*wb, run.value("id", ""));
  }

  // Every secret that must never be seen in the clear.
  static std::vector<std::string> secrets() { return {kHostSecret, kCloudSecret, kParamSecret}; }

  void expectNoSecret(const std::string& where, const std::string& text) {
    for (const auto& s : secrets())
      EXPECT_EQ(text.find(s), std::string::npos) << where << " shows a password";
  }

  test::TempDir tmp;
  std::unique_ptr<test::Workbench> wb;
  int closedPort = 0;
  std::string hostId, docId;
};

TEST_F(Security, CrossSiteRequestsAndForeignHostsAreRefusedOnEveryRoute) {
  Json run = startRun("sec-quiet", "local", Json::object());
  std::string runId = run.value("id", "");
  size_t checked = 0;
  for (const Route& r : routes()) {
    std::string id = r.path.find("/runs/") != std::string::npos ? runId
                     : r.path.find("/hosts/") != std::string::npos ? hostId
                     : r.path.find("/docs/") != std::string::npos ? docId
                                                                  : "sec-quiet";
    std::string target = fillPath(r.path, id, "1");
    std::string self = "127.0.0.1:" + std::to_string(wb->port());
    struct Case {
      const char* name;
      std::map<std::string, std::string> headers;
    } cases[] = {
        {"foreign origin", {{"Origin", "http://evil.invalid"}}},
        {"origin on another port", {{"Origin", "http://127.0.0.1:1"}}},
        {"null origin", {{"Origin", "null"}}},
        {"https origin of the same host", {{"Origin", "https://" + self}}},
        {"rebound host name", {{"Host", "evil.invalid:" + std::to_string(wb->port())}}},
        {"rebound host with our origin",
         {{"Host", "evil.invalid"}, {"Origin", "http://evil.invalid"}}},
    };
    for (const Case& c : cases) {
      auto headers = c.headers;
      headers["Content-Type"] = "application/json";
      auto a = wb->call(r.method, target, "{}", headers);
      ASSERT_TRUE(a.ok()) << r.method << " " << target << ": " << a.error().message;
      EXPECT_EQ(a->status, 403) << c.name << ": " << r.method << " " << target << " -> "
                                << a->body.substr(0, 200);
      ++checked;
    }
  }
  EXPECT_GE(checked, 6 * routeTable().size());
  // Nothing that was refused took effect.
  EXPECT_EQ(wb->json("GET", "/api/scripts/sec-quiet")["script"].value("id", ""), "sec-quiet");
  EXPECT_EQ(wb->json("GET", "/api/hosts").size(), 1u);
  // Our own page still gets through.
  auto own = wb->call("GET", "/api/meta", "",
                      {{"Origin", "http://127.0.0.1:" + std::to_string(wb->port())}});
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->status, 200);
}

TEST_F(Security, NoRequestPathReachesOutsideTheDataDirectory) {
  auto before = test::treeBytes(tmp.path());
  const std::vector<std::string> hostile = {
      "..",           "..%2F..%2Foutside",        "..%2F..%2Foutside.txt",
      "..%2Foutside", "%2e%2e%2F%2e%2e%2Foutside", "..%5C..%5Coutside.json",
      "%2Fetc%2Fpasswd", "....%2F%2F..%2Foutside.log", "..%2F..%2F..%2Foutside.md"};
  for (const Route& r : routes()) {
    if (destructive(r.handler) || r.path.find('{') == std::string::npos) continue;
    for (const auto& h : hostile) {
      std::string target = fillPath(r.path, h, h);
      auto a = wb->call(r.method, target, "{}", {{"Content-Type", "application/json"}});
      ASSERT_TRUE(a.ok()) << target;
      EXPECT_EQ(a->body.find(kOutside), std::string::npos) << r.method << " " << target;
      EXPECT_EQ(a->body.find("root:x:0:0"), std::string::npos) << r.method << " " << target;
    }
  }
  // Plain paths of the static file tree.
  for (std::string target : {"/../outside.txt", "/..%2Foutside.txt", "/assets/..%2F..%2Foutside.txt",
                             "/%2e%2e/%2e%2e/etc/passwd"}) {
    auto a = wb->call("GET", target);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->body.find(kOutside), std::string::npos) << target;
    EXPECT_EQ(a->body.find("root:x:0:0"), std::string::npos) << target;
  }
  // Paths inside bodies: script files, document ids and upload names.
  for (const std::string& file : std::vector<std::string>{"../../outside.txt", "/tmp/../outside.txt", "linux/../../../outside.txt",
                           "..\\..\\outside.txt", fs::path(tmp / "outside.txt").string()}) {
    int st = 0;
    wb->json("POST", "/api/scripts",
             Json{{"script", {{"name", "x"}, {"file", file}, {"os", "linux"}}}, {"content", "pwned"}},
             &st);
    auto imp = wb->call("POST", "/api/scripts/import?name=" + test::pathSegment(file), "pwned");
    ASSERT_TRUE(imp.ok());
  }
  for (std::string id : {"../outside", "../../outside", "..\\outside"}) {
    wb->json("POST", "/api/docs", Json{{"id", id}, {"title", "t"}, {"content", "pwned"}});
  }
  std::string pkg = test::makeZip({{"meta.json", R"({"name":"p","file":"../../outside.txt"})"},
                                   {"../../outside.txt", "pwned"},
                                   {"../outside.json", "pwned"}});
  auto imp = wb->call("POST", "/api/scripts/import?name=p.zip", pkg);
  ASSERT_TRUE(imp.ok());
  std::string ws = test::makeZip({{"manifest.json", R"({"app":"tessaline","version":1})"},
                                  {"scripts/../../outside.txt", "pwned"},
                                  {"logs/../../outside.log", "pwned"}});
  auto wsImp = wb->call("POST", "/api/workspace/import", ws);
  ASSERT_TRUE(wsImp.ok());
  EXPECT_NE(wsImp->status, 200);

  // Every sentinel is as it was, and nothing new appeared outside the data directory.
  auto after = test::treeBytes(tmp.path());
  for (const auto& [name, bytes] : before) {
    if (name.rfind("data/", 0) == 0 || name.rfind("config/", 0) == 0 || name.rfind("std", 0) == 0)
      continue;
    EXPECT_EQ(after[name], bytes) << name << " changed";
  }
  for (const auto& [name, bytes] : after) {
    if (name.rfind("data/", 0) == 0 || name.rfind("config/", 0) == 0 || name.rfind("std", 0) == 0)
      continue;
    EXPECT_TRUE(before.count(name)) << name << " was created outside the data directory";
  }
  // The program still serves and its data still loads after a restart.
  wb->stop(SIGTERM);
  std::string why;
  ASSERT_TRUE(wb->start(&why)) << why;
  EXPECT_EQ(wb->json("GET", "/api/scripts/sec-quiet")["script"].value("id", ""), "sec-quiet");
}

TEST_F(Security, PasswordsAndHiddenEnvironmentNeverLeaveInTheClear) {
  // Runs that touch every place a secret might end up: a host run that fails to connect, a
  // local run with a hidden and a printed environment value.
  Json hostRun = startRun("sec-quiet", hostId, Json::object());
  EXPECT_EQ(hostRun.value("status", ""), "failed") << hostRun;
  Json quiet = startRun("sec-quiet", "local", Json{{"TOKEN", kEnvHidden}});
  Json shown = startRun("sec-print", "local", Json{{"SHOWN", kEnvPrinted}});
  Json pwd = startRun("sec-pwd", "local", Json{{"DB_PWD", kParamSecret}});
  ASSERT_EQ(pwd.value("status", ""), "success") << pwd;
  auto pwdLog = wb->call("GET", "/api/runs/" + pwd.value("id", "") + "/log");
  ASSERT_TRUE(pwdLog.ok());
  EXPECT_NE(pwdLog->body.find("has-pwd"), std::string::npos) << "the script got its password";
  ASSERT_EQ(quiet.value("status", ""), "success") << quiet;
  auto quietLog = wb->call("GET", "/api/runs/" + quiet.value("id", "") + "/log");
  auto shownLog = wb->call("GET", "/api/runs/" + shown.value("id", "") + "/log");
  ASSERT_TRUE(quietLog.ok() && shownLog.ok());
  EXPECT_NE(quietLog->body.find("has-token"), std::string::npos) << "the script saw its value";
  EXPECT_EQ(quietLog->body.find(kEnvHidden), std::string::npos) << quietLog->body;
  EXPECT_NE(shownLog->body.find(std::string("shown=") + kEnvPrinted), std::string::npos)
      << "what the script prints stays in its log: " << shownLog->body;

  // Every route, asked as the page would, answers without a password.
  std::string runId = quiet.value("id", "");
  for (const Route& r : routes()) {
    // The console socket answers only WebSocket upgrades; its messages have their own test.
    // The record-change stream never ends by itself and carries list names only; its own
    // test reads it.
    if (destructive(r.handler) || r.handler == "rdpHost" || r.handler == "consoleOpen" ||
        r.handler == "consoleWS" || r.handler == "events")
      continue;
    std::string id = r.method == "DELETE"                          ? "none-such"
                     : r.path.find("/runs/") != std::string::npos  ? runId
                     : r.path.find("/hosts/") != std::string::npos ? hostId
                     : r.path.find("/docs/") != std::string::npos  ? docId
                                                                   : "sec-quiet";
    std::string target = fillPath(r.path, id, "1");
    auto a = wb->call(r.method, target, "{}", {{"Content-Type", "application/json"}});
    ASSERT_TRUE(a.ok()) << r.method << " " << target << ": " << a.error().message;
    expectNoSecret(r.method + " " + target, a->body);
  }
  // Saving a host or testing one echoes no password either.
  auto saved = wb->call("POST", "/api/hosts",
                        dumpJson(Json{{"id", hostId}, {"name", "db1"}, {"addr", "127.0.0.1"},
                                      {"port", closedPort}, {"user", "root"}, {"os", "linux"}}),
                        {{"Content-Type", "application/json"}});
  ASSERT_TRUE(saved.ok());
  expectNoSecret("host save", saved->body);
  auto tested = wb->call("POST", "/api/hosts/test",
                         dumpJson(Json{{"addr", "127.0.0.1"}, {"port", closedPort}, {"user", "root"},
                                       {"password", kHostSecret}, {"os", "linux"}}),
                         {{"Content-Type", "application/json"}});
  ASSERT_TRUE(tested.ok());
  expectNoSecret("host test", tested->body);

  // Packages: the workspace and a single script, read entry by entry.
  for (std::string target : {"/api/workspace/export", "/api/scripts/sec-quiet/export"}) {
    auto pkg = wb->call("GET", target);
    ASSERT_TRUE(pkg.ok());
    ASSERT_EQ(pkg->status, 200) << target;
    auto entries = test::unzipAll(pkg->body);
    EXPECT_FALSE(entries.empty()) << target;
    for (const auto& [name, bytes] : entries) {
      expectNoSecret(target + " " + name, bytes);
      // Run records keep their environment; run logs show only what the script printed.
      if (name.rfind("logs/", 0) == 0) {
        EXPECT_EQ(bytes.find(kEnvHidden), std::string::npos) << target << " " << name;
      }
    }
  }

  // Files at rest (records, run records and logs, the program log) and the process output.
  wb->stop(SIGTERM);
  for (const auto& [name, bytes] : test::treeBytes(tmp.path())) {
    expectNoSecret(name, bytes);
    if (name.find("logs/") != std::string::npos || name.rfind("std", 0) == 0) {
      EXPECT_EQ(bytes.find(kEnvHidden), std::string::npos) << name;
    }
  }
  // The stored passwords are still there, protected: a restart can still use them.
  std::string hosts = test::readText(wb->dataDir() / "hosts.json");
  EXPECT_NE(hosts.find("\"password\""), std::string::npos) << hosts;
  std::string scheds = test::readText(wb->dataDir() / "schedules.json");
  EXPECT_NE(scheds.find("\"DB_PWD\": \"enc:v1:"), std::string::npos) << scheds;
}

TEST_F(Security, RecordFilesAndTheKeyAreReadableByTheUserAlone) {
  startRun("sec-quiet", "local", Json::object());
  wb->stop(SIGTERM);
  size_t records = 0, keys = 0;
  for (const auto& e : fs::recursive_directory_iterator(wb->dataDir())) {
    if (!e.is_regular_file() || e.path().extension() != ".json") continue;
    if (e.path().parent_path() != wb->dataDir()) continue;  // record files sit at the top
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path() << " mode " << std::oct << (st.st_mode & 0777);
    ++records;
  }
  EXPECT_GE(records, 4u) << "catalog, hosts, runs, config at least";
  for (const auto& e : fs::recursive_directory_iterator(tmp / "config")) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path() << " mode " << std::oct << (st.st_mode & 0777);
    if (e.is_regular_file()) ++keys;
  }
  EXPECT_GE(keys, 1u) << "the key file";
}

}  // namespace
}  // namespace tess
