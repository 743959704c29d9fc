// API-test documents and the dotted JSON paths of their checks. The first line of the input is
// a path, the rest a document or response body.
#include "exec/api_script.h"
#include "exec/json_path.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = tess::fuzz::asText(data, size);
  size_t nl = in.find('\n');
  std::string_view path = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  if (auto v = tess::jsonPath(body, path)) (void)tess::jsonText(*v);
  auto doc = tess::decodeAPIScript(body);
  if (doc.ok()) {
    tess::StrMap vars = tess::apiVariables(*doc, {{"HOST", "127.0.0.1"}});
    (void)tess::replacePlaceholders(body.substr(0, 512), vars);
  }
  (void)tess::validHeaderName(path);
  (void)tess::validHeaderValue(path);
  (void)tess::canonicalHeaderKey(path);
  return 0;
}
