#include "api/json_reply.h"

namespace tess {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

}  // namespace

void writeJSON(http::Response& res, const Json& value) {
  res.setHeader("Content-Type", kJsonType);
  res.write(dumpJson(value));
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

bool decodeBody(http::Request& req, http::Response& res, Json& out) {
  auto body = req.body();
  if (!body.ok()) {
    writeErr(res, 400, "读取请求体失败");
    return false;
  }
  if (!validUtf8(*body)) {
    writeErr(res, 400, "请求体不是合法 UTF-8（客户端编码问题，请用 UTF-8 发送）");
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
