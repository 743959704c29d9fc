#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/json.h"
#include "http/request.h"
#include "http/response.h"

namespace tess {

/// An answer built as a map: its keys go out in ascending byte order.
using JsonMap = std::map<std::string, Json>;

/// Answers `value` as compact JSON in the record form plus "\n", with the JSON content type
/// and the status left as it is (200). A failure to write is ignored.
void writeJSON(http::Response& res, const Json& value);
/// Answers a map with its keys sorted.
void writeJSON(http::Response& res, const JsonMap& value);
/// Answers {"ok":"1"}, the reply of a success without data.
void writeOK(http::Response& res);
/// Answers `status` with {"error": message}.
void writeErr(http::Response& res, int status, std::string_view message);

/// Reads the whole body as UTF-8 JSON into `out`. On failure it answers 400 with
/// "读取请求体失败" (read failure), the UTF-8 message, or "请求格式错误" (not JSON) and
/// returns false; the handler then returns without answering again.
bool decodeBody(http::Request& req, http::Response& res, Json& out);

/// Reads the whole body into the record `target` (keys matched without regard to case,
/// unknown keys ignored); answers 400 as above and returns false when it cannot.
template <typename T>
bool decodeBody(http::Request& req, http::Response& res, T& target) {
  Json j;
  if (!decodeBody(req, res, j)) return false;
  if (!fromJson(j, target).ok()) {
    writeErr(res, 400, "请求格式错误");
    return false;
  }
  return true;
}

}  // namespace tess
