// Single-script packages (and Markdown documents): every check runs before anything is stored;
// what an import stored is removed again so the store stays small.
#include "fuzz/fuzz_util.h"
#include "transfer/script_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<tess::Store> store = tess::fuzz::openScratchStore("package");
  std::string_view body = tess::fuzz::asText(data, size);
  size_t before = store->Scripts().size();
  if (body.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
    auto out = tess::importScript(*store, body, "upload.zip");
    if (out.ok()) {
      if (!store->DeleteScript(out.record.id).ok()) tess::fuzz::fail("delete an imported script");
    } else if (out.error.empty()) {
      tess::fuzz::fail("a refused package without a message");
    }
    if (store->Scripts().size() != before) tess::fuzz::fail("an import left scripts behind");
  } else if (size < 4096) {
    auto doc = tess::importDoc(*store, body, "notes.md");
    if (doc.ok() && !store->DeleteDoc(doc.record.id).ok()) tess::fuzz::fail("delete a document");
  }
  return 0;
}
