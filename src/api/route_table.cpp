#include "api/route_table.h"

namespace tess {
namespace {

// The order is the page's contract with the server; new routes go where their resource is.
constexpr RouteEntry kRoutes[] = {
    {"GET /api/meta", "meta"},
    {"GET /api/events", "events"},
    {"GET /api/scripts", "listScripts"},
    {"GET /api/scripts/{id}", "getScript"},
    {"POST /api/scripts", "saveScript"},
    {"DELETE /api/scripts/{id}", "deleteScript"},
    {"GET /api/scripts/{id}/export", "scriptExport"},
    {"POST /api/scripts/import", "scriptImport"},
    {"GET /api/scripts/{id}/revisions", "listRevisions"},
    {"GET /api/scripts/{id}/revisions/{rev}", "getRevision"},
    {"POST /api/scripts/{id}/revisions/{rev}/restore", "restoreRevision"},
    {"GET /api/docs", "listDocs"},
    {"GET /api/docs/{id}", "getDoc"},
    {"POST /api/docs", "saveDoc"},
    {"DELETE /api/docs/{id}", "deleteDoc"},
    {"GET /api/docs/{id}/export", "docExport"},
    {"POST /api/docs/import", "docImport"},
    {"GET /api/hosts", "listHosts"},
    {"POST /api/hosts", "saveHost"},
    {"POST /api/hosts/test", "testHostBody"},
    {"POST /api/hosts/probe", "probeAll"},
    {"DELETE /api/hosts/{id}", "deleteHost"},
    {"POST /api/hosts/{id}/test", "testHost"},
    {"POST /api/hosts/{id}/rdp", "rdpHost"},
    {"GET /api/console/tools", "consoleTools"},
    {"POST /api/hosts/{id}/console/open", "consoleOpen"},
    {"GET /api/hosts/{id}/console", "consoleWS"},
    {"GET /api/services", "listServices"},
    {"POST /api/services", "upsertService"},
    {"PUT /api/services/{id}", "upsertService"},
    {"DELETE /api/services/{id}", "deleteService"},
    {"POST /api/services/{id}/probe", "probeService"},
    {"POST /api/runs", "startRun"},
    {"GET /api/runs", "listRuns"},
    {"GET /api/runs/{id}", "getRun"},
    {"GET /api/runs/{id}/log", "runLog"},
    {"GET /api/runs/{id}/stream", "runStream"},
    {"POST /api/runs/{id}/cancel", "cancelRun"},
    {"GET /api/schedules", "listScheds"},
    {"POST /api/schedules", "saveSched"},
    {"DELETE /api/schedules/{id}", "delSched"},
    {"POST /api/schedules/{id}/run", "runSched"},
    {"GET /api/workspace", "wsInfo"},
    {"GET /api/workspace/export", "wsExport"},
    {"POST /api/workspace/import", "wsImport"},
    {"POST /api/workspace/clear", "wsClear"},
    {"POST /api/workspace/reset", "wsReset"},
    {"GET /api/update", "updateInfo"},
    {"POST /api/update/source", "updateSource"},
    {"POST /api/update/check", "updateCheck"},
    {"POST /api/update/apply", "updateApply"},
    {"GET /api/cloud", "cloudInfo"},
    {"POST /api/cloud/config", "cloudConfig"},
    {"POST /api/cloud/test", "cloudTest"},
    {"POST /api/cloud/backup", "cloudBackup"},
    {"GET /api/cloud/list", "cloudList"},
    {"POST /api/cloud/restore", "cloudRestore"},
    {"POST /api/cloud/delete", "cloudDelete"},
    {"/", "static"},
};

}  // namespace

std::span<const RouteEntry> routeTable() { return kRoutes; }

}  // namespace tess
