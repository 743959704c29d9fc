// WS-Management answers (SOAP) of a WinRM server: faults, shell and command ids, output.
#include "fuzz/fuzz_util.h"
#include "net/winrm/wsman.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string soap(tess::fuzz::asText(data, size));
  (void)tess::winrm::parseFault(soap);
  (void)tess::winrm::parseShellId(soap);
  (void)tess::winrm::parseCommandId(soap);
  auto chunk = tess::winrm::parseReceive(soap);
  if (chunk.ok()) {
    size_t total = 0;
    for (const auto& p : chunk->pieces) total += p.bytes.size();
    if (total > size) tess::fuzz::fail("decoded output longer than the answer");
  }
  return 0;
}
