// API-test documents run through the Runner against real HTTP servers on loopback: the
// workbench's own API (the built executable) and the scripted test server for statuses,
// redirects, slow answers and large bodies.
#include "exec/api_exec.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include "exec/runner.h"
#include "support/app_process.h"
#include "support/http_call.h"
#include "support/http_test_server.h"
#include "support/run_fixture.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::runLines;
using test::runRequest;
using test::waitRun;

// Durations printed by the API executor and the end line.
const std::regex kDuration(R"(0s|[0-9]+ms|([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]{1,3})?s)");

// True when `line` matches `pattern`, in which "*" stands for any text.
bool lineMatches(const std::string& line, const std::string& pattern) {
  // Builds a regular expression from the pattern. Each "*" becomes ".*", and every other regex
  // metacharacter is escaped, so the brackets, dots and question marks in URLs stay literal. For
  // example, "状态=* 字节=4" becomes "状态=.* 字节=4". regex_match then requires the whole line to match,
  // not just a part of it.
  std::string re;
  for (char c : pattern) {
    if (c == '*') {
      re += ".*";
    } else {
      if (std::strchr(R"(\^$.|?+()[]{})", c) != nullptr) re += '\\';
      re += c;
    }
  }
  return std::regex_match(line, std::regex(re));
}

// Compares a run's lines with the expected ones; every "耗时=" must hold a duration.
void expectLines(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  // Holds every actual line, indented, so that each failure message shows the whole run and not
  // only the line that differed.
  std::string shown;
  for (const auto& l : lines) shown += "  " + l + "\n";
  // ASSERT returns from this function when the counts differ, so the loop below only indexes
  // positions that exist in both vectors.
  ASSERT_EQ(lines.size(), want.size()) << shown;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lineMatches(lines[i], want[i]))
        << "line " << i << ": " << lines[i] << "\nwant " << want[i] << "\n"
        << shown;
    // The duration is the text after "耗时=" up to the next space, or to the end of the line when no
    // space follows. For example, "[响应] x 状态=200 耗时=12ms 字节=4" yields "12ms", and kDuration must
    // match that text whole.
    if (size_t p = lines[i].find("耗时="); p != std::string::npos) {
      std::string d = lines[i].substr(p + std::strlen("耗时="));
      d = d.substr(0, d.find(' '));
      EXPECT_TRUE(std::regex_match(d, kDuration)) << lines[i];
    }
  }
}

