// The run endpoints: start, list, inspect, log, cancel, and the live event stream.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "api/handler_registry.h"
#include "api/json_reply.h"
#include "exec/runner.h"
#include "store/store.h"

namespace tess {
namespace {

// How often an idle stream looks whether its client went away.
constexpr std::chrono::milliseconds kGoneCheck{20};

// Appends the events of one line: one per piece between line feeds, carriage returns removed,
// so that no data value holds a line break.
void appendLineEvents(std::string& out, std::string_view line) {
  for (;;) {
    size_t nl = line.find('\n');
    std::string_view piece = line.substr(0, nl);
    out += "data: ";
    // Whole runs between carriage returns are appended at once: lines are usually free of them.
    for (size_t cr; (cr = piece.find('\r')) != std::string_view::npos;) {
      out.append(piece.substr(0, cr));
      piece.remove_prefix(cr + 1);
    }
    out.append(piece);
    out += "\n\n";
    if (nl == std::string_view::npos) return;
    line.remove_prefix(nl + 1);
  }
}

void appendEndEvent(std::string& out, const Run& run) {
  out += "event: end\ndata: {\"status\":" + dumpJson(Json(run.status)) +
         ",\"exitCode\":" + std::to_string(run.exitCode) + "}\n\n";
}

// POST /api/runs
void startRun(API& api, http::Request& req, http::Response& res) {
  RunRequest body;
  if (!decodeBody(req, res, body)) return;
  if (!api.runner) return writeErr(res, 500, "执行引擎未就绪");
  auto run = api.runner->Start(std::move(body));
  if (!run.ok()) return writeErr(res, 400, run.error().message);
  writeJSON(res, toJson(*run));
}

// GET /api/runs
void listRuns(API& api, http::Request&, http::Response& res) {
  Json arr = Json::array();  // [] rather than null: the page iterates the answer
  for (const auto& r : api.store.Runs()) arr.push_back(toJson(r));
  writeJSON(res, arr);
}

// GET /api/runs/{id}
void getRun(API& api, http::Request& req, http::Response& res) {
  auto run = api.store.Run(req.param("id"));
  if (!run) return writeErr(res, 404, "执行记录不存在");
  writeJSON(res, toJson(*run));
}

// GET /api/runs/{id}/log: the log as it is now, partial while the run goes on.
void runLog(API& api, http::Request& req, http::Response& res) {
  auto log = api.store.RunLog(req.param("id"));
  if (!log.ok()) return writeErr(res, 404, "日志不存在");
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.write(*log);
}

// POST /api/runs/{id}/cancel
void cancelRun(API& api, http::Request& req, http::Response& res) {
  Status st = api.runner ? api.runner->Cancel(req.param("id")) : Status(Error("执行不存在"));
  if (!st.ok()) return writeErr(res, 404, st.error().message);
  writeOK(res);
}

// Follows a run started since the program began: its lines so far, each later line as it
// comes, then the end event. A client that leaves ends the stream at once, without end event.
void streamLive(API& api, liveRun& l, http::Response& res) {
  res.setHeader("Content-Type", "text/event-stream");
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("X-Accel-Buffering", "no");
  Subscription sub = l.subscribe();
  std::string out;
  for (const auto& line : sub.snapshot) appendLineEvents(out, line);
  sub.snapshot.clear();
  res.write(out);
  if (!res.flush()) return;

  std::vector<std::string> batch;
  for (;;) {
    batch.clear();
    auto took = sub.queue->take(batch, kGoneCheck);
    if (took == LineQueue::Take::Ended) break;
    if (took == LineQueue::Take::Timeout) {
      if (res.clientGone()) return;
      continue;
    }
    // Every line taken goes out now; lines that arrived together share one flush.
    out.clear();
    for (const auto& line : batch) appendLineEvents(out, line);
    if (!res.write(out) || !res.flush()) return;  // a write to a client that left fails
  }
  // The queue ended after the end fields were set: these are the final ones.
  out.clear();
  appendEndEvent(out, api.store.RunSnapshot(l.run()));
  res.write(out);
  res.flush();
}

// Replays a run from before the program's last start from its log file.
void streamStored(API& api, const std::string& id, http::Response& res) {
  auto log = api.store.RunLog(id);
  if (!log.ok()) return writeErr(res, 404, "执行记录不存在");
  res.setHeader("Content-Type", "text/event-stream");
  res.setHeader("Cache-Control", "no-cache");
  std::string out;
  // Every piece between line feeds, the last one too: a log ending in a line feed gives a
  // last, empty event.
  appendLineEvents(out, *log);
  if (auto run = api.store.Run(id)) appendEndEvent(out, *run);
  res.write(out);
  res.flush();
}

// GET /api/runs/{id}/stream
void runStream(API& api, http::Request& req, http::Response& res) {
  std::string id = req.param("id");
  if (api.runner) {
    if (auto l = api.runner->Live(id)) return streamLive(api, *l, res);
  }
  streamStored(api, id, res);
}

}  // namespace

TESS_API_HANDLER("startRun", startRun);
TESS_API_HANDLER("listRuns", listRuns);
TESS_API_HANDLER("getRun", getRun);
TESS_API_HANDLER("runLog", runLog);
TESS_API_HANDLER("cancelRun", cancelRun);
TESS_API_HANDLER("runStream", runStream);

}  // namespace tess
