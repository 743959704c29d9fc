/*
 * Turns each record type into JSON and back through one `fields` function per type, which lists
 * the keys in order with their marks. Three visitors walk that list: Writer builds a Json tree,
 * TextWriter appends the same text straight into a string, and Reader takes each field from a
 * parsed object. toJson and fromJson wrap writeRecord and readRecord for every record, while
 * appendJson and appendJsonArray use TextWriter for the catalog and for script lists. A new field
 * is added with one line in its `fields` function, and all three directions pick it up.
 */
#include "store/records.h"

#include <charconv>
#include <concepts>
#include <type_traits>

namespace tess {

namespace {

// Each record lists its fields once, in the order they are written, in a `fields` function
// that both directions walk: the writer puts every field into a JSON object, the reader takes
// each from one. A key without a mark is always written (an empty list as null); OmitEmpty
// keys are left out when empty, 0 or false; WriteOnly keys are left out likewise and are
// never read back; an Array list is written as [] even when empty.
enum class Key { Always, OmitEmpty, WriteOnly, Array };

// Matches a record type with or without const, so one `fields` template serves Writer and
// TextWriter (const record) and Reader (mutable record).
template <typename V, typename T>
concept RecordOf = std::same_as<std::remove_const_t<V>, T>;

template <RecordOf<Param> V, typename F>
void fields(V& v, F&& f) {
  f("name", v.name);
  f("default", v.defaultValue);
  f("desc", v.desc);
  f("secret", v.secret, Key::OmitEmpty);
}

template <RecordOf<Script> V, typename F>
void fields(V& v, F&& f) {
  f("id", v.id);
  f("name", v.name);
  f("file", v.file);
  f("os", v.os);
  // Left out of the file when empty; an empty lang then counts as the language the file name
  // stands for, through effectiveLang.
  f("lang", v.lang, Key::OmitEmpty);
  f("app", v.app);
  f("category", v.category);
  f("risk", v.risk);
  f("admin", v.admin, Key::OmitEmpty);
  f("desc", v.desc);
  f("usage", v.usage);
  f("args", v.args);
  f("params", v.params);
  f("files", v.files);
  f("docs", v.docs);
  f("services", v.services, Key::OmitEmpty);
  f("custom", v.custom, Key::OmitEmpty);
  f("timeoutSec", v.timeoutSec, Key::OmitEmpty);
}

template <RecordOf<Doc> V, typename F>
void fields(V& v, F&& f) {
  f("id", v.id);
  f("title", v.title);
  f("file", v.file);
  f("custom", v.custom, Key::OmitEmpty);
}

template <RecordOf<Catalog> V, typename F>
void fields(V& v, F&& f) {
  // Goes through the generic list paths: Reader clears the list when the key is absent, and
  // TextWriter writes an empty list as null.
  f("scripts", v.scripts);
  f("docs", v.docs);
}

template <RecordOf<Host> V, typename F>
void fields(V& v, F&& f) {
  f("id", v.id);
  f("name", v.name);
  f("addr", v.addr);
  f("port", v.port);
  f("user", v.user);
  f("password", v.password, Key::OmitEmpty);
  f("os", v.os);
  f("transport", v.transport, Key::OmitEmpty);
  f("https", v.https, Key::OmitEmpty);
  f("status", v.status, Key::OmitEmpty);
  f("probeOS", v.probeOS, Key::OmitEmpty);
  // A Time has no isEmpty overload, so it is written even at the zero time; a mark would not leave
  // it out either.
  f("probeAt", v.probeAt);
  f("authMethod", v.authMethod, Key::OmitEmpty);
  f("privateKey", v.privateKey, Key::OmitEmpty);
  f("passphrase", v.passphrase, Key::OmitEmpty);
  f("jumpHostId", v.jumpHostId, Key::OmitEmpty);
  // Set by the store after a load, never taken from a file or a request.
  f("keyUnreadable", v.keyUnreadable, Key::WriteOnly);
  f("passwordUnreadable", v.passwordUnreadable, Key::WriteOnly);
}

template <RecordOf<Service> V, typename F>
void fields(V& v, F&& f) {
  f("id", v.id);
  f("name", v.name);
  f("protocol", v.protocol);
  f("host", v.host);
  f("port", v.port, Key::OmitEmpty);
  f("path", v.path, Key::OmitEmpty);
  f("env", v.env, Key::OmitEmpty);
  f("desc", v.desc, Key::OmitEmpty);
}

template <RecordOf<Run> V, typename F>
void fields(V& v, F&& f) {
  f("id", v.id);
  f("scriptId", v.scriptId);
  f("scriptName", v.scriptName);
  f("target", v.target);
  f("targetOS", v.targetOS);
  f("args", v.args);
  f("env", v.env, Key::OmitEmpty);
  f("status", v.status);
  f("exitCode", v.exitCode);
  f("startedAt", v.startedAt);
  f("endedAt", v.endedAt);
  f("group", v.group, Key::OmitEmpty);
  f("origin", v.origin, Key::OmitEmpty);
  f("service", v.service, Key::OmitEmpty);
  f("timeoutSec", v.timeoutSec, Key::OmitEmpty);
}

template <RecordOf<Schedule> V, typename F>
void fields(V& v, F&& f) {
  f("id", v.id);
  f("scriptId", v.scriptId);
  f("target", v.target);
  f("args", v.args);
  f("env", v.env, Key::OmitEmpty);
  f("mode", v.mode);
  f("every", v.every);
  f("at", v.at);
  f("enabled", v.enabled);
  f("createdAt", v.createdAt);
  f("nextAt", v.nextAt);
  f("lastAt", v.lastAt);
  f("lastRunId", v.lastRunId, Key::OmitEmpty);
  f("lastStatus", v.lastStatus, Key::OmitEmpty);
  f("lastMsg", v.lastMsg, Key::OmitEmpty);
}

template <RecordOf<CloudBackup> V, typename F>
void fields(V& v, F&& f) {
  f("enabled", v.enabled);
  f("url", v.url);
  f("user", v.user);
  f("password", v.password, Key::OmitEmpty);
  f("dir", v.dir);
  f("keep", v.keep);
  f("lastAt", v.lastAt);
  f("lastName", v.lastName, Key::OmitEmpty);
  f("lastSize", v.lastSize, Key::OmitEmpty);
  f("lastMsg", v.lastMsg, Key::OmitEmpty);
}

template <RecordOf<Config> V, typename F>
void fields(V& v, F&& f) {
  f("updateSource", v.updateSource);
  f("cloud", v.cloud);
  f("maxRuns", v.maxRuns, Key::OmitEmpty);
  f("maxRunsPerHost", v.maxRunsPerHost, Key::OmitEmpty);
}

template <RecordOf<BatchEnd> V, typename F>
void fields(V& v, F&& f) {
  f("status", v.status);
  f("exitCode", v.exitCode);
  f("startedAt", v.startedAt);
  f("endedAt", v.endedAt);
}

template <RecordOf<Batch> V, typename F>
void fields(V& v, F&& f) {
  f("id", v.id);
  f("scriptId", v.scriptId);
  f("scriptName", v.scriptName, Key::OmitEmpty);
  // Written through stringList(v, true) by Writer, so an empty target list stays [] in the tree
  // rather than null.
  f("targets", v.targets, Key::Array);
  f("runIds", v.runIds, Key::Array);
  f("createdAt", v.createdAt);
  f("errors", v.errors, Key::OmitEmpty);
  f("ends", v.ends, Key::OmitEmpty);
  f("args", v.args, Key::OmitEmpty);
  f("env", v.env, Key::OmitEmpty);
  f("serviceId", v.serviceId, Key::OmitEmpty);
  f("timeoutSec", v.timeoutSec, Key::OmitEmpty);
}

// These overloads decide which types OmitEmpty and WriteOnly can drop; any other type (Time,
// nested records, CloudBackup) is always written whatever its mark.
bool isEmpty(const std::string& v) { return v.empty(); }
bool isEmpty(int64_t v) { return v == 0; }
bool isEmpty(bool v) { return !v; }
bool isEmpty(const StrMap& v) { return v.empty(); }
bool isEmpty(const std::vector<std::string>& v) { return v.empty(); }
template <typename R>
bool isEmpty(const std::vector<R>& v) {
  return v.empty();
}

// Puts each field into `j`.
struct Writer {
  Json& j;

