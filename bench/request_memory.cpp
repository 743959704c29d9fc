// What hostile JSON request bodies cost the executable in memory, against a valid script save
// of the same size in the same command: bodies of --mb MB of nested arrays sent to a record
// endpoint (POST /api/hosts) and to the script save (POST /api/scripts). For each it prints the
// growth of peak resident memory (VmHWM) and of resident memory once the answer is in (VmRSS),
// as ratios: the peak with the hostile bodies against the peak of the valid save (1: no higher),
// and the memory still held afterwards against the body's size (near 0: handed back).
// Usage: bench_request_memory [--mb N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/json.h"
#include "support/temp_dir.h"
#include "support/workbench.h"

using namespace tess;

namespace {

long statusKiB(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return 0;
}

struct Cost {
  long peakGrowth = 0;  // KiB
  long heldGrowth = 0;  // KiB
  int status = 0;
};

Cost send(test::Workbench& wb, const std::string& path, const std::string& body) {
  int pid = wb.process()->pid();
  long peak0 = statusKiB(pid, "VmHWM:"), rss0 = statusKiB(pid, "VmRSS:");
  auto r = wb.call("POST", path, body, {{"Content-Type", "application/json"}});
  Cost c;
  c.status = r.ok() ? r->status : 0;
  // The connection's thread hands memory back after its answer went out: give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c.peakGrowth = statusKiB(pid, "VmHWM:") - peak0;
  c.heldGrowth = statusKiB(pid, "VmRSS:") - rss0;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 20;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--mb") mb = std::strtoul(argv[++i], nullptr, 10);
  size_t bytes = mb << 20;

  // The valid body first: it sets the high-water mark that the hostile ones must not pass.
  std::string valid =
      dumpJson(Json{{"script", {{"file", "big.sh"}}}, {"content", std::string(bytes - 64, 'x')}});
  std::string nested = std::string(bytes / 2, '[') + std::string(bytes / 2, ']');
  std::string nestedScript = R"({"script":{"file":"n.sh"},"content":"x","extra":)" + nested + "}";

  test::TempDir tmp;
  test::Workbench wb(tmp.path());
  std::string why;
  if (!wb.start(&why)) {
    std::fprintf(stderr, "request_memory: the program did not start: %s\n", why.c_str());
    return 1;
  }
  Cost ref = send(wb, "/api/scripts", valid);
  Cost host = send(wb, "/api/hosts", nested);
  Cost script = send(wb, "/api/scripts", nestedScript);
  auto ratio = [](long a, long b) { return b > 0 ? static_cast<double>(a) / b : 0.0; };
  std::printf("request_memory: %zu MB bodies\n", mb);
  std::printf("valid script save:      status %d, peak +%ld KiB, held +%ld KiB\n", ref.status,
              ref.peakGrowth, ref.heldGrowth);
  std::printf("nested arrays to hosts: status %d, peak +%ld KiB, held +%ld KiB\n", host.status,
              host.peakGrowth, host.heldGrowth);
  std::printf("nested arrays, script:  status %d, peak +%ld KiB, held +%ld KiB\n", script.status,
              script.peakGrowth, script.heldGrowth);
  // The valid save set the high-water mark; a hostile body that costs more raises it further.
  long refPeak = std::max(ref.peakGrowth, 1L);
  long kib = static_cast<long>(bytes >> 10);
  std::printf("ratio peak with hostile / peak with valid: hosts %.2f, script %.2f\n",
              ratio(refPeak + host.peakGrowth, refPeak),
              ratio(refPeak + script.peakGrowth, refPeak));
  std::printf("ratio held after / body size: valid %.2f, hosts %.2f, script %.2f\n",
              ratio(ref.heldGrowth, kib), ratio(host.heldGrowth, kib),
              ratio(script.heldGrowth, kib));
  return 0;
}
