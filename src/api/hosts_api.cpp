// The host inventory endpoints: list, save (with a probe in the background), delete, the
// connection test of a saved or unsaved host, and probing for reachability and OS.
#include "api/hosts_api.h"

#include <system_error>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/handler_registry.h"
#include "api/json_list.h"
#include "api/json_reply.h"
#include "core/ids.h"
#include "core/thread_guard.h"
#include "exec/host_probe.h"
#include "store/store.h"

namespace tess {
namespace {

constexpr std::string_view kAddrUserRequired = "地址与用户名必填";

// Probes the host and records the verdict. A host deleted meanwhile records nothing
// (SetHostProbe answers "host not found", which is expected here).
void probeAndRecord(API& api, const Host& host) {
  HostProbeResult p = ProbeHost(host, api.store.Dir());
  (void)api.store.SetHostProbe(host.id, p.status, p.os);
}

// GET /api/hosts
void listHosts(API& api, http::Request&, http::Response& res) { writeJSON(res, jsonArray(api.store.Hosts())); }

// POST /api/hosts: answers at once with "probing"; the probe runs in the background.
void saveHost(API& api, http::Request& req, http::Response& res) {
  Host host;
  if (!decodeBody(req, res, host)) return;
  if (host.addr.empty() || host.user.empty()) return writeErr(res, 400, kAddrUserRequired);
  if (host.os != "linux" && host.os != "windows") return writeErr(res, 400, "系统类型须为 linux 或 windows");
  if (!host.transport.empty() && host.transport != "ssh" && host.transport != "winrm")
    return writeErr(res, 400, "通道须为 ssh 或 winrm");
  if (host.os == "linux" && host.transport == "winrm") return writeErr(res, 400, "Linux 主机仅支持 SSH 通道");

  if (host.id.empty()) host.id = newID("host");
  if (host.name.empty()) host.name = host.addr;
  host.status = "probing";
  if (Status st = api.store.UpsertHost(host); !st) return writeErr(res, 500, st.error().message);

  api.background.spawn([&api, id = host.id] {
    if (std::optional<Host> saved = api.store.Host(id)) probeAndRecord(api, *saved);
  });
  writeJSON(res, JsonMap{{"id", host.id}, {"status", "probing"}});
}

// POST /api/hosts/test: checks connection data from the edit form; nothing is stored.
void testHostBody(API& api, http::Request& req, http::Response& res) {
  Host host;
  if (!decodeBody(req, res, host)) return;
  if (host.addr.empty() || host.user.empty()) return writeErr(res, 400, kAddrUserRequired);
  // The form leaves the password empty when the operator did not retype it.
  if (!host.id.empty() && host.password.empty()) {
    if (std::optional<Host> saved = api.store.Host(host.id)) {
      if (saved->passwordUnreadable) {
        std::string msg = api.store.UnreadablePasswordMessage("主机 " + saved->name);
        return writeJSON(res, JsonMap{{"error", msg}, {"ok", false}, {"output", msg}});
      }
      host.password = saved->password;
    }
  }
  if (host.os == "linux")
    host.transport = "ssh";
  else if (host.transport.empty())
    host.transport = "winrm";

  HostTestResult t = TestHost(host, api.store.Dir());
  if (t.status) return writeJSON(res, JsonMap{{"ok", true}, {"output", t.output}});
  writeJSON(res, JsonMap{{"error", t.status.error().message}, {"ok", false}, {"output", t.output}});
}

// POST /api/hosts/probe: lasts as long as the slowest probe.
void probeAll(API& api, http::Request&, http::Response& res) {
  probeHosts(api);
  writeOK(res);
}

// DELETE /api/hosts/{id}: runs, schedules and consoles that name the host stay as they are.
void deleteHost(API& api, http::Request& req, http::Response& res) {
  if (Status st = api.store.DeleteHost(req.param("id")); !st) return writeErr(res, 404, st.error().message);
  writeOK(res);
}

// POST /api/hosts/{id}/test: probes a saved host now and records the verdict.
void testHost(API& api, http::Request& req, http::Response& res) {
  std::optional<Host> host = api.store.Host(req.param("id"));
  if (!host) return writeErr(res, 404, "主机不存在");
  if (host->passwordUnreadable) {
    std::string msg = api.store.UnreadablePasswordMessage("主机 " + host->name);
    return writeJSON(
        res, JsonMap{{"error", msg}, {"ok", false}, {"output", msg}, {"status", host->status}});
  }
  HostProbeResult p = ProbeHost(*host, api.store.Dir());
  (void)api.store.SetHostProbe(host->id, p.status, p.os);
  if (p.status == "online") {
    return writeJSON(res, JsonMap{{"ok", true}, {"output", p.detail}, {"probeOS", p.os}, {"status", "online"}});
  }
  writeJSON(res, JsonMap{{"error", p.detail}, {"ok", false}, {"output", p.detail}, {"status", p.status}});
}

}  // namespace

void probeHosts(API& api) {
  std::vector<std::thread> tasks;
  for (const Host& listed : api.store.Hosts()) {
    std::optional<Host> host = api.store.Host(listed.id);
    if (!host) continue;
    // The last known OS stays visible while the probe runs.
    (void)api.store.SetHostProbe(host->id, "probing", host->probeOS);
    try {
      tasks.emplace_back(
          [&api, h = *host] { guardThread("host probe", [&] { probeAndRecord(api, h); }); });
    } catch (const std::system_error&) {
      probeAndRecord(api, *host);  // out of threads: probe this one here
    }
  }
  for (std::thread& t : tasks) t.join();
}

TESS_API_HANDLER("listHosts", listHosts);
TESS_API_HANDLER("saveHost", saveHost);
TESS_API_HANDLER("testHostBody", testHostBody);
TESS_API_HANDLER("probeAll", probeAll);
TESS_API_HANDLER("deleteHost", deleteHost);
TESS_API_HANDLER("testHost", testHost);

}  // namespace tess
