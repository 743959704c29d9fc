#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "http/request.h"
#include "http/response.h"

namespace tess {

/// An answer built as a map: its keys go out in ascending byte order.
using JsonMap = std::map<std::string, Json>;

/// Answers `value` as compact JSON in the record form plus "\n", with the JSON content type
/// and the status left as it is (200). A failure to write is ignored.
void writeJSON(http::Response& res, const Json& value);
/// Answers JSON text already in that form, as `writeJSON` does.
void writeJSONText(http::Response& res, std::string_view text);
/// Answers a map with its keys sorted.
void writeJSON(http::Response& res, const JsonMap& value);
/// Answers {"ok":"1"}, the reply of a success without data.
void writeOK(http::Response& res);
/// Answers `status` with {"error": message}.
void writeErr(http::Response& res, int status, std::string_view message);

/// The HTTP status for an operation's error, decided here alone by its kind: 404 for NotFound,
/// 409 for Exists, 400 for BadInput and TooLarge, `otherwise` for every other kind.
int httpStatus(const Error& e, int otherwise = 500);
/// Answers an operation's error: the status `httpStatus` gives, with {"error": message}.
void writeErr(http::Response& res, const Error& e, int otherwise = 500);

/// The body cap of the JSON endpoints that take records (hosts, services, schedules, runs,
/// settings): far more than any such record needs.
inline constexpr uint64_t kRecordBodyLimit = 1ull << 20;
/// The body cap of the endpoints that save a script or a document with its text: a text as
/// large as an upload may be (16 MiB), escaped as JSON.
inline constexpr uint64_t kTextBodyLimit = 40ull << 20;
/// A request body may nest arrays and objects this deep and hold this many values in all;
/// every record is far inside both. They bound the memory that the parsed tree may take,
/// which is many times the size of the text for nested or long arrays.
inline constexpr int kBodyMaxDepth = 64;
inline constexpr size_t kBodyMaxValues = 200'000;

/// True when the JSON text `text` nests no deeper than `maxDepth` and holds at most
/// `maxValues` values (containers included). Looks at the structure only, builds nothing.
bool jsonShapeWithin(std::string_view text, int maxDepth, size_t maxValues);

/// Reads the whole body, at most `limit` bytes, as UTF-8 JSON into `out`. On failure it
/// answers 400 with "读取请求体失败" (read failure, or "读取请求体失败: 请求体超过 …" for a
/// body over the cap), the UTF-8 message, or "请求格式错误" (not JSON, or nested or long past
/// the bounds above) and returns false; the handler then returns without answering again.
bool decodeBody(http::Request& req, http::Response& res, Json& out,
                uint64_t limit = kRecordBodyLimit);

/// Reads the whole body into the record `target` (keys matched without regard to case,
/// unknown keys ignored); answers 400 as above and returns false when it cannot.
template <typename T>
bool decodeBody(http::Request& req, http::Response& res, T& target,
                uint64_t limit = kRecordBodyLimit) {
  Json j;
  if (!decodeBody(req, res, j, limit)) return false;
  if (!fromJson(j, target).ok()) {
    writeErr(res, 400, "请求格式错误");
    return false;
  }
  return true;
}

}  // namespace tess
