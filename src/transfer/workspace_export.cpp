// Writing the workspace package: the manifest and record files from one snapshot, then the
// files of the five folders as they are on disk.
#include "store/store.h"
#include "transfer/workspace_package.h"

namespace tess {

Status writeZipJSON(ZipWriter& zw, std::string_view name, const Json& value) {
  std::string text;
  try {
    text = dumpJson(value);
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  text += '\n';
  return zw.add(name, text);
}

Status exportWorkspace(Store& store, const ByteSink& out, ZipWriterOptions opts) {
  WorkspaceSnapshot snap = store.ExportSnapshot();
  ZipWriter zw(out, opts);

  // Keys in alphabetical order; only app and version are read back.
  Json manifest = Json::object();
  manifest["app"] = "tessaline";
  manifest["docs"] = snap.cat.docs.size();
  manifest["exportedAt"] = Time::fromUnixSeconds(Time::now().unixNano() / 1'000'000'000).rfc3339();
  manifest["hosts"] = snap.hosts.size();
  manifest["runs"] = snap.runs.size();
  manifest["scripts"] = snap.cat.scripts.size();
  manifest["services"] = snap.services.size();
  manifest["version"] = 1;
  TESS_TRY(writeZipJSON(zw, "manifest.json", manifest));
  TESS_TRY(writeZipJSON(zw, "catalog.json", toJson(snap.cat)));
  TESS_TRY(writeZipJSON(zw, "hosts.json", toJsonList(snap.hosts)));
  TESS_TRY(writeZipJSON(zw, "services.json", toJsonList(snap.services)));
  TESS_TRY(writeZipJSON(zw, "runs.json", toJsonList(snap.runs)));
  TESS_TRY(writeZipJSON(zw, "schedules.json", toJsonList(snap.scheds)));
  TESS_TRY(writeZipJSON(zw, "config.json", toJson(snap.cfg)));
  // Only a workspace that has batches carries them: a package without any stays as older
  // versions made it, and an import of it has no batches either.
  if (!snap.batches.empty()) TESS_TRY(writeZipJSON(zw, "batches.json", toJsonList(snap.batches)));

  for (const char* folder : kWorkspaceFolders) {
    std::string prefix = std::string(folder) + "/";
    TESS_TRY(walkFiles(snap.dir / folder, WalkErrors::Stop,
                       [&](const std::filesystem::path& p, const std::string& rel) {
                         return zw.addFile(prefix + rel, p);
                       }));
  }
  return zw.close();
}

}  // namespace tess
