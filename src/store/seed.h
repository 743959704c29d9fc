#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/embedded.h"
#include "core/result.h"

namespace tess {

/// The built-in library compiled from seed/ (paths like "catalog.json", "scripts/linux/x.sh").
extern const EmbeddedTree kSeedFS;

/// Which companion files belong to which library script (from the library's catalog.json).
struct SeedIndex {
  std::map<std::string, std::vector<std::string>> rel;   ///< seedIdxRel: script file -> companions
  std::map<std::string, std::vector<std::string>> base;  ///< seedIdxBase: file's base name -> companions
  std::map<std::string, std::string> baseRel;            ///< seedBaseRel: companion base name -> path
};

/// A built-in library: a file tree and the index of its catalog, built once on first use.
class SeedLibrary {
 public:
  explicit SeedLibrary(const EmbeddedTree& tree) : tree_(tree) {}
  SeedLibrary(const SeedLibrary&) = delete;
  SeedLibrary& operator=(const SeedLibrary&) = delete;

  /// The library's files.
  const EmbeddedTree& tree() const { return tree_; }
  /// The companion index; built exactly once, also under concurrent first calls. Empty maps
  /// when the library has no readable catalog.json.
  const SeedIndex& seedFileIndex() const;
  /// The bytes of a library script file: at scripts/<rel>, else at the library path that the
  /// base name of `rel` stands for.
  std::optional<std::string_view> scriptFile(const std::string& rel) const;

 private:
  const EmbeddedTree& tree_;
  mutable std::once_flag once_;
  mutable SeedIndex idx_;
};

/// The library compiled into the executable.
const SeedLibrary& builtinSeed();

/// Copies every file of `tree` into `dir` at the same relative path (folders 0755, files 0644,
/// replacing files of the same name); does nothing when `dir` already holds catalog.json.
Status seed(const std::filesystem::path& dir, const EmbeddedTree& tree);

}  // namespace tess