  // The requires-expression is checked at compile time, so types without an isEmpty overload
  // simply skip the omission test.
  template <typename T>
  void operator()(const char* key, const T& v, Key k = Key::Always) {
    // Only texts, numbers, flags and lists have an empty form to leave out.
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      // Array lists return early here, so the omission test below never drops them, even when
      // empty.
      if (k == Key::Array) {
        j[key] = stringList(v, true);
        return;
      }
    }
    if constexpr (requires { isEmpty(v); }) {
      if ((k == Key::OmitEmpty || k == Key::WriteOnly) && isEmpty(v)) return;
    }
    j[key] = value(v);
  }

  static Json value(const std::string& v) { return v; }
  static Json value(int64_t v) { return v; }
  static Json value(bool v) { return v; }
  static Json value(const Time& t) { return t.rfc3339(); }
  static Json value(const StrMap& m) {
    Json obj = Json::object();
    for (const auto& [k, v] : m) obj[k] = v;  // std::map keeps the keys sorted
    return obj;
  }
  // A list of texts that was never set reads back the same from null.
  static Json value(const std::vector<std::string>& v) { return stringList(v, false); }
  template <typename R>
  static Json value(const std::vector<R>& v) {
    return toJsonList(v);
  }
  template <typename R>
  static Json value(const R& v) {
    return toJson(v);
  }
};

// Writes the text that dumpJson(toJson(record), style) gives, straight into one string: a
// large list (thousands of scripts) then costs no tree of values and no copy of it.
struct TextWriter {
  std::string& out;
  JsonStyle style;
  int depth;  // the depth of the object being written
  // Stays true until the first written field opens the object with '{'; every later field is
  // preceded by ','.
  bool first = true;