// Shares one workbench process and one scripted HTTP server across all tests of the suite. Each
// test gets its own RunFixture and Runner, so runs and logs do not mix between tests.
class APIExec : public ::testing::Test {
 protected:
  // Starts the built workbench on a free loopback port with its data under a fresh temporary home,
  // then polls /api/meta every 50 ms for up to 20 s. The size of the meta body serves as the
  // readiness mark and also as the byte count expected in the first test. It stays 0 if the
  // workbench never answered 200.
  static void SetUpTestSuite() {
    home_ = new test::TempDir;
    appPort_ = test::freeLoopbackPort();
    app_ = new test::AppProcess({"-addr", "127.0.0.1:" + std::to_string(appPort_), "-data",
                                 (*home_ / "data").string(), "-open=false", "-no-tray"},
                                home_->path());
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      auto r = test::httpRequest(appPort_, "GET", "/api/meta");
      if (r.ok() && r->status == 200) {
        metaBytes_ = r->body.size();
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    // A failed start leaves server_ null. SetUp reports this in every test instead of the suite
    // set-up failing silently.
    auto server = test::HttpTestServer::start();
    if (server.ok()) server_ = std::move(*server).release();
  }

  // SIGTERM lets the workbench stop by itself. The wait is bounded at 10 s and its result is
  // ignored, so teardown cannot hang.
  static void TearDownTestSuite() {
    delete server_;
    app_->signal(SIGTERM);
    (void)app_->wait(10s);
    delete app_;
    delete home_;
  }

  // Fails each test with the workbench's stderr when the suite set-up could not bring a server up,
  // rather than letting every request fail later with a connection error.
  void SetUp() override {
    ASSERT_GT(metaBytes_, 0u) << "the workbench did not start: " << app_->err();
    ASSERT_NE(server_, nullptr) << "the test HTTP server did not start";
  }

  static std::string appURL() { return "http://127.0.0.1:" + std::to_string(appPort_); }
  static std::string echoURL() { return server_->url(""); }

  // Runs `doc` as an API-test script with APP and ECHO (the two servers' addresses) and `env`
  // in the run's environment; the finished record.
  tess::Run runDoc(const std::string& doc, StrMap env = {}) {
    // Every call registers the document as script "t" for linux. emplace never overwrites an
    // existing key, so an APP or ECHO already passed in env would win over the servers' addresses.
    fx.addScript("t", "api/t.api.json", "linux", doc);
    RunRequest req = runRequest("t");
    req.env = std::move(env);
    req.env.emplace("APP", appURL());
    req.env.emplace("ECHO", echoURL());
    auto run = runner.Start(req);
    EXPECT_TRUE(run.ok()) << run.error().message;
    // On a failed start, an empty Run is returned, so the caller's expectations fail instead of
    // waiting on an unknown id.
    if (!run.ok()) return {};
    return waitRun(runner, run->id);
  }

  // Reads the run's lines through the runner; the first test also compares them with what the
  // store logged.
  std::vector<std::string> lines(const tess::Run& run) { return runLines(runner, run.id); }

  // Declared before runner because members are built in declaration order and the runner is
  // constructed from this fixture's store.
  test::RunFixture fx;
  Runner runner{fx.store()};

  // Suite-wide state created in SetUpTestSuite and freed in TearDownTestSuite; static inline needs
  // no definition outside the class.
  static inline test::TempDir* home_ = nullptr;
  static inline test::AppProcess* app_ = nullptr;
  static inline test::HttpTestServer* server_ = nullptr;
  static inline int appPort_ = 0;
  static inline size_t metaBytes_ = 0;
};

TEST_F(APIExec, EveryLineOfPassingFailingAndUnsentRequests) {
  test::RefusingPort refused;
  // The expected lines show several rules. The unknown {{NOPE}} is left as written: logged
  // literally and sent percent-encoded. The unnamed second request is labelled "#2". Header names
  // arrive canonical, so x-custom-thing becomes X-Custom-Thing. The unmatched "no.such.member"
  // save gives no [变量] line. The header text "200" satisfies a numeric 200.
  tess::Run run = runDoc(R"({
    "vars": {"WHO": "Tessaline"},
    "requests": [
      {"name": "meta", "url": "{{APP}}/api/meta",
       "expect": {"status": 200, "contains": "{{WHO}}",
                  "json": {"localOS": "linux", "version": "1.4.8"}},
       "save": {"OS": "localOS", "GONE": "no.such.member"}},
      {"method": "post", "url": "{{ECHO}}/echo/{{OS}}/{{NOPE}}",
       "headers": {"x-custom-thing": "{{OS}}", "X-CODE": "200"},
       "body": "{\"who\":\"{{WHO}}\"}",
       "expect": {"status": 200,
                  "json": {"method": "POST", "path": "/echo/linux/%7B%7BNOPE%7D%7D",
                           "headers.X-Custom-Thing": "linux",
                           "headers.Content-Type": "application/json",
                           "headers.X-Code": 200,
                           "body": "{\"who\":\"Tessaline\"}"}}},
      {"name": "checks", "url": "{{ECHO}}/status/201",
       "expect": {"status": 200, "contains": "{{WHO}} was here",
                  "json": {"a": 1, "b": null}}},
      {"name": "bad url", "url": "http://[::1/x"},
      {"name": "refused", "url": "http://127.0.0.1:{{REFUSED}}/"},
      {"name": "typed", "method": "PUT", "url": "{{ECHO}}/echo",
       "headers": {"content-type": "text/plain"}, "body": "plain",
       "expect": {"json": {"headers.Content-Type": "text/plain", "method": "PUT",
                           "headers.X-Code": 200}}}
    ]})",
                         {{"REFUSED", std::to_string(refused.port())}});
  // Four of the six requests fail (checks, bad url, refused, typed), which gives status failed and
  // exit code 1.
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.exitCode, 1);
  std::string app = appURL(), echo = echoURL(), ref = std::to_string(refused.port());
  // In "checks", the server answers 201 with a 10-byte body. A member that is absent still fails
  // against null ("b 期望 <nil> 实际 <nil>"), and the contains text is shown unsubstituted. In
  // "typed", the content-type given in the document is kept, while #2, which set none, was sent as
  // application/json.
  expectLines(lines(run), {
                              "[API] 从管理机发起 6 个请求",
                              "[请求] meta GET " + app + "/api/meta",
                              "[响应] meta 状态=200 耗时=* 字节=" + std::to_string(metaBytes_),
                              "[变量] OS = linux",
                              "[通过] meta",
                              "[请求] #2 POST " + echo + "/echo/linux/{{NOPE}}",
                              "[响应] #2 状态=200 耗时=* 字节=*",
                              "[通过] #2",
                              "[请求] checks GET " + echo + "/status/201",
                              "[响应] checks 状态=201 耗时=* 字节=10",
                              "[断言] 状态期望 200 实际 201",
                              "[断言] 响应体不包含: {{WHO}} was here",
                              "[断言] a 期望 1 实际 <nil>",
                              "[断言] b 期望 <nil> 实际 <nil>",
                              "[失败] checks",
                              "[请求] bad url GET http://[::1/x",
                              "[错误] GET \"http://[::1/x\": *",
                              "[请求] refused GET http://127.0.0.1:" + ref + "/",
                              "[错误] refused GET \"http://127.0.0.1:" + ref + "/\": *",
                              "[请求] typed PUT " + echo + "/echo",
                              "[响应] typed 状态=200 耗时=* 字节=*",
                              "[断言] headers.X-Code 期望 200 实际 <nil>",
                              "[失败] typed",
                              "[汇总] 共 6 个请求，失败 4",
                              "[结束] 退出码=1 状态=failed 耗时=*",
                          });
  // The lines stored in the log must equal the runner's lines, in the same order.
  EXPECT_EQ(test::logLines(fx.store(), run.id), lines(run));
}

