#pragma once

// Declarations only, so that the route table compiles without the HTTP library's headers.
namespace tess::http {
class Request;
class Response;
}  // namespace tess::http

namespace tess {

class API;

/// An API handler: what answers one route of the route table (api/route_table.cpp).
using ApiHandler = void (*)(API& api, http::Request& req, http::Response& res);

/// Every handler the route table binds, by the file that defines it. A route names its handler
/// here, so a route whose handler is missing fails to compile (not declared) or to link (not
/// defined). A new route: its declaration here, its definition in its file, its row in the
/// table.
namespace handlers {

// batches_api.cpp
void startBatch(API& api, http::Request& req, http::Response& res);
void listBatches(API& api, http::Request& req, http::Response& res);
void getBatch(API& api, http::Request& req, http::Response& res);
void cancelBatch(API& api, http::Request& req, http::Response& res);
void runSettings(API& api, http::Request& req, http::Response& res);
void saveRunSettings(API& api, http::Request& req, http::Response& res);

// cloud_api.cpp
void cloudInfo(API& api, http::Request& req, http::Response& res);
void cloudConfig(API& api, http::Request& req, http::Response& res);
void cloudTest(API& api, http::Request& req, http::Response& res);
void cloudBackup(API& api, http::Request& req, http::Response& res);
void cloudList(API& api, http::Request& req, http::Response& res);
void cloudRestore(API& api, http::Request& req, http::Response& res);
void cloudDelete(API& api, http::Request& req, http::Response& res);

// console_api.cpp
void consoleWS(API& api, http::Request& req, http::Response& res);
void consoleTools(API& api, http::Request& req, http::Response& res);
void consoleOpen(API& api, http::Request& req, http::Response& res);
void rdpHost(API& api, http::Request& req, http::Response& res);

// docs_api.cpp
void listDocs(API& api, http::Request& req, http::Response& res);
void getDoc(API& api, http::Request& req, http::Response& res);
void saveDoc(API& api, http::Request& req, http::Response& res);
void deleteDoc(API& api, http::Request& req, http::Response& res);

// events_api.cpp
void events(API& api, http::Request& req, http::Response& res);

// hosts_api.cpp
void listHosts(API& api, http::Request& req, http::Response& res);
void saveHost(API& api, http::Request& req, http::Response& res);
void testHostBody(API& api, http::Request& req, http::Response& res);
void probeAll(API& api, http::Request& req, http::Response& res);
void deleteHost(API& api, http::Request& req, http::Response& res);
void testHost(API& api, http::Request& req, http::Response& res);

// meta_api.cpp
void meta(API& api, http::Request& req, http::Response& res);

// revisions_api.cpp
void listRevisions(API& api, http::Request& req, http::Response& res);
void getRevision(API& api, http::Request& req, http::Response& res);
void restoreRevision(API& api, http::Request& req, http::Response& res);

// run_search_api.cpp
void searchRuns(API& api, http::Request& req, http::Response& res);

// runs_api.cpp
void startRun(API& api, http::Request& req, http::Response& res);
void listRuns(API& api, http::Request& req, http::Response& res);
void getRun(API& api, http::Request& req, http::Response& res);
void runLog(API& api, http::Request& req, http::Response& res);
void cancelRun(API& api, http::Request& req, http::Response& res);
void runStream(API& api, http::Request& req, http::Response& res);

// schedules_api.cpp
void listScheds(API& api, http::Request& req, http::Response& res);
void saveSched(API& api, http::Request& req, http::Response& res);
void delSched(API& api, http::Request& req, http::Response& res);
void runSched(API& api, http::Request& req, http::Response& res);

// scripts_api.cpp
void listScripts(API& api, http::Request& req, http::Response& res);
void getScript(API& api, http::Request& req, http::Response& res);
void saveScript(API& api, http::Request& req, http::Response& res);
void deleteScript(API& api, http::Request& req, http::Response& res);

// services_api.cpp
void listServices(API& api, http::Request& req, http::Response& res);
void upsertService(API& api, http::Request& req, http::Response& res);
void deleteService(API& api, http::Request& req, http::Response& res);
void probeService(API& api, http::Request& req, http::Response& res);

// static_api.cpp
void serveStatic(API& api, http::Request& req, http::Response& res);

// transfer_api.cpp
void scriptExport(API& api, http::Request& req, http::Response& res);
void scriptImport(API& api, http::Request& req, http::Response& res);
void docExport(API& api, http::Request& req, http::Response& res);
void docImport(API& api, http::Request& req, http::Response& res);

// update_api.cpp
void updateInfo(API& api, http::Request& req, http::Response& res);
void updateSource(API& api, http::Request& req, http::Response& res);
void updateCheck(API& api, http::Request& req, http::Response& res);
void updateApply(API& api, http::Request& req, http::Response& res);

// workspace_api.cpp
void wsInfo(API& api, http::Request& req, http::Response& res);
void wsExport(API& api, http::Request& req, http::Response& res);
void wsImport(API& api, http::Request& req, http::Response& res);
void wsClear(API& api, http::Request& req, http::Response& res);
void wsReset(API& api, http::Request& req, http::Response& res);

}  // namespace handlers

}  // namespace tess
