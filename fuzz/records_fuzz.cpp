// JSON request bodies and record files: the JSON reader, then every record's fromJson. A record
// that was accepted must survive its own JSON form unchanged.
#include "core/json.h"
#include "exec/run_request.h"
#include "fuzz/fuzz_util.h"
#include "store/records.h"

namespace {

template <typename T>
void check(const tess::Json& j) {
  T v;
  if (!tess::fromJson(j, v).ok()) return;
  tess::Json once = tess::toJson(v);
  auto again = tess::parseJson(tess::dumpJson(once));
  if (!again.ok()) tess::fuzz::fail("a record's JSON form does not parse");
  T w;
  if (!tess::fromJson(*again, w).ok()) tess::fuzz::fail("a record's JSON form is refused");
  if (tess::toJson(w) != once) tess::fuzz::fail("a record changes through its JSON form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = tess::parseJson(tess::fuzz::asText(data, size));
  if (!j.ok()) return 0;
  check<tess::Param>(*j);
  check<tess::Script>(*j);
  check<tess::Doc>(*j);
  check<tess::Catalog>(*j);
  check<tess::Host>(*j);
  check<tess::Service>(*j);
  check<tess::Run>(*j);
  check<tess::Schedule>(*j);
  check<tess::CloudBackup>(*j);
  check<tess::Config>(*j);
  check<tess::RunRequest>(*j);
  std::vector<tess::Host> hosts;
  (void)tess::fromJsonList(*j, hosts);
  std::vector<tess::Run> runs;
  (void)tess::fromJsonList(*j, runs);
  return 0;
}