// A member that is present and null matches null, while an absent one does not. Path segments such
// as "params.0" index into arrays.
TEST_F(APIExec, NullAndAbsentMembersAndTextFormComparisons) {
  // The script record of a library entry whose "docs" is null.
  tess::Run run = runDoc(R"({"requests": [
      {"name": "record", "url": "{{APP}}/api/scripts/gn-api-health",
       "expect": {"json": {"script.docs": null, "script.params.0.name": "HOST",
                           "script.nope": null, "script.id": 7}}},
      {"name": "texts", "url": "{{ECHO}}/echo", "headers": {"X-Code": "200", "X-Big": "1e6"},
       "expect": {"json": {"headers.X-Code": 200, "headers.X-Big": 1000000}}},
      {"name": "numbers", "url": "{{ECHO}}/echo", "headers": {"X-Big": "1000000"},
       "expect": {"json": {"headers.X-Big": 1e6}}}
    ]})");
  // Numbers are compared in their printed text form. The expected 1000000 prints as "1e+06", which
  // equals neither the header text "1e6" nor "1000000", while "200" does equal 200. All three
  // requests fail, one assertion each.
  expectLines(lines(run), {
                              "[API] 从管理机发起 3 个请求",
                              "[请求] record GET *",
                              "[响应] record 状态=200 耗时=* 字节=*",
                              "[断言] script.nope 期望 <nil> 实际 <nil>",
                              "[断言] script.id 期望 7 实际 gn-api-health",
                              "[失败] record",
                              "[请求] texts GET *",
                              "[响应] texts 状态=200 耗时=* 字节=*",
                              // "1e6" is a text: compared as written, not as a number.
                              "[断言] headers.X-Big 期望 1e+06 实际 1e6",
                              "[失败] texts",
                              "[请求] numbers GET *",
                              "[响应] numbers 状态=200 耗时=* 字节=*",
                              "[断言] headers.X-Big 期望 1e+06 实际 1000000",
                              "[失败] numbers",
                              "[汇总] 共 3 个请求，失败 3",
                              "[结束] 退出码=1 状态=failed 耗时=*",
                          });
}

