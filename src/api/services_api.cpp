// The service registry endpoints: list, create or replace, delete, and the reachability probe.
#include "api/api.h"
#include "api/handlers.h"
#include "api/json_list.h"
#include "api/json_reply.h"
#include "core/ids.h"
#include "net/service_probe.h"
#include "store/service_env.h"
#include "store/store.h"

namespace tess {
namespace {

constexpr std::string_view kNoService = "服务不存在";

}  // namespace

namespace handlers {

// GET /api/services
void listServices(API& api, http::Request&, http::Response& res) {
  writeJSON(res, jsonArray(api.store.Services()));
}

// POST /api/services and PUT /api/services/{id}: the path's id, when there is one, names the
// service whatever the body says.
void upsertService(API& api, http::Request& req, http::Response& res) {
  Service svc;
  if (!decodeBody(req, res, svc)) return;
  if (std::string id = req.param("id"); !id.empty()) svc.id = std::move(id);
  if (svc.id.empty()) svc.id = newID("svc");
  if (svc.name.empty() || svc.host.empty() || svc.protocol.empty()) {
    writeErr(res, 400, "名称 / 协议 / 地址必填");
    return;
  }
  if (svc.port < 0 || svc.port > 65535) {
    writeErr(res, 400, "端口范围 0-65535（0 表示协议默认端口）");
    return;
  }
  if (Status st = api.store.UpsertService(svc); !st.ok()) {
    writeErr(res, 500, st.error().message);
    return;
  }
  writeJSON(res, JsonMap{{"id", svc.id}, {"ok", "1"}});
}

// DELETE /api/services/{id}
void deleteService(API& api, http::Request& req, http::Response& res) {
  if (!api.store.DeleteService(req.param("id")).ok()) {
    writeErr(res, 404, kNoService);
    return;
  }
  writeOK(res);
}

// POST /api/services/{id}/probe: the service is copied first, so no store lock is held while
// the probe waits on the network. Nothing of the outcome is stored.
void probeService(API& api, http::Request& req, http::Response& res) {
  std::optional<Service> svc = api.store.Service(req.param("id"));
  if (!svc) {
    writeErr(res, 404, kNoService);
    return;
  }
  ServiceProbe p =
      probeServiceReach(ServiceTarget{svc->protocol, svc->host, svc->port, serviceURL(*svc)});
  writeJSON(res, JsonMap{{"detail", p.detail}, {"ms", p.ms}, {"ok", p.ok}});
}

}  // namespace handlers

}  // namespace tess
