// The cloud backup endpoints: settings, connection test, backup, listing, restore and delete.
// Every failure of a WebDAV conversation answers 502 with the operator's message as it came.
#include <string>

#include "api/api.h"
#include "api/handlers.h"
#include "api/json_reply.h"
#include "cloud/cloud_mgr.h"
#include "cloud/cloud_settings.h"
#include "store/store.h"

namespace tess {
namespace {

// The shell always builds the manager; an API without one (some tests) cannot back up.
bool haveCloud(API& api, http::Response& res) {
  if (api.cloud) return true;
  writeErr(res, 500, "cloud backup manager not started");
  return false;
}

// Reads {"name": "..."}; answers 400 as the body readers do when it cannot.
bool readName(http::Request& req, http::Response& res, std::string& name) {
  Json body;
  if (!decodeBody(req, res, body)) return false;
  if (!body.is_object() || !readField(body, "name", name).ok()) {
    writeErr(res, 400, "请求格式错误");
    return false;
  }
  return true;
}

Json okTrue() {
  Json j = Json::object();
  j["ok"] = true;
  return j;
}

}  // namespace

namespace handlers {

// GET /api/cloud
void cloudInfo(API& api, http::Request&, http::Response& res) {
  writeJSON(res, cloudInfoJson(api.store.Config().cloud));
}

// POST /api/cloud/config: an empty password keeps the stored one; the last-result fields
// are never taken from the request.
void cloudConfig(API& api, http::Request& req, http::Response& res) {
  CloudBackup sent;
  if (!decodeBody(req, res, sent)) return;
  Result<CloudBackup> clean = cleanCloudSettings(std::move(sent));
  if (!clean) return writeErr(res, 400, clean.error().message);
  if (Status st = api.store.SetCloud(*clean); !st) return writeErr(res, 500, st.error().message);
  writeJSON(res, cloudInfoJson(api.store.Config().cloud));
}

// POST /api/cloud/test: the saved settings, not a request body.
void cloudTest(API& api, http::Request&, http::Response& res) {
  if (!haveCloud(api, res)) return;
  if (Status st = api.cloud->Test(); !st) return writeErr(res, 502, st.error().message);
  writeJSON(res, okTrue());
}

// POST /api/cloud/backup
void cloudBackup(API& api, http::Request&, http::Response& res) {
  if (!haveCloud(api, res)) return;
  Result<std::string> name = api.cloud->Backup();
  if (!name) return writeErr(res, 502, name.error().message);
  JsonMap out;
  out["ok"] = true;
  out["name"] = *name;
  out["size"] = api.store.Config().cloud.lastSize;
  writeJSON(res, out);
}

// GET /api/cloud/list
void cloudList(API& api, http::Request&, http::Response& res) {
  if (!haveCloud(api, res)) return;
  Result<std::vector<CloudItem>> items = api.cloud->List(api.store.Config().cloud);
  if (!items) return writeErr(res, 502, items.error().message);
  Json list = Json::array();
  for (const CloudItem& item : *items) list.push_back(toJson(item));
  JsonMap out;
  out["items"] = std::move(list);
  writeJSON(res, out);
}

// POST /api/cloud/restore
void cloudRestore(API& api, http::Request& req, http::Response& res) {
  if (!haveCloud(api, res)) return;
  std::string name;
  if (!readName(req, res, name)) return;
  if (Status st = api.cloud->Restore(name); !st) return writeErr(res, 502, st.error().message);
  writeJSON(res, toJson(api.store.Info()));
}

// POST /api/cloud/delete
void cloudDelete(API& api, http::Request& req, http::Response& res) {
  if (!haveCloud(api, res)) return;
  std::string name;
  if (!readName(req, res, name)) return;
  if (Status st = api.cloud->Remove(name); !st) return writeErr(res, 502, st.error().message);
  writeJSON(res, okTrue());
}

}  // namespace handlers

}  // namespace tess