TEST_F(APIExec, SavedValuesFeedLaterRequestsInTheirTextForm) {
  // 42 as a service port and one million as a host port, read back from the lists.
  tess::Run run = runDoc(R"({"requests": [
      {"name": "service", "method": "PUT", "url": "{{APP}}/api/services/svc-apitest",
       "body": "{\"name\":\"n\",\"protocol\":\"tcp\",\"host\":\"127.0.0.1\",\"port\":42}",
       "expect": {"status": 200}},
      {"name": "host", "method": "POST", "url": "{{APP}}/api/hosts",
       "body": "{\"id\":\"host-apitest\",\"name\":\"h\",\"addr\":\"127.0.0.1\",\"user\":\"u\",\"os\":\"linux\",\"port\":1000000}",
       "expect": {"status": 200}},
      {"name": "services", "url": "{{APP}}/api/services", "save": {"SMALL": "0.port"}},
      {"name": "hosts", "url": "{{APP}}/api/hosts", "save": {"BIG": "0.port", "NAME": "0.name"}},
      {"name": "echo", "url": "{{ECHO}}/n/{{SMALL}}/{{BIG}}", "headers": {"X-Name": "{{NAME}}"},
       "expect": {"json": {"path": "/n/42/1e+06", "headers.X-Name": "h"}}}
    ]})");
  // Success needs all five requests to pass, including the echo whose path must be "/n/42/1e+06".
  // A saved number therefore reaches a later URL in the same text form that assertions print.
  EXPECT_EQ(run.status, "success");
  auto got = lines(run);
  EXPECT_NE(std::find(got.begin(), got.end(), "[变量] SMALL = 42"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "[变量] BIG = 1e+06"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "[请求] echo GET " + echoURL() + "/n/42/1e+06"),
            got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "[汇总] 共 5 个请求，失败 0"), got.end());
  // No assertion line may appear anywhere in the run.
  for (const auto& l : got) EXPECT_EQ(l.find("[断言]"), std::string::npos) << l;
}

TEST_F(APIExec, EnvironmentOverridesVarsOnlyWhenNotEmpty) {
  tess::Run run = runDoc(R"({
      "vars": {"PORT": "1", "HOST": "127.0.0.1", "WHO": "nobody"},
      "requests": [{"name": "meta", "url": "http://{{HOST}}:{{PORT}}/api/meta",
                    "expect": {"status": 200, "contains": "{{WHO}}"}}]})",
                         {{"PORT", std::to_string(appPort_)}, {"HOST", ""}, {"WHO", "Tessaline"}});
  EXPECT_EQ(run.status, "success");
  expectLines(lines(run), {
                              "[API] 从管理机发起 1 个请求",
                              "[请求] meta GET " + appURL() + "/api/meta",
                              "[响应] meta 状态=200 耗时=* 字节=*",
                              "[通过] meta",
                              "[汇总] 共 1 个请求，失败 0",
                              "[结束] 退出码=0 状态=success 耗时=*",
                          });
}

// Each document is rejected while it is read: a number where vars wants text, a string for status,
// truncated JSON, and an empty or absent requests list. Such runs log only the error and the end
// line, and they end with exit code -1 rather than 1.
TEST_F(APIExec, DocumentsThatCannotBeUsedFailBeforeAnyRequest) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"vars": {"PORT": 50001}, "requests": [{"url": "{{ECHO}}/status/200"}]})",
       "[执行错误] API 脚本 JSON 解析失败: json: cannot unmarshal number 50001 into field vars of "
       "type string"},
      {R"({"requests": [{"url": "{{ECHO}}/status/200", "expect": {"status": "200"}}]})",
       "[执行错误] API 脚本 JSON 解析失败: json: cannot unmarshal string into field status *"},
      {R"({"requests": [{"url": "{{ECHO}}/status/200"})", "[执行错误] API 脚本 JSON 解析失败: *"},
      {R"({"vars": {"A": "1"}, "requests": []})", "[执行错误] API 脚本没有 requests"},
      {R"({"vars": {"A": "1"}})", "[执行错误] API 脚本没有 requests"},
  };
  for (const Case& c : cases) {
    // Tags every failure in this iteration with the document being checked.
    SCOPED_TRACE(c.doc);
    tess::Run run = runDoc(c.doc);
    EXPECT_EQ(run.status, "failed");
    EXPECT_EQ(run.exitCode, -1);
    expectLines(lines(run), {c.error, "[结束] 退出码=-1 状态=failed 耗时=*"});
  }
}

