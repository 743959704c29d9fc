// Workspace packages: the ZIP reader and the import's checks. A refused package must leave the
// store as it was.
#include "fuzz/fuzz_util.h"
#include "transfer/workspace_package.h"
#include "transfer/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<tess::Store> store = tess::fuzz::openScratchStore("workspace");
  auto zip = tess::ZipArchive::open(tess::fuzz::asText(data, size));
  if (!zip.ok()) return 0;
  for (size_t i = 0; i < (*zip)->size() && i < 64; ++i) {
    (void)(*zip)->name(i);
    (void)(*zip)->isDir(i);
  }
  size_t before = store->Scripts().size();
  tess::Status st = tess::importWorkspace(*store, **zip);
  if (!st.ok() && store->Scripts().size() != before)
    tess::fuzz::fail("a refused workspace package changed the scripts");
  return 0;
}
