#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "store/records.h"

namespace tess {

/// The counts of a workspace and the total size of its files, the answer of the workspace
/// endpoints.
struct WorkspaceInfo {
  std::string dir;
  int64_t scripts = 0;
  int64_t docs = 0;
  int64_t hosts = 0;
  int64_t services = 0;
  int64_t runs = 0;
  int64_t schedules = 0;
  int64_t bytes = 0;
};

/// WorkspaceInfo in its answer form, keys in field order.
Json toJson(const WorkspaceInfo& v);

/// Copies of every record a workspace package carries, taken at one moment, with every host
/// password and the cloud password blanked.
struct WorkspaceSnapshot {
  std::filesystem::path dir;
  Catalog cat;
  std::vector<Host> hosts;
  std::vector<Service> services;
  std::vector<Run> runs;
  std::vector<Schedule> scheds;
  std::vector<Batch> batches;
  Config cfg;
};

/// The records read from an extracted package; `cfg` is absent when it had no config.json.
struct ImportedWorkspace {
  Catalog cat;
  std::vector<Host> hosts;
  std::vector<Service> services;
  std::vector<Run> runs;
  std::vector<Schedule> scheds;
  std::vector<Batch> batches;  // empty for packages made before batches existed
  std::optional<Config> cfg;
};

/// The folders of the data directory that a workspace package carries, in package order.
inline constexpr const char* kWorkspaceFolders[] = {"scripts", "docs", "runs", "revisions", "logs"};

/// What a walk does with a folder or entry it cannot read.
enum class WalkErrors { Stop, Skip };

/// Calls `fn(path, rel)` for every regular file below `root` in a depth-first walk that visits
/// each folder's entries in byte order of their names; `rel` is "/"-separated. Other kinds of
/// file (pipes, sockets) are passed over. A missing `root` walks nothing. An error from `fn`
/// ends the walk; an unreadable folder or entry ends it too, or is passed over with Skip.
Status walkFiles(const std::filesystem::path& root, WalkErrors onError,
                 const std::function<Status(const std::filesystem::path&, const std::string&)>& fn);

}  // namespace tess
