/*
 * Streams a download into an HTTP answer and marks it as a named attachment.
 */
#include "api/download.h"

namespace tess {

ByteSink responseSink(http::Response& res) {
  return [&res](std::string_view bytes) -> Status {
    if (!res.write(bytes) || !res.flush()) return Error("client went away");
    return {};
  };
}

void setAttachment(http::Response& res, std::string_view name) {
  std::string safe(name);
  // Bytes 0x80 and above pass unchanged, so UTF-8 names survive.
  for (char& c : safe)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  res.setHeader("Content-Disposition", "attachment; filename=" + safe);
}

}  // namespace tess
