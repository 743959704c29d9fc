#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace tess {

/// Objects keep their keys in insertion order, as records are written.
using Json = nlohmann::ordered_json;

enum class JsonStyle { Compact, Indented };

/// The record text form: compact for answers and packages, two-blank indent (no trailing
/// newline) for record files. "<", ">", "&", U+2028, U+2029 are escaped as \u003c … and
/// every byte that is not valid UTF-8 is written as the escape \ufffd (one per byte).
/// Floating-point numbers use the shortest form that reads back ("1.5", "1e+21", "1e-7").
std::string dumpJson(const Json& value, JsonStyle style = JsonStyle::Compact);

/// Appends `s` as a JSON string, quotes included, escaped exactly as `dumpJson` writes texts.
void appendJsonString(std::string& out, std::string_view s);

/// The deepest nesting of arrays and objects that `parseJson` accepts. Copying, comparing and
/// writing a value recurse once per level, so text from a peer or a file nested without bound
/// could exhaust a thread's stack; real documents stay far below this.
inline constexpr size_t kMaxJsonDepth = 512;

/// The offset where `text` first opens a level beyond `maxDepth` or adds a value beyond
/// `maxValues`, or npos when it stays within both; a cheap scan that builds nothing.
size_t jsonShapeBreak(std::string_view text, size_t maxDepth, size_t maxValues);

/// Parses JSON text; bytes that are not valid UTF-8 read as U+FFFD. Text nested deeper than
/// kMaxJsonDepth is refused before it is parsed. The error carries the parser's message
/// (position and reason).
Result<Json> parseJson(std::string_view text);

/// True when `text` is valid UTF-8.
bool validUtf8(std::string_view text);

/// Looks up `key` in an object: exact match first, then without regard to letter case.
/// Returns nullptr when absent, null, or `obj` is not an object.
const Json* findKey(const Json& obj, std::string_view key);

// Field readers used by the records' fromJson. Each leaves `out` untouched when the key is
// absent or null and fails with an error when the value has the wrong kind.
Status readField(const Json& obj, std::string_view key, std::string& out);
Status readField(const Json& obj, std::string_view key, int64_t& out);
Status readField(const Json& obj, std::string_view key, int& out);
Status readField(const Json& obj, std::string_view key, bool& out);
Status readField(const Json& obj, std::string_view key, Time& out);
Status readField(const Json& obj, std::string_view key, std::vector<std::string>& out);
Status readField(const Json& obj, std::string_view key, std::map<std::string, std::string>& out);

/// A JSON array of texts, or null for a list that was never set.
Json stringList(const std::vector<std::string>& list, bool everSet = true);

}  // namespace tess
