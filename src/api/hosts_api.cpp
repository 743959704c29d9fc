// The host inventory endpoints: list, save (with a probe in the background), delete, the
// connection test of a saved or unsaved host, and probing for reachability and OS.
#include "api/hosts_api.h"

#include <cerrno>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "api/handlers.h"
#include "api/json_list.h"
#include "api/json_reply.h"
#include "core/ids.h"
#include "core/task_group.h"
#include "exec/host_probe.h"
#include "exec/host_settings.h"
#include "store/store.h"

namespace tess {
namespace {

constexpr std::string_view kAddrUserRequired = "地址与用户名必填";
constexpr std::string_view kBadAddr = "地址须为主机名或 IP 地址，如 192.168.1.10、db01.example.com 或 fe80::1";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits s at every sep, keeping empty pieces.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// Four decimal numbers of 0 to 255, without leading zeros (which some resolvers read as octal).
bool isIPv4(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
  }
  return true;
}

// Groups of one to four hexadecimal digits separated by colons, eight of them or fewer with
// one "::", the last two possibly written as an IPv4 address.
bool isIPv6(std::string_view s) {
  if (s.size() < 2 || s.size() > 45) return false;
  size_t gap = s.find("::");
  if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) return false;
  size_t groups = 0;
  auto count = [&](std::string_view half, bool last) {
    if (half.empty()) return true;
    auto parts = split(half, ':');
    for (size_t i = 0; i < parts.size(); i++) {
      auto p = parts[i];
      if (last && i + 1 == parts.size() && p.find('.') != std::string_view::npos) {
        if (!isIPv4(p)) return false;
        groups += 2;
        continue;
      }
      if (p.empty() || p.size() > 4) return false;
      for (char c : p)
        if (!isHex(c)) return false;
      groups++;
    }
    return true;
  };
  if (gap == std::string_view::npos) return count(s, true) && groups == 8;
  return count(s.substr(0, gap), false) && count(s.substr(gap + 2), true) && groups <= 7;
}

// Labels of letters, digits, hyphens and underscores, none empty, longer than 63 or with a
// hyphen at either end; a name whose labels are all numbers must be an IPv4 address.
bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  bool allNumeric = true;
  for (auto label : split(s, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isAlnum(c) && c != '-' && c != '_') return false;
      if (!isDigit(c)) allNumeric = false;
    }
  }
  return !allNumeric;
}

bool validHostAddr(std::string_view s) { return isIPv4(s) || isIPv6(s) || isHostName(s); }

// The jump hosts of SSH logins, as stored.
HostLookup lookupIn(API& api) {
  return [&api](const std::string& id) { return api.store.Host(id); };
}

// Refuses login settings that can't work before anything is stored or dialled.
std::string_view checkLogin(const Host& host) {
  if (!host.authMethod.empty() && host.authMethod != "password" && host.authMethod != "key" &&
      host.authMethod != "agent")
    return "认证方式须为 password、key 或 agent";
  if (host.authMethod != "" && host.authMethod != "password" && host.transport == "winrm")
    return "WinRM 通道仅支持密码认证";
  if (!host.jumpHostId.empty() && host.transport == "winrm") return "WinRM 通道不支持跳板机";
  return {};
}

// Probes the host and records the verdict. A host deleted meanwhile records nothing
// (SetHostProbe answers "host not found", which is expected here).
void probeAndRecord(API& api, const Host& host) {
  HostProbeResult p = probeHost(host, api.store.Dir(), {}, lookupIn(api));
  (void)api.store.SetHostProbe(host.id, p.status, p.os);
}

}  // namespace