TEST_F(APIExec, AConnectionFailureInTheMiddleCountsAndTheRunGoesOn) {
  test::RefusingPort refused;
  // A refused connection counts as one failure but does not stop the run: #3 is still sent. The
  // status endpoint answers 200 with a 10-byte body and 204 with an empty one.
  tess::Run run = runDoc(R"({"requests": [
      {"url": "{{ECHO}}/status/200", "expect": {"status": 200}},
      {"url": "http://127.0.0.1:{{REFUSED}}/x", "expect": {"status": 200}},
      {"url": "{{ECHO}}/status/204", "expect": {"status": 204}}
    ]})",
                         {{"REFUSED", std::to_string(refused.port())}});
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.exitCode, 1);
  std::string ref = "http://127.0.0.1:" + std::to_string(refused.port()) + "/x";
  expectLines(lines(run), {
                              "[API] 从管理机发起 3 个请求",
                              "[请求] #1 GET " + echoURL() + "/status/200",
                              "[响应] #1 状态=200 耗时=* 字节=10",
                              "[通过] #1",
                              "[请求] #2 GET " + ref,
                              "[错误] #2 GET \"" + ref + "\": *",
                              "[请求] #3 GET " + echoURL() + "/status/204",
                              "[响应] #3 状态=204 耗时=* 字节=0",
                              "[通过] #3",
                              "[汇总] 共 3 个请求，失败 1",
                              "[结束] 退出码=1 状态=failed 耗时=*",
                          });
}

TEST_F(APIExec, RedirectsStatusesAndABodyCutAtOneMebibyte) {
  // Ten redirects are followed to a 4-byte final answer, while an eleventh makes the request fail
  // with an error. A 404 passes when 404 is expected. The 2097152-byte body is cut at 1048576
  // bytes, its JSON assertion finds no member a, and saving the path "" logs no [变量] line.
  tess::Run run = runDoc(R"({"requests": [
      {"name": "ten", "url": "{{ECHO}}/redirect/10", "expect": {"status": 200, "contains": "done"}},
      {"name": "eleven", "url": "{{ECHO}}/redirect/11"},
      {"name": "missing", "url": "{{ECHO}}/status/404", "expect": {"status": 404}},
      {"name": "big", "url": "{{ECHO}}/bytes/2097152",
       "expect": {"status": 200, "contains": "xxxx", "json": {"a": 1}}, "save": {"WHOLE": ""}}
    ]})");
  // Exit code 1 comes from the two failures: eleven and big.
  EXPECT_EQ(run.exitCode, 1);
  expectLines(lines(run), {
                              "[API] 从管理机发起 4 个请求",
                              "[请求] ten GET " + echoURL() + "/redirect/10",
                              "[响应] ten 状态=200 耗时=* 字节=4",
                              "[通过] ten",
                              "[请求] eleven GET " + echoURL() + "/redirect/11",
                              "[错误] eleven GET *",
                              "[请求] missing GET " + echoURL() + "/status/404",
                              "[响应] missing 状态=404 耗时=* 字节=10",
                              "[通过] missing",
                              "[请求] big GET " + echoURL() + "/bytes/2097152",
                              "[响应] big 状态=200 耗时=* 字节=1048576",
                              "[断言] a 期望 1 实际 <nil>",
                              "[失败] big",
                              "[汇总] 共 4 个请求，失败 2",
                              "[结束] 退出码=1 状态=failed 耗时=*",
                          });
}

