#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"

namespace tess {

// The persisted records. Keys are written in field order; an empty list is written as null
// (a list never set) and null reads back as an empty list. Fields marked "omitempty" are
// left out when empty, 0 or false. Time stamps are always written.

using StrMap = std::map<std::string, std::string>;

struct Param {
  std::string name;
  std::string defaultValue;  // key "default"
  std::string desc;
  bool secret = false;  // omitempty; a password: masked in records, protected at rest
};

struct Script {
  std::string id;
  std::string name;
  std::string file;
  std::string os;
  std::string lang;  // omitempty
  std::string app;
  std::string category;
  std::string risk;
  bool admin = false;  // omitempty
  std::string desc;
  std::string usage;
  std::string args;
  std::vector<Param> params;
  std::vector<std::string> files;
  std::vector<std::string> docs;
  std::vector<std::string> services;  // omitempty
  bool custom = false;                // omitempty
  int64_t timeoutSec = 0;             // omitempty; a run's time limit, 0 for none
};

struct Doc {
  std::string id;
  std::string title;
  std::string file;
  bool custom = false;  // omitempty
};

struct Catalog {
  std::vector<Script> scripts;
  std::vector<Doc> docs;
};

struct Host {
  std::string id;
  std::string name;
  std::string addr;
  int64_t port = 0;
  std::string user;
  std::string password;  // omitempty; protected at rest in record files
  std::string os;
  std::string transport;  // omitempty
  bool https = false;     // omitempty
  std::string status;     // omitempty
  std::string probeOS;    // omitempty
  Time probeAt;
  // Set when the stored password can't be unprotected with this user's key: `password` is then
  // empty and `sealedPassword` holds the stored value, which is written back unchanged until
  // the operator saves a new password. The flag is written (omitempty) for the page and never
  // read from JSON; `sealedPassword` is never serialized.
  bool passwordUnreadable = false;
  std::string sealedPassword;
  // How an SSH login proves itself: "password" (also when empty), "key" or "agent".
  std::string authMethod;  // omitempty
  std::string privateKey;  // omitempty; key text, protected at rest as the password is
  std::string passphrase;  // omitempty; the key's passphrase, protected at rest
  std::string jumpHostId;  // omitempty; the host whose connection carries SSH logins to this one
  // As for the password: set when the stored key or passphrase can't be unprotected, whose
  // stored values then wait in the sealed fields (never serialized) until a new key is saved.
  bool keyUnreadable = false;  // written omitempty for the page, never read from JSON
  std::string sealedPrivateKey;
  std::string sealedPassphrase;
};

struct Service {
  std::string id;
  std::string name;
  std::string protocol;
  std::string host;
  int64_t port = 0;   // omitempty
  std::string path;   // omitempty
  std::string env;    // omitempty
  std::string desc;   // omitempty
};

struct Run {
  std::string id;
  std::string scriptId;
  std::string scriptName;
  std::string target;
  std::string targetOS;
  std::string args;
  StrMap env;  // omitempty
  std::string status;
  int64_t exitCode = 0;
  Time startedAt;
  Time endedAt;
  std::string group;    // omitempty
  std::string origin;   // omitempty
  std::string service;  // omitempty
  int64_t timeoutSec = 0;  // omitempty; the time limit the run was given, 0 for none
};

struct Schedule {
  std::string id;
  std::string scriptId;
  std::string target;
  std::string args;
  StrMap env;  // omitempty
  std::string mode;
  int64_t every = 0;
  std::string at;
  bool enabled = false;
  Time createdAt;
  Time nextAt;
  Time lastAt;
  std::string lastRunId;   // omitempty
  std::string lastStatus;  // omitempty
  std::string lastMsg;     // omitempty
};

struct CloudBackup {
  bool enabled = false;
  std::string url;
  std::string user;
  std::string password;  // omitempty; protected at rest in record files
  std::string dir;
  int64_t keep = 0;
  Time lastAt;
  std::string lastName;  // omitempty
  int64_t lastSize = 0;  // omitempty
  std::string lastMsg;   // omitempty
  // As for Host: the stored password could not be unprotected and is kept as it was. Neither
  // field is serialized in the record file; the settings answer shows the flag.
  bool passwordUnreadable = false;
  std::string sealedPassword;
};

struct Config {
  std::string updateSource;
  CloudBackup cloud;
  // The runner's limits; 0 (absent) means the default.
  int64_t maxRuns = 0;         // omitempty
  int64_t maxRunsPerHost = 0;  // omitempty
};

/// One start of a script on several targets. `runIds[i]` is the run started on `targets[i]`,
/// empty when that start was refused; `errors[i]` then says why. `ends[i]` keeps the end of
/// the run once it ended, so that the batch still tells its outcome after the run history
/// dropped the run.
struct BatchEnd {
  std::string status;
  int64_t exitCode = 0;
  Time startedAt;
  Time endedAt;
};

struct Batch {
  std::string id;
  std::string scriptId;
  std::string scriptName;  // omitempty
  std::vector<std::string> targets;
  std::vector<std::string> runIds;
  Time createdAt;
  std::vector<std::string> errors;  // omitempty
  std::vector<BatchEnd> ends;       // omitempty
  // What each run was started with, for starting the batch again (secret values masked).
  std::string args;        // omitempty
  StrMap env;              // omitempty
  std::string serviceId;   // omitempty
  int64_t timeoutSec = 0;  // omitempty
};

// JSON form of each record. fromJson matches keys without regard to case, ignores unknown
// keys and leaves absent or null keys at their zero value; it fails only on a value of the
// wrong kind. Passwords are written as held in memory: the store protects them first.
Json toJson(const Param& v);
Json toJson(const Script& v);
Json toJson(const Doc& v);
Json toJson(const Catalog& v);
Json toJson(const Host& v);
Json toJson(const Service& v);
Json toJson(const Run& v);
Json toJson(const Schedule& v);
Json toJson(const CloudBackup& v);
Json toJson(const Config& v);
Json toJson(const BatchEnd& v);
Json toJson(const Batch& v);

Status fromJson(const Json& j, Param& v);
Status fromJson(const Json& j, Script& v);
Status fromJson(const Json& j, Doc& v);
Status fromJson(const Json& j, Catalog& v);
Status fromJson(const Json& j, Host& v);
Status fromJson(const Json& j, Service& v);
Status fromJson(const Json& j, Run& v);
Status fromJson(const Json& j, Schedule& v);
Status fromJson(const Json& j, CloudBackup& v);
Status fromJson(const Json& j, Config& v);
Status fromJson(const Json& j, BatchEnd& v);
Status fromJson(const Json& j, Batch& v);

/// The text dumpJson(toJson(v), style) gives, appended to `out` without building the values.
void appendJson(std::string& out, const Catalog& v, JsonStyle style);
/// The scripts as an answer lists them, the text dumpJson(jsonArray(list)) gives ("[]" when
/// empty), appended to `out` without building the values.
void appendJsonArray(std::string& out, const std::vector<Script>& list);

/// A list of records as a JSON array (null when empty).
template <typename T>
Json toJsonList(const std::vector<T>& list) {
  if (list.empty()) return Json(nullptr);
  Json arr = Json::array();
  for (const auto& item : list) arr.push_back(toJson(item));
  return arr;
}

/// Reads a JSON array (or null) of records.
template <typename T>
Status fromJsonList(const Json& j, std::vector<T>& out) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into a list");
  for (const auto& item : j) {
    T v;
    TESS_TRY(fromJson(item, v));
    out.push_back(std::move(v));
  }
  return {};
}

}  // namespace tess