  template <typename T>
  void operator()(const char* key, const T& v, Key k = Key::Always) {
    if constexpr (requires { isEmpty(v); }) {
      if ((k == Key::OmitEmpty || k == Key::WriteOnly) && isEmpty(v)) return;
    }
    // The opening brace waits for the first field, so an object whose fields are all left out
    // becomes {} in close().
    out.push_back(first ? '{' : ',');
    first = false;
    // For example, with Indented at depth 0 each key starts a new line indented by two blanks; a
    // record nested one level deeper indents its keys by four.
    newline(out, style, depth + 1);
    appendJsonString(out, key);
    out.push_back(':');
    if (style == JsonStyle::Indented) out.push_back(' ');
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      // An Array list is written as [] even when empty, any other empty list as null.
      if (v.empty() && k != Key::Array) {
        out += "null";
        return;
      }
    }
    value(out, v, style, depth + 1);
  }

  // Closes the object opened by the first field, or writes {} when there was none.
  void close() {
    if (first) {
      out += "{}";
      return;
    }
    newline(out, style, depth);
    out.push_back('}');
  }

  static void newline(std::string& out, JsonStyle style, int depth) {
    if (style != JsonStyle::Indented) return;
    out.push_back('\n');
    // Two blanks per level, the same indent as the record file form that saveJSON writes.
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }
  static void value(std::string& out, const std::string& v, JsonStyle, int) {
    appendJsonString(out, v);
  }
  static void value(std::string& out, int64_t v, JsonStyle, int) {
    // 24 bytes hold any int64_t: the longest, the minimum value, is 20 characters with its sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
  static void value(std::string& out, bool v, JsonStyle, int) { out += v ? "true" : "false"; }
  static void value(std::string& out, const Time& t, JsonStyle, int) {
    appendJsonString(out, t.rfc3339());
  }
  // An empty map is written as {} rather than null; keys come out in the map's own order, as in
  // Writer.
  static void value(std::string& out, const StrMap& m, JsonStyle style, int depth) {
    if (m.empty()) {
      out += "{}";
      return;
    }
    bool firstKey = true;
    for (const auto& [k, v] : m) {
      out.push_back(firstKey ? '{' : ',');
      firstKey = false;
      newline(out, style, depth + 1);
      appendJsonString(out, k);
      out.push_back(':');
      if (style == JsonStyle::Indented) out.push_back(' ');
      appendJsonString(out, v);
    }
    newline(out, style, depth);
    out.push_back('}');
  }
  template <typename R>
  static void value(std::string& out, const std::vector<R>& list, JsonStyle style, int depth) {
    if (list.empty()) {
      out += "null";
      return;
    }
    array(out, list, style, depth);
  }
  template <typename R>
  static void array(std::string& out, const std::vector<R>& list, JsonStyle style, int depth) {
    if (list.empty()) {
      out += "[]";
      return;
    }
    bool firstItem = true;
    for (const R& item : list) {
      out.push_back(firstItem ? '[' : ',');
      firstItem = false;
      newline(out, style, depth + 1);
      // Each item is dispatched by overload: a string becomes a JSON string, a record a nested
      // object at one level deeper.
      value(out, item, style, depth + 1);
    }
    newline(out, style, depth);
    out.push_back(']');
  }
  // Any nested record gets a fresh TextWriter at this depth, so its keys indent one level past it
  // and its closing brace lines up with the key that holds it.
  template <typename R>
  static void value(std::string& out, const R& v, JsonStyle style, int depth) {
    TextWriter w{out, style, depth};
    fields(v, w);
    w.close();
  }
};

// Takes each field from `j`, stopping at the first that has the wrong kind.
struct Reader {
  const Json& j;
  Status status;