TEST_F(APIExec, AnswersNestedBeyondTheDepthBoundFindNothingAndTheRunGoesOn) {
  // 100,000 nested arrays (200 KB) once killed the whole program while the saved value was
  // written out; one level past the bound is refused too, one level within it still works.
  std::string over = std::to_string(kMaxJsonDepth), within = std::to_string(kMaxJsonDepth - 1);
  tess::Run run = runDoc(R"({"requests": [
      {"name": "deep", "url": "{{ECHO}}/nested/100000",
       "expect": {"status": 200, "json": {"ok": 1, "deep.0": []}}, "save": {"D": "deep"}},
      {"name": "over", "url": "{{ECHO}}/nested/)" + over + R"(",
       "expect": {"json": {"ok": 1}}, "save": {"D": "deep"}},
      {"name": "within", "url": "{{ECHO}}/nested/)" + within + R"(",
       "expect": {"json": {"ok": 1}}, "save": {"D": "deep"}}
    ]})");
  // deep and over fail on their assertions. Past the bound, every path reads as nil and no value
  // is saved, yet the run still reaches within.
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.exitCode, 1);
  // The saved value of within is its nested arrays written back with no spaces. For a bound of 4,
  // it would be "[[[]]]".
  std::string withinText = std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  expectLines(lines(run), {
                              "[API] 从管理机发起 3 个请求",
                              "[请求] deep GET " + echoURL() + "/nested/100000",
                              "[响应] deep 状态=200 耗时=* 字节=200016",
                              "[断言] ok 期望 1 实际 <nil>",
                              "[断言] deep.0 期望 [] 实际 <nil>",
                              "[失败] deep",
                              "[请求] over GET " + echoURL() + "/nested/" + over,
                              "[响应] over 状态=200 耗时=* 字节=*",
                              "[断言] ok 期望 1 实际 <nil>",
                              "[失败] over",
                              "[请求] within GET " + echoURL() + "/nested/" + within,
                              "[响应] within 状态=200 耗时=* 字节=*",
                              "[变量] D = " + withinText,
                              "[通过] within",
                              "[汇总] 共 3 个请求，失败 2",
                              "[结束] 退出码=1 状态=failed 耗时=*",
                          });
}

TEST_F(APIExec, CancelAbortsTheRequestInFlight) {
  // Starts the run directly instead of through runDoc, so that the test can cancel it while the
  // first request waits on a 20-second answer.
  fx.addScript("t", "api/t.api.json", "linux", R"({"requests": [
      {"name": "slow", "url": "{{ECHO}}/slow/20000"},
      {"name": "after", "url": "{{ECHO}}/status/200"}
    ]})");
  RunRequest req = runRequest("t");
  req.env = {{"ECHO", echoURL()}};
  auto started = runner.Start(req);
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits until at least two lines exist (the [API] line and the slow [请求] line), giving up after
  // 10 s.
  while (runLines(runner, started->id).size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);  // the request is on its way
  ASSERT_TRUE(runner.Cancel(started->id).ok());
  // Far less than the 20 s the server waits: the request was aborted, not waited out.
  tess::Run run = waitRun(runner, started->id, 10s);
  // A canceled run ends with exit code -1. The request in flight logs an error, and "after" is
  // never requested.
  EXPECT_EQ(run.status, "canceled");
  EXPECT_EQ(run.exitCode, -1);
  expectLines(lines(run), {
                              "[API] 从管理机发起 2 个请求",
                              "[请求] slow GET " + echoURL() + "/slow/20000",
                              "[错误] slow GET \"" + echoURL() + "/slow/20000\": *",
                              "[已取消]",
                              "[结束] 退出码=-1 状态=canceled 耗时=*",
                          });
}

