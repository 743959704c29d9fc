// The self-update endpoints: the version and source in use, the operator's own source, the
// check against the release manifest and the apply.
#include "api/api.h"
#include "api/handlers.h"
#include "api/json_reply.h"
#include "core/text.h"
#include "core/version.h"
#include "platform/launch.h"
#include "store/store.h"
#include "update/download.h"
#include "update/manifest.h"
#include "update/self_update.h"
#include "update/update_source.h"

namespace tess {
namespace {

// Holds the apply right until the apply is over or handed to the swap that follows it.
class ApplyClaim {
 public:
  explicit ApplyClaim(UpdateState& state) : state_(state) {}
  ~ApplyClaim() {
    if (held_) state_.endApply();
  }
  void handOver() { held_ = false; }

 private:
  UpdateState& state_;
  bool held_ = true;
};

}  // namespace

namespace handlers {

// GET /api/update
void updateInfo(API& api, http::Request&, http::Response& res) {
  std::string own(trimSpace(api.store.Config().updateSource));
  writeJSON(res, JsonMap{
                     {"builtin", builtinSource()},
                     {"custom", !own.empty()},
                     {"source", effectiveSource(api.store)},
                     {"version", kVersion},
                 });
}

// POST /api/update/source: an empty address goes back to the built-in source.
void updateSource(API& api, http::Request& req, http::Response& res) {
  Json body;
  if (!decodeBody(req, res, body)) return;
  std::string url;
  if (!readField(body, "url", url).ok()) {
    writeErr(res, 400, "请求格式错误");
    return;
  }
  url = std::string(trimSpace(url));
  if (!url.empty() && !isHttpAddress(url)) {
    writeErr(res, 400, "升级源需为 http(s) 地址，留空则恢复内置源");
    return;
  }
  if (Status st = api.store.SetUpdateSource(url); !st.ok()) {
    writeErr(res, 500, st.error().message);
    return;
  }
  writeJSON(
      res, JsonMap{{"custom", !url.empty()}, {"ok", true}, {"source", effectiveSource(api.store)}});
}

// POST /api/update/check: the manifest is fetched anew on every call.
void updateCheck(API& api, http::Request&, http::Response& res) {
  std::string source = effectiveSource(api.store);
  auto fetched = fetchManifest(source);
  if (!fetched.ok()) {
    writeErr(res, 502, fetched.error().message);
    return;
  }
  const ReleaseManifest& m = fetched->manifest;
  writeJSON(res, JsonMap{
                     {"available", cmpVer(m.version, kVersion) == 1},
                     {"current", kVersion},
                     {"kind", m.kind},
                     {"latest", m.version},
                     {"manifest", fetched->address},
                     {"notes", m.notes},
                     {"releasedAt", m.releasedAt},
                     {"sha256", m.sha256},
                     {"source", source},
                     {"url", m.url},
                 });
}

// POST /api/update/apply
void updateApply(API& api, http::Request&, http::Response& res) {
  // Two applies would write the same files and swap the executable twice.
  if (!api.update.tryBeginApply()) {
    writeErr(res, 409, "已有升级正在进行，请稍候再试");
    return;
  }
  ApplyClaim claim(api.update);

  auto fetched = fetchManifest(effectiveSource(api.store));
  if (!fetched.ok()) {
    writeErr(res, 502, fetched.error().message);
    return;
  }
  const ReleaseManifest m = fetched->manifest;
  if (cmpVer(m.version, kVersion) != 1) {
    writeErr(res, 400, "已是最新版本，无需升级");
    return;
  }
  // fetchManifest allows only plain version texts, so the file lies directly in `upgrade`.
  const std::filesystem::path dest = api.store.Dir() / "upgrade" / releaseFileName(m);
  if (Status st = downloadRelease(m.url, dest, m.sha256); !st.ok()) {
    writeErr(res, 502, st.error().message);
    return;
  }

  if (m.kind == "setup") {
    Status ready = makeExecutable(dest);
    auto pid = ready.ok() ? launchProcess({dest, {}, dest.parent_path(), LaunchWindow::Normal})
                          : Result<long>(ready.error());
    if (!pid.ok()) {
      writeErr(res, 500, "启动安装包失败：" + pid.error().message);
      return;
    }
    releaseLaunched(*pid);
    writeJSON(res, JsonMap{{"mode", "setup"}, {"ok", true}, {"version", m.version}});
    return;
  }

  writeJSON(res, JsonMap{{"mode", "exe"}, {"ok", true}, {"version", m.version}});
  res.flush();
  SelfUpdateOptions opts = api.update.restart;
  opts.exit = api.exit;
  claim.handOver();
  api.background.spawnOrRun("self-update", [&api, dest, version = m.version, opts] {
    // On success the process ends inside; a failure leaves the program running, open to
    // another apply.
    (void)selfUpdate(dest, version, opts);
    api.update.endApply();
  });
}

}  // namespace handlers

}  // namespace tess
