/*
 * Holds the API's route table as one compile-time array of rows. Each row pairs a pattern with the
 * handler's name and its function pointer, and the macro takes both from the same token.
 * routeTable hands the array out as a span in declaration order, and the router takes the first
 * row whose pattern matches, which is why "/" stands last as the catch-all. A static_assert
 * compares every pair of patterns at compile time, so a duplicated pattern stops the build instead
 * of leaving a row that can never answer. Several patterns may share one handler, as POST and PUT
 * on services do.
 */
#include "api/route_table.h"

#include <iterator>

namespace tess {
namespace {

// A row binds the pattern to the handler of that name in api/handlers.h: a handler that is not
// declared there does not compile, one declared but not defined does not link.
#define TESS_ROUTE(pattern, fn) (RouteEntry{pattern, #fn, &handlers::fn})

// The order is the page's contract with the server; new routes go where their resource is.
constexpr RouteEntry kRoutes[] = {
    TESS_ROUTE("GET /api/meta", meta),
    TESS_ROUTE("GET /api/events", events),
    TESS_ROUTE("GET /api/scripts", listScripts),
    TESS_ROUTE("GET /api/scripts/{id}", getScript),
    TESS_ROUTE("POST /api/scripts", saveScript),
    TESS_ROUTE("DELETE /api/scripts/{id}", deleteScript),
    TESS_ROUTE("GET /api/scripts/{id}/export", scriptExport),
    TESS_ROUTE("POST /api/scripts/import", scriptImport),
    TESS_ROUTE("GET /api/scripts/{id}/revisions", listRevisions),
    TESS_ROUTE("GET /api/scripts/{id}/revisions/{rev}", getRevision),
    TESS_ROUTE("POST /api/scripts/{id}/revisions/{rev}/restore", restoreRevision),
    TESS_ROUTE("GET /api/docs", listDocs),
    TESS_ROUTE("GET /api/docs/{id}", getDoc),
    TESS_ROUTE("POST /api/docs", saveDoc),
    TESS_ROUTE("DELETE /api/docs/{id}", deleteDoc),
    TESS_ROUTE("GET /api/docs/{id}/export", docExport),
    TESS_ROUTE("POST /api/docs/import", docImport),
    TESS_ROUTE("GET /api/hosts", listHosts),
    TESS_ROUTE("POST /api/hosts", saveHost),
    TESS_ROUTE("POST /api/hosts/test", testHostBody),
    TESS_ROUTE("POST /api/hosts/probe", probeAll),
    TESS_ROUTE("DELETE /api/hosts/{id}", deleteHost),
    TESS_ROUTE("POST /api/hosts/{id}/test", testHost),
    TESS_ROUTE("POST /api/hosts/{id}/rdp", rdpHost),
    TESS_ROUTE("GET /api/console/tools", consoleTools),
    TESS_ROUTE("POST /api/hosts/{id}/console/open", consoleOpen),
    TESS_ROUTE("GET /api/hosts/{id}/console", consoleWS),
    TESS_ROUTE("GET /api/services", listServices),
    TESS_ROUTE("POST /api/services", upsertService),
    TESS_ROUTE("PUT /api/services/{id}", upsertService),
    TESS_ROUTE("DELETE /api/services/{id}", deleteService),
    TESS_ROUTE("POST /api/services/{id}/probe", probeService),
    TESS_ROUTE("POST /api/runs", startRun),
    TESS_ROUTE("GET /api/runs", listRuns),
    TESS_ROUTE("GET /api/runs/search", searchRuns),
    TESS_ROUTE("GET /api/runs/{id}", getRun),
    TESS_ROUTE("GET /api/runs/{id}/log", runLog),
    TESS_ROUTE("GET /api/runs/{id}/stream", runStream),
    TESS_ROUTE("POST /api/runs/{id}/cancel", cancelRun),
    TESS_ROUTE("POST /api/batches", startBatch),
    TESS_ROUTE("GET /api/batches", listBatches),
    TESS_ROUTE("GET /api/batches/{id}", getBatch),
    TESS_ROUTE("POST /api/batches/{id}/cancel", cancelBatch),
    TESS_ROUTE("GET /api/settings/runs", runSettings),
    TESS_ROUTE("POST /api/settings/runs", saveRunSettings),
    TESS_ROUTE("GET /api/schedules", listScheds),
    TESS_ROUTE("POST /api/schedules", saveSched),
    TESS_ROUTE("DELETE /api/schedules/{id}", delSched),
    TESS_ROUTE("POST /api/schedules/{id}/run", runSched),
    TESS_ROUTE("GET /api/workspace", wsInfo),
    TESS_ROUTE("GET /api/workspace/export", wsExport),
    TESS_ROUTE("POST /api/workspace/import", wsImport),
    TESS_ROUTE("POST /api/workspace/clear", wsClear),
    TESS_ROUTE("POST /api/workspace/reset", wsReset),
    TESS_ROUTE("GET /api/update", updateInfo),
    TESS_ROUTE("POST /api/update/source", updateSource),
    TESS_ROUTE("POST /api/update/check", updateCheck),
    TESS_ROUTE("POST /api/update/apply", updateApply),
    TESS_ROUTE("GET /api/cloud", cloudInfo),
    TESS_ROUTE("POST /api/cloud/config", cloudConfig),
    TESS_ROUTE("POST /api/cloud/test", cloudTest),
    TESS_ROUTE("POST /api/cloud/backup", cloudBackup),
    TESS_ROUTE("GET /api/cloud/list", cloudList),
    TESS_ROUTE("POST /api/cloud/restore", cloudRestore),
    TESS_ROUTE("POST /api/cloud/delete", cloudDelete),
    TESS_ROUTE("/", serveStatic),
};

#undef TESS_ROUTE

// Two rows with one pattern would leave the second unreachable (the router takes the first).
constexpr bool patternsDistinct() {
  // Each pair with i < j is compared once. With n rows that is n(n-1)/2 comparisons, so the 66
  // rows here take 2145, all evaluated by the compiler, and the check costs nothing at run time.
  for (size_t i = 0; i < std::size(kRoutes); ++i)
    for (size_t j = i + 1; j < std::size(kRoutes); ++j)
      if (kRoutes[i].pattern == kRoutes[j].pattern) return false;
  // Reached only when no two patterns are equal. Handler names are not compared, so upsertService
  // may answer two rows.
  return true;
}
// A failure here names no row. To find it, look for two equal pattern strings with the method
// included, since "GET /api/x" and "POST /api/x" count as distinct.
static_assert(patternsDistinct(), "two routes share a pattern");

}  // namespace

// The span views the namespace-scope array, which has static storage, so it stays valid for the
// whole program and needs no copy.
std::span<const RouteEntry> routeTable() { return kRoutes; }

}  // namespace tess
