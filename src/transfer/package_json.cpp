#include "transfer/package_json.h"

#include <sstream>
#include <string>

namespace tess {

Result<Json> parseFirstJson(std::string_view text) {
  // The stream form of the parser stops after one value instead of requiring the end.
  std::istringstream in{std::string(text)};
  Json j;
  try {
    in >> j;
  } catch (const Json::exception& e) {
    std::string msg = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep the position and reason.
    if (auto p = msg.find("] "); p != std::string::npos && msg.rfind("[json.exception", 0) == 0)
      msg = msg.substr(p + 2);
    return Error(msg);
  }
  return j;
}

}  // namespace tess
