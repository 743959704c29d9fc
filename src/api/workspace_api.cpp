// The workspace endpoints: figures, the package download streamed into the answer, the
// package upload, clear and reset. The three that replace or empty the workspace stop the
// live runs first, so that no run writes a log into a folder being replaced.
#include <chrono>
#include <functional>
#include <string>

#include "api/api.h"
#include "api/download.h"
#include "api/handlers.h"
#include "api/json_reply.h"
#include "core/log.h"
#include "exec/runner.h"
#include "store/store.h"
#include "transfer/workspace_package.h"

namespace tess {
namespace {

constexpr std::chrono::seconds kStopRuns{5};

void stopRuns(API& api) {
  if (api.runner) api.runner->StopAll(kStopRuns);
}

// The local time as 20250131-235959, from its RFC 3339 form 2025-01-31T23:59:59+08:00.
std::string fileStamp(Time t) {
  std::string s = Time::fromUnixSeconds(t.unixNano() / 1'000'000'000).rfc3339().substr(0, 19);
  std::string out;
  for (char c : s) {
    if (c == 'T') {
      out += '-';
    } else if (c != '-' && c != ':') {
      out += c;
    }
  }
  return out;
}

}  // namespace

namespace handlers {

// GET /api/workspace
void wsInfo(API& api, http::Request&, http::Response& res) {
  writeJSON(res, toJson(api.store.Info()));
}

// GET /api/workspace/export: once the first bytes are out the status is 200 for good, so a
// later failure can only be logged; the client gets a package without its central directory.
void wsExport(API& api, http::Request& req, http::Response& res) {
  res.setHeader("Content-Type", "application/zip");
  setAttachment(res, "tessaline-workspace-" + fileStamp(Time::now()) + ".zip");
  if (req.method() == "HEAD") return;
  if (Status st = exportWorkspace(api.store, responseSink(res)); !st)
    logLine("导出工作区失败: " + st.error().message);
}

// POST /api/workspace/import
void wsImport(API& api, http::Request& req, http::Response& res) {
  Result<std::string_view> body = req.body(kMaxWorkspacePackage);
  if (!body) {
    // A package past the cap would arrive cut off and could not be opened anyway.
    if (body.error().is(ErrorKind::TooLarge))
      return writeErr(res, 400, "无法读取 zip 导出包");
    return writeErr(res, 400, "读取导出包失败");
  }
  Result<std::unique_ptr<ZipArchive>> zip = ZipArchive::open(*body);
  if (!zip) return writeErr(res, 400, "无法读取 zip 导出包");
  // Runs are stopped only for a package that passed every check.
  std::function<void()> removeReplaced;
  if (Status st = importWorkspace(api.store, **zip, [&api] { stopRuns(api); }, &removeReplaced);
      !st)
    return writeErr(res, 400, st.error().message);
  // The answer goes out whole (with its length) before the replaced workspace, as many files
  // as the new one, is removed: the operator waits for the import, not for the clean-up.
  std::string text = dumpJson(toJson(api.store.Info()));
  res.setHeader("Content-Length", std::to_string(text.size() + 1));  // with the line feed
  writeJSONText(res, text);
  (void)res.flush();
  if (removeReplaced) removeReplaced();
}

// POST /api/workspace/clear
void wsClear(API& api, http::Request&, http::Response& res) {
  stopRuns(api);
  if (Status st = api.store.Clear(); !st) return writeErr(res, 500, st.error().message);
  writeJSON(res, toJson(api.store.Info()));
}

// POST /api/workspace/reset
void wsReset(API& api, http::Request&, http::Response& res) {
  stopRuns(api);
  if (Status st = api.store.Reset(); !st) return writeErr(res, 500, st.error().message);
  writeJSON(res, toJson(api.store.Info()));
}

}  // namespace handlers

}  // namespace tess
