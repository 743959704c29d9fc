/*
 * Decodes API-test JSON into an ApiScript, checking every field's type and producing decoder-style
 * error messages. Also builds the run's variables and replaces "{{name}}" placeholders. It checks
 * header names and values and puts names into canonical form, all for the request builder in
 * api_exec.
 */
#include "exec/api_script.h"

#include <cstring>

namespace tess {
namespace {

// Any JSON type not listed, including null, is named "null".
std::string kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// A number also shows its value: the number 5 in place of a request gives "json: cannot unmarshal
// number 5 into field requests of type apiRequest".
Error wrongKind(const Json& v, const std::string& field, std::string_view want) {
  std::string shown = kindName(v);
  if (v.is_number()) shown += " " + dumpJson(v);
  return Error("json: cannot unmarshal " + shown + " into field " + field + " of type " +
               std::string(want));
}

// The value of `key` in `obj`, or null when absent or null; a null value leaves a field at its
// zero value, as an absent one does.
const Json* member(const Json& obj, std::string_view key) { return findKey(obj, key); }

// The "json" entries are kept in the order the parsed object iterates them, and checks report
// failures in that order.
Status decodeExpect(const Json& obj, ApiExpect& out) {
  if (!obj.is_object()) return wrongKind(obj, "requests.expect", "object");
  TESS_TRY(readField(obj, "status", out.status));
  TESS_TRY(readField(obj, "contains", out.contains));
  if (const Json* json = member(obj, "json")) {
    if (!json->is_object()) return wrongKind(*json, "requests.expect.json", "map[string]any");
    for (auto it = json->begin(); it != json->end(); ++it)
      out.json.emplace_back(it.key(), it.value());
  }
  return {};
}

Status decodeRequest(const Json& obj, ApiRequest& out) {
  // A null item decodes to an all-default request, which decodeAPIScript still appends.
  if (obj.is_null()) return {};
  if (!obj.is_object()) return wrongKind(obj, "requests", "apiRequest");
  TESS_TRY(readField(obj, "name", out.name));
  TESS_TRY(readField(obj, "method", out.method));
  TESS_TRY(readField(obj, "url", out.url));
  TESS_TRY(readField(obj, "headers", out.headers));
  TESS_TRY(readField(obj, "body", out.body));
  if (const Json* expect = member(obj, "expect")) TESS_TRY(decodeExpect(*expect, out.expect));
  TESS_TRY(readField(obj, "save", out.save));
  return {};
}

// Only visible ASCII that is not a separator is allowed: controls, space, DEL, bytes of 0x80 and
// above, and the listed separators are all rejected.
bool isTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7F) return false;
  return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

}  // namespace

Result<ApiScript> decodeAPIScript(std::string_view text) {
  Result<Json> parsed = parseJson(text);
  if (!parsed.ok()) return parsed.error();
  const Json& root = *parsed;
  ApiScript doc;
  // A document of just "null" decodes to an empty script, which execAPIWith then rejects for
  // having no requests.
  if (root.is_null()) return doc;
  if (!root.is_object()) return wrongKind(root, "(document)", "apiScript");
  TESS_TRY(readField(root, "vars", doc.vars));
  if (const Json* reqs = member(root, "requests")) {
    if (!reqs->is_array()) return wrongKind(*reqs, "requests", "[]apiRequest");
    for (const Json& item : *reqs) {
      ApiRequest r;
      // One bad request fails the whole document; requests decoded before it are discarded.
      TESS_TRY(decodeRequest(item, r));
      doc.requests.push_back(std::move(r));
    }
  }
  return doc;
}

StrMap apiVariables(const ApiScript& doc, const StrMap& env) {
  StrMap vars = doc.vars;
  for (const auto& [k, v] : env)
    if (!v.empty()) vars[k] = v;
  return vars;
}

std::string replacePlaceholders(std::string_view text, const StrMap& vars) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // Tracing "{{{{a}}}}" with a=1: the names "{{a" and "{a" are not variables, so one brace is kept
  // each time. "a" then matches, and the rest "}}" is copied as is, giving "{{1}}".
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    size_t close = text.find("}}", open + 2);
    // An unterminated "{{" leaves the rest of the text, from that brace onward, unchanged.
    if (close == std::string_view::npos) {
      i = open;
      break;
    }
    auto it = vars.find(std::string(text.substr(open + 2, close - open - 2)));
    if (it != vars.end()) {
      out += it->second;
      // Scanning resumes after the "}}", so braces inside a replaced value are never expanded.
      i = close + 2;
    } else {
      // Step one brace on, so that "{{{{a}}}}" still finds "{{a}}" inside.
      out += '{';
      i = open + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Tab is the only control byte allowed, so CR and LF are rejected; an empty value is valid.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string canonicalHeaderKey(std::string_view name) {
  if (!validHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
    // A letter is upper-cased only at the start of the name or right after a '-', so
    // "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

}  // namespace tess
