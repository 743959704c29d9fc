// NTLM CHALLENGE messages from a WinRM server, parsed and answered.
#include "fuzz/fuzz_util.h"
#include "net/winrm/ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg = tess::fuzz::asText(data, size);
  auto ch = tess::winrm::parseChallenge(msg);
  tess::winrm::NtlmFixed fixed;
  fixed.clientChallenge = std::string(8, 'c');
  fixed.exportedSessionKey = std::string(16, 'k');
  fixed.time = 0;
  tess::winrm::NtlmClient client("DOM\\user", "secret", {}, fixed);
  (void)client.negotiate();
  auto auth = client.authenticate(msg);
  // authenticate also refuses challenges it can parse (no sealing offered), never the reverse.
  if (auth.ok() && !ch.ok()) tess::fuzz::fail("authenticate took a challenge that does not parse");
  if (auth.ok()) {
    auto session = client.takeSession();
    if (session && session->ok() && size >= 16) {
      (void)session->unwrap(msg.substr(0, 16), msg.substr(16));
    }
  }
  return 0;
}
