/*
 * Runs an API-test script. execAPIWith loads the script text from the store, decodes it and builds
 * the variable map. It then sends each request in order through a single RequestStep, which shares
 * one HttpClient and that map across all requests. Values saved from one response are replaced
 * into the placeholders of later requests. The run exits 0 when every request passed and 1 when
 * any failed; a stop seen between requests returns -1 with no error.
 */
#include "exec/api_exec.h"

#include <algorithm>
#include <chrono>
#include <stop_token>

#include "core/text.h"
#include "core/time.h"
#include "exec/api_script.h"
#include "exec/json_path.h"
#include "exec/live_run.h"
#include "net/http_client.h"
#include "store/store.h"

namespace tess {
namespace {

// A method must obey the same token rule as a header name, so an empty method or one containing a
// space is rejected.
bool validMethod(std::string_view m) { return validHeaderName(m); }

// Sets `name` (already canonical) to `value`, replacing an earlier value of the same name.
void setHeader(std::vector<std::pair<std::string, std::string>>& headers, const std::string& name,
               std::string value) {
  // Names arrive already canonical, so "content-type" and "Content-Type" land on the same entry:
  // the later value wins and the entry keeps its first position.
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

// Everything that makes a request unusable before anything is sent; "" when it can go.
std::string buildProblem(const HttpRequest& hr) {
  // The first problem found is the one reported: the method first, then each header's name and
  // value in order.
  if (!validMethod(hr.method)) return "invalid method \"" + hr.method + "\"";
  for (const auto& [k, v] : hr.headers) {
    if (!validHeaderName(k)) return "invalid header field name \"" + k + "\"";
    // A saved response value may hold a line break; it must not start a header of its own.
    if (!validHeaderValue(v)) return "invalid header field value for \"" + k + "\"";
  }
  return "";
}

// One request of the run, sent and checked. True when it passed.
class RequestStep {
 public:
  RequestStep(LiveRun& live, HttpClient& client, std::stop_token cancel, StrMap& vars,
              const APILimits& limits)
      : live_(live), client_(client), cancel_(cancel), vars_(vars), limits_(limits) {}

  bool run(const ApiRequest& r, size_t index) {
    // An unnamed request is named by its 1-based position in the document, so the third one
    // becomes "#3".
    std::string name = r.name.empty() ? "#" + std::to_string(index) : r.name;
    std::string method = r.method.empty() ? "GET" : upperAscii(r.method);
    HttpRequest hr;
    hr.method = method;
    // Placeholders are replaced before the request line is emitted, so the log shows the URL that
    // is actually sent.
    hr.url = replacePlaceholders(r.url, vars_);
    live_.emit("[请求] " + name + " " + method + " " + hr.url);

    if (!r.body.empty()) hr.body = replacePlaceholders(r.body, vars_);
    hr.timeout = limits_.timeout;
    hr.redirects = Redirects::Follow;
    hr.maxRedirects = 10;
    hr.maxBodyBytes = limits_.bodyCap;
    hr.cancel = cancel_;
    for (const auto& [k, v] : r.headers)
      setHeader(hr.headers, canonicalHeaderKey(k), replacePlaceholders(v, vars_));
    // The lookup matches only "Content-Type", which is reliable because every name was
    // canonicalized above; the JSON default applies only when there is a body.
    if (!r.body.empty()) {
      bool typed = std::any_of(hr.headers.begin(), hr.headers.end(),
                               [](const auto& h) { return h.first == "Content-Type"; });
      if (!typed) hr.headers.emplace_back("Content-Type", "application/json");
    }
    // Validation runs after placeholder replacement, because a replaced variable value can bring
    // in a line break.
    if (std::string problem = buildProblem(hr); !problem.empty()) {
      live_.emit("[错误] " + problem);
      return false;
    }

    // A steady clock keeps wall-clock changes out of the measured time, which covers the whole
    // send including the body read.
    auto start = std::chrono::steady_clock::now();
    HttpResult res = client_.send(hr);
    int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    if (!res.ok()) {
      // An address the client cannot use never left this machine: it was not built.
      if (res.netError().kind == NetErrorKind::InvalidRequest)
        live_.emit("[错误] " + res.netError().message);
      else
        live_.emit("[错误] " + name + " " + res.netError().message);
      return false;
    }
    const HttpResponse& resp = res.value();
    // The time is rounded to whole milliseconds before formatting, so 153,400,000 ns is shown as
    // "153ms".
    live_.emit("[响应] " + name + " 状态=" + std::to_string(resp.status) +
               " 耗时=" + compactDuration(roundDuration(took, 1'000'000)) +
               " 字节=" + std::to_string(resp.bodyBytes));

    // Decoded once for all checks and saves; a body that is not JSON (or was cut) finds nothing.
    std::optional<Json> doc;
    // The body is parsed only when a JSON check or a save needs it.
    if (!r.expect.json.empty() || !r.save.empty()) {
      if (Result<Json> parsed = parseJson(resp.body); parsed.ok()) doc = std::move(*parsed);
    }
    // Checks run before saves, so a variable saved from this response cannot appear in this
    // request's own "contains" check.
    bool ok = check(r.expect, resp, doc);
    for (const auto& [var, path] : r.save) {
      // Saves run even when a check failed. A path that finds nothing leaves any earlier value of
      // the variable untouched and emits no line.
      if (const Json* v = doc ? jsonPathIn(*doc, path) : nullptr) {
        vars_[var] = jsonText(*v);
        live_.emit("[变量] " + var + " = " + vars_[var]);
      }
    }
    live_.emit((ok ? "[通过] " : "[失败] ") + name);
    return ok;
  }

 private:
  bool check(const ApiExpect& e, const HttpResponse& resp, const std::optional<Json>& doc) {
    bool ok = true;
    if (e.status != 0 && e.status != resp.status) {
      live_.emit("[断言] 状态期望 " + std::to_string(e.status) + " 实际 " +
                 std::to_string(resp.status));
      ok = false;
    }
    // The expected text is replaced at check time, yet the failure line shows it as written, with
    // its placeholders.
    if (!e.contains.empty() &&
        resp.body.find(replacePlaceholders(e.contains, vars_)) == std::string::npos) {
      live_.emit("[断言] 响应体不包含: " + e.contains);
      ok = false;
    }
    for (const auto& [path, want] : e.json) {
      const Json* got = doc ? jsonPathIn(*doc, path) : nullptr;
      // The comparison is between the text forms of the expected and actual values, not between
      // the JSON values themselves.
      std::string wantText = jsonText(want);
      if (!got || jsonText(*got) != wantText) {
        live_.emit("[断言] " + path + " 期望 " + wantText + " 实际 " +
                   (got ? jsonText(*got) : "<nil>"));
        ok = false;
      }
    }
    return ok;
  }

  // The step holds only references; execAPIWith keeps the objects they refer to alive for as long
  // as the step is used.
  LiveRun& live_;
  HttpClient& client_;
  std::stop_token cancel_;
  StrMap& vars_;
  const APILimits& limits_;
};

}  // namespace

ExecResult execAPI(const ExecCall& call) { return execAPIWith(call, APILimits{}); }

ExecResult execAPIWith(const ExecCall& call, const APILimits& limits) {
  // Any failure to read, decode or find requests returns -1 with an error, before anything is
  // sent.
  Result<std::string> content = call.store.ScriptContent(call.script.file);
  if (!content.ok()) return ExecResult::fail(content.error());
  Result<ApiScript> doc = decodeAPIScript(*content);
  if (!doc.ok()) return ExecResult::fail(doc.error().wrap("API 脚本 JSON 解析失败: "));
  if (doc->requests.empty()) return ExecResult::fail(Error("API 脚本没有 requests"));

  // Non-empty entries of the run's env override the document's vars with the same names.
  StrMap vars = apiVariables(*doc, call.req.env);
  call.live.emit("[API] 从管理机发起 " + std::to_string(doc->requests.size()) + " 个请求");

  HttpClient client;
  RequestStep step(call.live, client, call.cancel, vars, limits);
  size_t failed = 0;
  for (size_t i = 0; i < doc->requests.size(); ++i) {
    // The stop is tested only between requests; a request already in flight is aborted through
    // hr.cancel. No summary line is emitted after a stop.
    if (call.cancel.stop_requested()) return ExecResult{-1, std::nullopt};
    if (!step.run(doc->requests[i], i + 1)) ++failed;
  }
  call.live.emit("[汇总] 共 " + std::to_string(doc->requests.size()) + " 个请求，失败 " +
                 std::to_string(failed));
  return ExecResult::exited(failed == 0 ? 0 : 1);
}

}  // namespace tess
