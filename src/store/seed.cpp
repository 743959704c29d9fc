#include "store/seed.h"

#include <system_error>

#include "core/json.h"
#include "core/paths.h"
#include "store/record_files.h"
#include "store/records.h"

namespace tess {

const SeedIndex& SeedLibrary::seedFileIndex() const {
  std::call_once(once_, [this] {
    std::optional<std::string_view> text = tree_.find("catalog.json");
    if (!text) return;
    Result<Json> j = parseJson(*text);
    Catalog cat;
    if (!j || !fromJson(*j, cat)) return;
    for (const Script& s : cat.scripts) {
      std::vector<std::string> companions = s.files.empty() ? std::vector{s.file} : s.files;
      // Later scripts of the catalog win a shared key.
      idx_.rel[s.file] = companions;
      idx_.base[baseName(s.file)] = companions;
      for (const std::string& p : companions) idx_.baseRel[baseName(p)] = p;
    }
  });
  return idx_;
}

std::optional<std::string_view> SeedLibrary::scriptFile(const std::string& rel) const {
  if (auto data = tree_.find("scripts/" + rel)) return data;
  const auto& baseRel = seedFileIndex().baseRel;
  auto it = baseRel.find(baseName(rel));
  if (it == baseRel.end()) return std::nullopt;
  return tree_.find("scripts/" + it->second);
}

const SeedLibrary& builtinSeed() {
  static const SeedLibrary lib(kSeedFS);
  return lib;
}

Status seed(const std::filesystem::path& dir, const EmbeddedTree& tree) {
  std::error_code ec;
  if (std::filesystem::exists(dir / "catalog.json", ec)) return {};
  // catalog.json goes last, after one flush of everything before it: should the copy be cut
  // short, the next start finds no catalog and copies the whole library again instead of
  // trusting a half-filled folder. One flush for the tree instead of two per file keeps the
  // first start short.
  std::optional<std::string_view> catalog;
  for (std::string_view path : tree.paths()) {
    if (path == "catalog.json") {
      catalog = tree.find(path);
      continue;
    }
    std::string rel(path);
    if (cleanRel(rel) != rel) continue;  // only plain relative paths belong to the library
    TESS_TRY(writeBelow(dir, dir / rel, *tree.find(path), Parents::Create, Sync::Deferred));
  }
  TESS_TRY(syncTree(dir));
  if (catalog) TESS_TRY(writeDataFile(dir / "catalog.json", *catalog, Parents::Create));
  return {};
}

}  // namespace tess
