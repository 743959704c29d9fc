// Release manifests ("latest.json"): an accepted manifest names a version that stays a plain
// file-name part and a download address.
#include "fuzz/fuzz_util.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = tess::readManifest(tess::fuzz::asText(data, size), "http://127.0.0.1:9/rel");
  if (!m.ok()) return 0;
  if (m->url.empty()) tess::fuzz::fail("an accepted manifest without a download address");
  std::string file = tess::releaseFileName(*m);
  if (file.find('/') != std::string::npos || file.find('\\') != std::string::npos ||
      file.find("..") != std::string::npos)
    tess::fuzz::fail("a release file name leaves its folder");
  (void)tess::cmpVer(m->version, "1.4.8");
  return 0;
}