namespace handlers {

// GET /api/hosts
void listHosts(API& api, http::Request&, http::Response& res) { writeJSON(res, jsonArray(api.store.Hosts())); }

// POST /api/hosts: answers at once with "probing"; the probe runs in the background.
void saveHost(API& api, http::Request& req, http::Response& res) {
  Host host;
  if (!decodeBody(req, res, host)) return;
  if (host.addr.empty() || host.user.empty()) return writeErr(res, 400, kAddrUserRequired);
  if (!validHostAddr(host.addr)) return writeErr(res, 400, kBadAddr);
  if (host.os != "linux" && host.os != "windows") return writeErr(res, 400, "系统类型须为 linux 或 windows");
  if (!host.transport.empty() && host.transport != "ssh" && host.transport != "winrm")
    return writeErr(res, 400, "通道须为 ssh 或 winrm");
  if (host.os == "linux" && host.transport == "winrm") return writeErr(res, 400, "Linux 主机仅支持 SSH 通道");
  if (host.transport.empty() && host.os == "windows") host.transport = "winrm";
  if (auto why = checkLogin(host); !why.empty()) return writeErr(res, 400, why);

  if (host.id.empty()) host.id = newID("host");
  if (host.name.empty()) host.name = host.addr;
  host.status = "probing";
  if (Status st = api.store.UpsertHost(host); !st)
    return writeErr(res, st.error().code == EINVAL ? 400 : 500, st.error().message);

  api.background.spawnOrRun("host probe", [&api, id = host.id] {
    if (std::optional<Host> saved = api.store.Host(id)) probeAndRecord(api, *saved);
  });
  writeJSON(res, JsonMap{{"id", host.id}, {"status", "probing"}});
}

// POST /api/hosts/test: checks connection data from the edit form; nothing is stored.
void testHostBody(API& api, http::Request& req, http::Response& res) {
  Host host;
  if (!decodeBody(req, res, host)) return;
  if (host.addr.empty() || host.user.empty()) return writeErr(res, 400, kAddrUserRequired);
  if (!validHostAddr(host.addr)) return writeErr(res, 400, kBadAddr);
  if (host.os == "linux")
    host.transport = "ssh";
  else if (host.transport.empty())
    host.transport = "winrm";
  if (auto why = checkLogin(host); !why.empty()) return writeErr(res, 400, why);
  // The form leaves the password empty (or sends the mask) when the operator did not retype
  // it, and likewise the key and its passphrase.
  std::optional<Host> saved = host.id.empty() ? std::nullopt : api.store.Host(host.id);
  auto unreadable = [&](const std::string& msg) {
    writeJSON(res, JsonMap{{"error", msg}, {"ok", false}, {"output", msg}});
  };
  if (host.password.empty() || host.password == kPasswordMask) {
    host.password.clear();
    if (saved) {
      if (saved->passwordUnreadable && (host.authMethod.empty() || host.authMethod == "password"))
        return unreadable(api.store.UnreadablePasswordMessage("主机 " + saved->name));
      host.password = saved->password;
    }
  }
  if (host.authMethod == "key" && (host.privateKey.empty() || host.privateKey == kPasswordMask)) {
    host.privateKey.clear();
    if (saved) {
      if (saved->keyUnreadable) return unreadable(api.store.UnreadableKeyMessage("主机 " + saved->name));
      host.privateKey = saved->privateKey;
      if (host.passphrase.empty() || host.passphrase == kPasswordMask) host.passphrase = saved->passphrase;
    }
  }
  if (host.passphrase == kPasswordMask) host.passphrase = saved ? saved->passphrase : "";
  if (!host.jumpHostId.empty() && (host.jumpHostId == host.id || !api.store.Host(host.jumpHostId)))
    return writeErr(res, 400, "跳板机不存在");

  HostTestResult t = testHost(host, api.store.Dir(), lookupIn(api));
  JsonMap answer{{"ok", t.status.ok()}, {"output", t.output}};
  if (!t.method.empty()) answer["method"] = t.method;
  if (!t.status) answer["error"] = t.status.error().message;
  writeJSON(res, answer);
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
  if (std::string msg = hostSecretsUnreadable(api.store, *host); !msg.empty()) {
    return writeJSON(
        res, JsonMap{{"error", msg}, {"ok", false}, {"output", msg}, {"status", host->status}});
  }
  HostProbeResult p = probeHost(*host, api.store.Dir(), {}, lookupIn(api));
  (void)api.store.SetHostProbe(host->id, p.status, p.os);
  if (p.status == "online") {
    JsonMap answer{{"ok", true}, {"output", p.detail}, {"probeOS", p.os}, {"status", "online"}};
    if (!p.method.empty()) answer["method"] = p.method;
    return writeJSON(res, answer);
  }
  writeJSON(res, JsonMap{{"error", p.detail}, {"ok", false}, {"output", p.detail}, {"status", p.status}});
}

}  // namespace handlers

void probeHosts(API& api) {
  // One thread per host. The group waits for every probe it started also when this loop ends
  // early by an exception: a list of joinable threads left behind that way ended the program.
  TaskGroup probes;
  for (const Host& listed : api.store.Hosts()) {
    std::optional<Host> host = api.store.Host(listed.id);
    if (!host) continue;
    // The last known OS stays visible while the probe runs.
    (void)api.store.SetHostProbe(host->id, "probing", host->probeOS);
    probes.spawnOrRun("host probe", [&api, h = *host] { probeAndRecord(api, h); });
  }
  probes.wait();
}

}  // namespace tess
