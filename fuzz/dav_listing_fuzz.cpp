// WebDAV multistatus answers of the backup folder's listing.
#include "cloud/dav_client.h"
#include "fuzz/fuzz_util.h"

// Feeds the whole input to the listing parser, and at most its first 64 bytes to the date parser.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto items = tess::parseDavListing(tess::fuzz::asText(data, size));
  // Every item of an accepted listing must have a name; an empty one aborts, so libFuzzer keeps
  // the input.
  if (items.ok())
    for (const auto& it : *items)
      if (it.name.empty()) tess::fuzz::fail("a listed backup without a name");
  (void)tess::parseHTTPDate(tess::fuzz::asText(data, size > 64 ? 64 : size));
  return 0;
}