  template <typename T>
  void operator()(const char* key, T& v, Key k = Key::Always) {
    // After the first failure the remaining fields are skipped and `status` keeps that first
    // error; WriteOnly keys are never read, so they keep the zero value readRecord set.
    if (status.ok() && k != Key::WriteOnly) status = read(key, v);
  }

  template <typename T>
  Status read(const char* key, T& v) {
    return readField(j, key, v);
  }
  template <typename R>
  Status read(const char* key, std::vector<R>& out) {
    // An absent key empties the list, so nothing from an earlier value survives a read.
    const Json* v = findKey(j, key);
    if (v == nullptr) {
      out.clear();
      return {};
    }
    Status s = fromJsonList(*v, out);
    // The key is put before the inner error, so a bad element of `params` reports as "params: "
    // followed by its cause.
    if (!s.ok()) return s.error().wrap(std::string(key) + ": ");
    return {};
  }
  // This non-template overload is taken over the record-list template for lists of texts, which
  // readField reads directly.
  Status read(const char* key, std::vector<std::string>& v) { return readField(j, key, v); }
  // An absent key leaves the default backup settings that readRecord put in place before the walk.
  Status read(const char* key, CloudBackup& v) {
    const Json* c = findKey(j, key);
    if (c == nullptr) return {};
    Status s = fromJson(*c, v);
    if (!s.ok()) return s.error().wrap(std::string(key) + ": ");
    return {};
  }
};

template <typename T>
Json writeRecord(const T& v) {
  Json j = Json::object();
  fields(v, Writer{j});
  return j;
}

// Records are read from objects; null leaves the record at its zero value.
template <typename T>
Status readRecord(const Json& j, T& v, const char* type) {
  // Resetting first means every key missing from `j` ends at its zero value, and a read that fails
  // part-way leaves the fields read so far.
  v = T{};
  // The message names the JSON kind found and the record type asked for.
  if (!j.is_object() && !j.is_null())
    return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into " + type);
  Reader r{j, {}};
  fields(v, r);
  return r.status;
}

}  // namespace

Json toJson(const Param& v) { return writeRecord(v); }
Json toJson(const Script& v) { return writeRecord(v); }
Json toJson(const Doc& v) { return writeRecord(v); }
Json toJson(const Catalog& v) { return writeRecord(v); }
Json toJson(const Host& v) { return writeRecord(v); }
Json toJson(const Service& v) { return writeRecord(v); }
Json toJson(const Run& v) { return writeRecord(v); }
Json toJson(const Schedule& v) { return writeRecord(v); }
Json toJson(const CloudBackup& v) { return writeRecord(v); }
Json toJson(const Config& v) { return writeRecord(v); }
Json toJson(const BatchEnd& v) { return writeRecord(v); }
Json toJson(const Batch& v) { return writeRecord(v); }

// The whole catalog is written at depth 0 straight into `out`, with no Json tree in between.
void appendJson(std::string& out, const Catalog& v, JsonStyle style) {
  TextWriter::value(out, v, style, 0);
}
void appendJsonArray(std::string& out, const std::vector<Script>& list) {
  // Always compact, and always a JSON array: an empty list gives [] here, not null.
  TextWriter::array(out, list, JsonStyle::Compact, 0);
}

Status fromJson(const Json& j, Param& v) { return readRecord(j, v, "Param"); }
Status fromJson(const Json& j, Script& v) { return readRecord(j, v, "Script"); }
Status fromJson(const Json& j, Doc& v) { return readRecord(j, v, "Doc"); }
Status fromJson(const Json& j, Catalog& v) { return readRecord(j, v, "catalog"); }
Status fromJson(const Json& j, Host& v) { return readRecord(j, v, "Host"); }
Status fromJson(const Json& j, Service& v) { return readRecord(j, v, "Service"); }
Status fromJson(const Json& j, Run& v) { return readRecord(j, v, "Run"); }
Status fromJson(const Json& j, Schedule& v) { return readRecord(j, v, "Schedule"); }
Status fromJson(const Json& j, CloudBackup& v) { return readRecord(j, v, "CloudBackup"); }
Status fromJson(const Json& j, Config& v) { return readRecord(j, v, "Config"); }
Status fromJson(const Json& j, BatchEnd& v) { return readRecord(j, v, "BatchEnd"); }
Status fromJson(const Json& j, Batch& v) { return readRecord(j, v, "Batch"); }

}  // namespace tess
