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

bool jsonShapeWithin(std::string_view text, int maxDepth, size_t maxValues) {
  int depth = 0;
  size_t values = 1;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      case ',':
      case ':':
        // Each separator adds a value: an element, or an object member's key and value.
        if (++values > maxValues) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

bool decodeBody(http::Request& req, http::Response& res, Json& out, uint64_t limit) {
  auto body = req.body(limit);
  if (!body.ok()) {
    if (body.error().message.ends_with("too large")) {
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
