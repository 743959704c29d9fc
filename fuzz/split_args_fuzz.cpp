// Script arguments as typed by the operator, split like a shell would.
#include "exec/split_args.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto args = tess::splitArgs(tess::fuzz::asText(data, size));
  if (args.ok()) {
    size_t total = 0;
    for (const auto& a : *args) total += a.size();
    // A byte that is not UTF-8 becomes U+FFFD (three bytes), so that is the most it can grow.
    if (total > 3 * size) tess::fuzz::fail("split arguments grew past their text");
  }
  return 0;
}
