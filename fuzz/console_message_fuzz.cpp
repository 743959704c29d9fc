// Text frames the page sends over the console WebSocket.
#include "console/console_ws.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = tess::parseConsoleResize(tess::fuzz::asText(data, size));
  if (r && (r->cols <= 0 || r->rows <= 0)) tess::fuzz::fail("a resize to a size of 0 or less");
  return 0;
}
