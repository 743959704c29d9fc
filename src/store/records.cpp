#include "store/records.h"

namespace tess {

namespace {

// Keys marked omitempty are written only when they hold something.
void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void putBool(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void putMap(Json& j, const char* key, const StrMap& m) {
  if (m.empty()) return;
  Json obj = Json::object();
  for (const auto& [k, v] : m) obj[k] = v;  // std::map keeps the keys sorted
  j[key] = std::move(obj);
}

Json time(const Time& t) { return t.rfc3339(); }

// Records are read from objects; null leaves the record at its zero value.
Status expectObject(const Json& j, const char* type) {
  if (j.is_object() || j.is_null()) return {};
  return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into " + type);
}

template <typename T>
Status readList(const Json& obj, std::string_view key, std::vector<T>& out) {
  const Json* v = findKey(obj, key);
  if (v == nullptr) {
    out.clear();
    return {};
  }
  Status s = fromJsonList(*v, out);
  if (!s.ok()) return s.error().wrap(std::string(key) + ": ");
  return {};
}

}  // namespace

Json toJson(const Param& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["default"] = v.defaultValue;
  j["desc"] = v.desc;
  putBool(j, "secret", v.secret);
  return j;
}

Json toJson(const Script& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["file"] = v.file;
  j["os"] = v.os;
  putText(j, "lang", v.lang);
  j["app"] = v.app;
  j["category"] = v.category;
  j["risk"] = v.risk;
  putBool(j, "admin", v.admin);
  j["desc"] = v.desc;
  j["usage"] = v.usage;
  j["args"] = v.args;
  j["params"] = toJsonList(v.params);
  j["files"] = stringList(v.files, false);
  j["docs"] = stringList(v.docs, false);
  if (!v.services.empty()) j["services"] = stringList(v.services);
  putBool(j, "custom", v.custom);
  putInt(j, "timeoutSec", v.timeoutSec);
  return j;
}

Json toJson(const Doc& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["file"] = v.file;
  putBool(j, "custom", v.custom);
  return j;
}

Json toJson(const Catalog& v) {
  Json j = Json::object();
  j["scripts"] = toJsonList(v.scripts);
  j["docs"] = toJsonList(v.docs);
  return j;
}

Json toJson(const Host& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["addr"] = v.addr;
  j["port"] = v.port;
  j["user"] = v.user;
  putText(j, "password", v.password);
  j["os"] = v.os;
  putText(j, "transport", v.transport);
  putBool(j, "https", v.https);
  putText(j, "status", v.status);
  putText(j, "probeOS", v.probeOS);
  j["probeAt"] = time(v.probeAt);
  putBool(j, "passwordUnreadable", v.passwordUnreadable);
  return j;
}

Json toJson(const Service& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["protocol"] = v.protocol;
  j["host"] = v.host;
  putInt(j, "port", v.port);
  putText(j, "path", v.path);
  putText(j, "env", v.env);
  putText(j, "desc", v.desc);
  return j;
}

Json toJson(const Run& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["scriptId"] = v.scriptId;
  j["scriptName"] = v.scriptName;
  j["target"] = v.target;
  j["targetOS"] = v.targetOS;
  j["args"] = v.args;
  putMap(j, "env", v.env);
  j["status"] = v.status;
  j["exitCode"] = v.exitCode;
  j["startedAt"] = time(v.startedAt);
  j["endedAt"] = time(v.endedAt);
  putText(j, "group", v.group);
  putText(j, "origin", v.origin);
  putText(j, "service", v.service);
  putInt(j, "timeoutSec", v.timeoutSec);
  return j;
}

Json toJson(const Schedule& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["scriptId"] = v.scriptId;
  j["target"] = v.target;
  j["args"] = v.args;
  putMap(j, "env", v.env);
  j["mode"] = v.mode;
  j["every"] = v.every;
  j["at"] = v.at;
  j["enabled"] = v.enabled;
  j["createdAt"] = time(v.createdAt);
  j["nextAt"] = time(v.nextAt);
  j["lastAt"] = time(v.lastAt);
  putText(j, "lastRunId", v.lastRunId);
  putText(j, "lastStatus", v.lastStatus);
  putText(j, "lastMsg", v.lastMsg);
  return j;
}

Json toJson(const CloudBackup& v) {
  Json j = Json::object();
  j["enabled"] = v.enabled;
  j["url"] = v.url;
  j["user"] = v.user;
  putText(j, "password", v.password);
  j["dir"] = v.dir;
  j["keep"] = v.keep;
  j["lastAt"] = time(v.lastAt);
  putText(j, "lastName", v.lastName);
  putInt(j, "lastSize", v.lastSize);
  putText(j, "lastMsg", v.lastMsg);
  return j;
}

Json toJson(const Config& v) {
  Json j = Json::object();
  j["updateSource"] = v.updateSource;
  j["cloud"] = toJson(v.cloud);
  putInt(j, "maxRuns", v.maxRuns);
  putInt(j, "maxRunsPerHost", v.maxRunsPerHost);
  return j;
}

Json toJson(const BatchEnd& v) {
  Json j = Json::object();
  j["status"] = v.status;
  j["exitCode"] = v.exitCode;
  j["startedAt"] = time(v.startedAt);
  j["endedAt"] = time(v.endedAt);
  return j;
}

Json toJson(const Batch& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["scriptId"] = v.scriptId;
  putText(j, "scriptName", v.scriptName);
  j["targets"] = stringList(v.targets);
  j["runIds"] = stringList(v.runIds);
  j["createdAt"] = time(v.createdAt);
  if (!v.errors.empty()) j["errors"] = stringList(v.errors);
  if (!v.ends.empty()) j["ends"] = toJsonList(v.ends);
  putText(j, "args", v.args);
  putMap(j, "env", v.env);
  putText(j, "serviceId", v.serviceId);
  putInt(j, "timeoutSec", v.timeoutSec);
  return j;
}

Status fromJson(const Json& j, Param& v) {
  v = Param{};
  TESS_TRY(expectObject(j, "Param"));
  TESS_TRY(readField(j, "name", v.name));
  TESS_TRY(readField(j, "default", v.defaultValue));
  TESS_TRY(readField(j, "desc", v.desc));
  TESS_TRY(readField(j, "secret", v.secret));
  return {};
}

Status fromJson(const Json& j, Script& v) {
  v = Script{};
  TESS_TRY(expectObject(j, "Script"));
  TESS_TRY(readField(j, "id", v.id));
  TESS_TRY(readField(j, "name", v.name));
  TESS_TRY(readField(j, "file", v.file));
  TESS_TRY(readField(j, "os", v.os));
  TESS_TRY(readField(j, "lang", v.lang));
  TESS_TRY(readField(j, "app", v.app));
  TESS_TRY(readField(j, "category", v.category));
  TESS_TRY(readField(j, "risk", v.risk));
  TESS_TRY(readField(j, "admin", v.admin));
  TESS_TRY(readField(j, "desc", v.desc));
  TESS_TRY(readField(j, "usage", v.usage));
  TESS_TRY(readField(j, "args", v.args));
  TESS_TRY(readList(j, "params", v.params));
  TESS_TRY(readField(j, "files", v.files));
  TESS_TRY(readField(j, "docs", v.docs));
  TESS_TRY(readField(j, "services", v.services));
  TESS_TRY(readField(j, "custom", v.custom));
  TESS_TRY(readField(j, "timeoutSec", v.timeoutSec));
  return {};
}

Status fromJson(const Json& j, Doc& v) {
  v = Doc{};
  TESS_TRY(expectObject(j, "Doc"));
  TESS_TRY(readField(j, "id", v.id));
  TESS_TRY(readField(j, "title", v.title));
  TESS_TRY(readField(j, "file", v.file));
  TESS_TRY(readField(j, "custom", v.custom));
  return {};
}

Status fromJson(const Json& j, Catalog& v) {
  v = Catalog{};
  TESS_TRY(expectObject(j, "catalog"));
  TESS_TRY(readList(j, "scripts", v.scripts));
  TESS_TRY(readList(j, "docs", v.docs));
  return {};
}

Status fromJson(const Json& j, Host& v) {
  v = Host{};
  TESS_TRY(expectObject(j, "Host"));
  TESS_TRY(readField(j, "id", v.id));
  TESS_TRY(readField(j, "name", v.name));
  TESS_TRY(readField(j, "addr", v.addr));
  TESS_TRY(readField(j, "port", v.port));
  TESS_TRY(readField(j, "user", v.user));
  TESS_TRY(readField(j, "password", v.password));
  TESS_TRY(readField(j, "os", v.os));
  TESS_TRY(readField(j, "transport", v.transport));
  TESS_TRY(readField(j, "https", v.https));
  TESS_TRY(readField(j, "status", v.status));
  TESS_TRY(readField(j, "probeOS", v.probeOS));
  TESS_TRY(readField(j, "probeAt", v.probeAt));
  return {};
}

Status fromJson(const Json& j, Service& v) {
  v = Service{};
  TESS_TRY(expectObject(j, "Service"));
  TESS_TRY(readField(j, "id", v.id));
  TESS_TRY(readField(j, "name", v.name));
  TESS_TRY(readField(j, "protocol", v.protocol));
  TESS_TRY(readField(j, "host", v.host));
  TESS_TRY(readField(j, "port", v.port));
  TESS_TRY(readField(j, "path", v.path));
  TESS_TRY(readField(j, "env", v.env));
  TESS_TRY(readField(j, "desc", v.desc));
  return {};
}

Status fromJson(const Json& j, Run& v) {
  v = Run{};
  TESS_TRY(expectObject(j, "Run"));
  TESS_TRY(readField(j, "id", v.id));
  TESS_TRY(readField(j, "scriptId", v.scriptId));
  TESS_TRY(readField(j, "scriptName", v.scriptName));
  TESS_TRY(readField(j, "target", v.target));
  TESS_TRY(readField(j, "targetOS", v.targetOS));
  TESS_TRY(readField(j, "args", v.args));
  TESS_TRY(readField(j, "env", v.env));
  TESS_TRY(readField(j, "status", v.status));
  TESS_TRY(readField(j, "exitCode", v.exitCode));
  TESS_TRY(readField(j, "startedAt", v.startedAt));
  TESS_TRY(readField(j, "endedAt", v.endedAt));
  TESS_TRY(readField(j, "group", v.group));
  TESS_TRY(readField(j, "origin", v.origin));
  TESS_TRY(readField(j, "service", v.service));
  TESS_TRY(readField(j, "timeoutSec", v.timeoutSec));
  return {};
}

Status fromJson(const Json& j, Schedule& v) {
  v = Schedule{};
  TESS_TRY(expectObject(j, "Schedule"));
  TESS_TRY(readField(j, "id", v.id));
  TESS_TRY(readField(j, "scriptId", v.scriptId));
  TESS_TRY(readField(j, "target", v.target));
  TESS_TRY(readField(j, "args", v.args));
  TESS_TRY(readField(j, "env", v.env));
  TESS_TRY(readField(j, "mode", v.mode));
  TESS_TRY(readField(j, "every", v.every));
  TESS_TRY(readField(j, "at", v.at));
  TESS_TRY(readField(j, "enabled", v.enabled));
  TESS_TRY(readField(j, "createdAt", v.createdAt));
  TESS_TRY(readField(j, "nextAt", v.nextAt));
  TESS_TRY(readField(j, "lastAt", v.lastAt));
  TESS_TRY(readField(j, "lastRunId", v.lastRunId));
  TESS_TRY(readField(j, "lastStatus", v.lastStatus));
  TESS_TRY(readField(j, "lastMsg", v.lastMsg));
  return {};
}

Status fromJson(const Json& j, CloudBackup& v) {
  v = CloudBackup{};
  TESS_TRY(expectObject(j, "CloudBackup"));
  TESS_TRY(readField(j, "enabled", v.enabled));
  TESS_TRY(readField(j, "url", v.url));
  TESS_TRY(readField(j, "user", v.user));
  TESS_TRY(readField(j, "password", v.password));
  TESS_TRY(readField(j, "dir", v.dir));
  TESS_TRY(readField(j, "keep", v.keep));
  TESS_TRY(readField(j, "lastAt", v.lastAt));
  TESS_TRY(readField(j, "lastName", v.lastName));
  TESS_TRY(readField(j, "lastSize", v.lastSize));
  TESS_TRY(readField(j, "lastMsg", v.lastMsg));
  return {};
}

Status fromJson(const Json& j, Config& v) {
  v = Config{};
  TESS_TRY(expectObject(j, "Config"));
  TESS_TRY(readField(j, "updateSource", v.updateSource));
  if (const Json* c = findKey(j, "cloud")) {
    Status s = fromJson(*c, v.cloud);
    if (!s.ok()) return s.error().wrap("cloud: ");
  }
  TESS_TRY(readField(j, "maxRuns", v.maxRuns));
  TESS_TRY(readField(j, "maxRunsPerHost", v.maxRunsPerHost));
  return {};
}

Status fromJson(const Json& j, BatchEnd& v) {
  v = BatchEnd{};
  TESS_TRY(expectObject(j, "BatchEnd"));
  TESS_TRY(readField(j, "status", v.status));
  TESS_TRY(readField(j, "exitCode", v.exitCode));
  TESS_TRY(readField(j, "startedAt", v.startedAt));
  TESS_TRY(readField(j, "endedAt", v.endedAt));
  return {};
}

Status fromJson(const Json& j, Batch& v) {
  v = Batch{};
  TESS_TRY(expectObject(j, "Batch"));
  TESS_TRY(readField(j, "id", v.id));
  TESS_TRY(readField(j, "scriptId", v.scriptId));
  TESS_TRY(readField(j, "scriptName", v.scriptName));
  TESS_TRY(readField(j, "targets", v.targets));
  TESS_TRY(readField(j, "runIds", v.runIds));
  TESS_TRY(readField(j, "createdAt", v.createdAt));
  TESS_TRY(readField(j, "errors", v.errors));
  TESS_TRY(readList(j, "ends", v.ends));
  TESS_TRY(readField(j, "args", v.args));
  TESS_TRY(readField(j, "env", v.env));
  TESS_TRY(readField(j, "serviceId", v.serviceId));
  TESS_TRY(readField(j, "timeoutSec", v.timeoutSec));
  return {};
}

}  // namespace tess