TEST_F(APIExec, TimeOutsUntrustedCertificatesAndLineBreaksInHeaderValues) {
  // Combines three checks: a runner whose API executor times out after 1 s, a TLS server with a
  // self-made certificate, and a saved body that contains CR LF.
  test::TempDir dir;
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null";
  // Needs the openssl command on PATH. Its stderr is dropped, and any non-zero status fails the
  // test here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto tls = test::HttpTestServer::start(cert, key);
  ASSERT_TRUE(tls.ok()) << tls.error().message;

  // One second instead of thirty, so that a slow answer runs out of time quickly.
  RunnerOptions opts;
  // Only the API executor is replaced. The body cap stays kAPIBodyCap, so the timeout is the one
  // difference from the default executor.
  opts.executors.api = [](const ExecCall& c) { return execAPIWith(c, APILimits{1s, kAPIBodyCap}); };
  Runner shortRunner(fx.store(), opts);
  fx.addScript("t", "api/t.api.json", "linux", R"({"requests": [
      {"name": "slow", "url": "{{ECHO}}/slow/5000"},
      {"name": "tls", "url": "{{TLS}}"},
      {"name": "echo", "method": "POST", "url": "{{ECHO}}/echo", "body": "a\r\nX-Injected: 1",
       "save": {"INJ": "body"}},
      {"name": "inject", "url": "{{ECHO}}/echo", "headers": {"X-Val": "{{INJ}}"}}
    ]})");
  RunRequest req = runRequest("t");
  req.env = {{"ECHO", echoURL()}, {"TLS", (*tls)->url("/status/200")}};
  auto started = shortRunner.Start(req);
  ASSERT_TRUE(started.ok()) << started.error().message;
  tess::Run run = waitRun(shortRunner, started->id);
  // Three requests fail: slow times out after 1 s of a 5 s wait, tls is refused, and inject is
  // never sent. echo passes and saves its body with the CR LF intact.
  EXPECT_EQ(run.exitCode, 1);
  std::string slow = echoURL() + "/slow/5000", secure = (*tls)->url("/status/200");
  expectLines(runLines(shortRunner, run.id),
              {
                  "[API] 从管理机发起 4 个请求",
                  "[请求] slow GET " + slow,
                  "[错误] slow GET \"" + slow + "\": *timed out*",
                  "[请求] tls GET " + secure,
                  // The certificate is checked: a self-made one is refused.
                  "[错误] tls GET \"" + secure + "\": *certificate*",
                  "[请求] echo POST " + echoURL() + "/echo",
                  "[响应] echo 状态=200 耗时=* 字节=*",
                  "[变量] INJ = a\r\nX-Injected: 1",
                  "[通过] echo",
                  "[请求] inject GET " + echoURL() + "/echo",
                  // A line break from a response never reaches the wire as a header of its own.
                  "[错误] invalid header field value for \"X-Val\"",
                  "[汇总] 共 4 个请求，失败 3",
                  "[结束] 退出码=1 状态=failed 耗时=*",
              });
}

// Runs built-in library entries from a freshly opened store against the workbench. Each must
// succeed and contain a few known lines; the rest of its log is not compared.
TEST_F(APIExec, BuiltInLibraryDocumentsPassAgainstTheWorkbench) {
  // The library's API samples are marked for Windows; they run on this machine whatever its
  // system is.
  test::StoreFixture storeFx;
  auto store = storeFx.mustOpen();
  ASSERT_TRUE(store);
  Runner localRunner(*store);
  struct Case {
    const char* id;
    std::vector<std::string> someLines;
  } cases[] = {
      {"api-demo",
       {"[请求] 读取程序信息 GET " + appURL() + "/api/meta", "[变量] VERSION = 1.4.8",
        "[通过] 列出脚本（请求头携带版本号）", "[汇总] 共 2 个请求，失败 0"}},
      {"gn-api-health",
       {"[请求] meta GET " + appURL() + "/api/meta", "[变量] LOCAL_OS = linux", "[通过] hosts",
        "[汇总] 共 3 个请求，失败 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    RunRequest req = runRequest(c.id);
    // PORT is the only value supplied, and the requested URLs must still come out as appURL().
    req.env = {{"PORT", std::to_string(appPort_)}};
    auto started = localRunner.Start(req);
    ASSERT_TRUE(started.ok()) << started.error().message;
    tess::Run run = waitRun(localRunner, started->id);
    auto got = runLines(localRunner, run.id);
    std::string shown;
    for (const auto& l : got) shown += "  " + l + "\n";
    EXPECT_EQ(run.status, "success") << shown;
    EXPECT_EQ(run.exitCode, 0);
    for (const auto& want : c.someLines)
      EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want << "\n" << shown;
  }
}

}  // namespace
}  // namespace tess
