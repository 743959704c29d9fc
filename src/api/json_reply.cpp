/*
 * Builds the JSON answers of the handlers and reads their JSON request bodies. Every answer
 * carries the UTF-8 JSON content type and ends with a newline; only writeErr sets a status, and
 * the others leave it as it is. decodeBody checks a body in a fixed order (size cap, UTF-8,
 * nesting and value counts, then parsing) and answers 400 at the first check that fails.
 */
#include "api/json_reply.h"

namespace tess {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

}  // namespace

void writeJSON(http::Response& res, const Json& value) { writeJSONText(res, dumpJson(value)); }

void writeJSONText(http::Response& res, std::string_view text) {
  res.setHeader("Content-Type", kJsonType);
  res.write(text);
  res.write("\n");
}

void writeJSON(http::Response& res, const JsonMap& value) {
  Json obj = Json::object();
  for (const auto& [k, v] : value) obj[k] = v;
  writeJSON(res, obj);
}

void writeOK(http::Response& res) { writeJSON(res, JsonMap{{"ok", "1"}}); }

void writeErr(http::Response& res, int status, std::string_view message) {
  res.setHeader("Content-Type", kJsonType);
  res.setStatus(status);
  Json obj = Json::object();
  obj["error"] = std::string(message);
  res.write(dumpJson(obj));
  res.write("\n");
}

int httpStatus(const Error& e, int otherwise) {
  switch (e.kind) {
    case ErrorKind::NotFound: return 404;
    case ErrorKind::Exists: return 409;
    case ErrorKind::BadInput:
    case ErrorKind::TooLarge: return 400;
    default: return otherwise;
  }
}

void writeErr(http::Response& res, const Error& e, int otherwise) {
  writeErr(res, httpStatus(e, otherwise), e.message);
}

bool jsonShapeWithin(std::string_view text, int maxDepth, size_t maxValues) {
  return jsonShapeBreak(text, static_cast<size_t>(maxDepth), maxValues) == std::string_view::npos;
}

bool decodeBody(http::Request& req, http::Response& res, Json& out, uint64_t limit) {
  auto body = req.body(limit);
  if (!body.ok()) {
    if (body.error().is(ErrorKind::TooLarge)) {
      // limit >> 20 shows whole MiB rounded down: kRecordBodyLimit (1 << 20) reads "1" and
      // kTextBodyLimit (40 << 20) reads "40".
      writeErr(res, 400, "读取请求体失败: 请求体超过 " + std::to_string(limit >> 20) + " MiB");
    } else {
      writeErr(res, 400, "读取请求体失败");
    }
    return false;
  }
  if (!validUtf8(*body)) {
    writeErr(res, 400, "请求体不是合法 UTF-8（客户端编码问题，请用 UTF-8 发送）");
    return false;
  }
  // The shape is checked before parsing, so a deeply nested or very long body is refused without
  // its tree ever being built.
  if (!jsonShapeWithin(*body, kBodyMaxDepth, kBodyMaxValues)) {
    writeErr(res, 400, "请求格式错误");
    return false;
  }
  auto parsed = parseJson(*body);
  if (!parsed.ok()) {
    writeErr(res, 400, "请求格式错误");
    return false;
  }
  out = std::move(*parsed);
  return true;
}

}  // namespace tess
