// Companion-file repair before runs, and single script files written by the package import.
#include <mutex>
#include <set>
#include <system_error>

#include "core/paths.h"
#include "store/record_files.h"
#include "store/store.h"

namespace tess {
namespace {

// The folder part of a catalog path ("" for a top-level file).
std::string folderOf(const std::string& file) {
  size_t i = file.find_last_of("/\\");
  return i == std::string::npos ? std::string() : file.substr(0, i);
}

std::string joinRel(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::string missingMessage(const std::string& entry) {
  return "配套文件 " + entry + " 缺失且不在内置种子中，请重新导入完整脚本包";
}

}  // namespace

Result<std::vector<std::string>> Store::EnsureFiles(tess::Script& script) {
  const SeedIndex& idx = seedLib_.seedFileIndex();
  const std::string mainBase = baseName(script.file);
  const std::string folder = folderOf(script.file);

  std::vector<std::string> want = script.files.empty() ? std::vector{script.file} : script.files;
  std::set<std::string> have;
  for (const std::string& w : want) have.insert(baseName(w));
  // Companions are placed beside the main file, wherever the script itself lives.
  auto addCompanion = [&](const std::string& p) {
    std::string b = baseName(p);
    if (have.insert(b).second) want.push_back(joinRel(folder, b));
  };
  if (auto it = idx.rel.find(script.file); it != idx.rel.end())
    for (const std::string& p : it->second) addCompanion(p);
  if (auto it = idx.base.find(mainBase); it != idx.base.end())
    for (const std::string& p : it->second)
      if (baseName(p) != mainBase) addCompanion(p);
  if (have.insert(mainBase).second) want.push_back(script.file);

  std::vector<std::string> restored;
  for (const std::string& entry : want) {
    Result<std::filesystem::path> path = scriptPath(entry);
    if (!path) return Error(missingMessage(entry));
    std::error_code ec;
    if (std::filesystem::exists(*path, ec)) continue;
    std::optional<std::string_view> bytes = seedLib_.scriptFile(entry);
    if (!bytes) return Error(missingMessage(entry));
    // Several runs may restore the same file at once; each writes whole bytes through its own
    // temporary file, so the result is the same.
    TESS_TRY(writeBelow(scriptsDir(), *path, *bytes, Parents::Create));
    restored.push_back(entry);
  }

  script.files = want;
  std::unique_lock lock(mu_);
  for (tess::Script& stored : cat_.scripts) {
    if (stored.id != script.id) continue;
    if (stored.files != want) {
      stored.files = want;
      (void)saveCatalog();  // the run goes ahead with the repaired list either way
    }
    break;
  }
  return restored;
}

Status Store::PutScriptFile(const std::string& rel, std::string_view bytes) {
  Result<std::filesystem::path> path = scriptPath(rel);
  if (!path) return path.error();
  return writeBelow(scriptsDir(), *path, bytes, Parents::Create);
}

}  // namespace tess
