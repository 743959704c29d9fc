#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/file_io.h"
#include "store/records.h"

namespace tess {

/// Reads a record or a list of records from its JSON form.
template <typename T>
Status decodeRecord(const Json& j, T& out) {
  return fromJson(j, out);
}

template <typename T>
Status decodeRecord(const Json& j, std::vector<T>& out) {
  return fromJsonList(j, out);
}

/// Reads the whole file at `path` and parses it into `out`; read and parse errors are
/// returned unchanged.
template <typename T>
Status loadJSON(const std::filesystem::path& path, T& out) {
  Result<std::string> bytes = readWholeFile(path);
  if (!bytes) return bytes.error();
  Result<Json> j = parseJson(*bytes);
  if (!j) return j.error();
  return decodeRecord(*j, out);
}

/// Reads catalog text into `out` with the result and the error of parseJson and fromJson. A
/// catalog of thousands of scripts is parsed by several threads at once, each taking a run
/// of the scripts; text of any other shape is parsed as a whole.
Status decodeCatalog(std::string_view text, Catalog& out);
/// Reads the catalog file at `path` as decodeCatalog does.
Status loadCatalog(const std::filesystem::path& path, Catalog& out);

/// Writes `value` in the record file form (two-blank indent) to `path` through a new temporary
/// file of its own (mode 0600, see uniqueTempPath) and a rename, flushed to the disk, so the
/// file is never found partly written.
Status saveJSON(const std::filesystem::path& path, const Json& value);
/// Writes record file text already in that form the same way.
Status writeRecordText(const std::filesystem::path& path, std::string_view text);

/// Creates `dir` and its missing parents (mode 0755); the error names the folder.
Status makeDirs(const std::filesystem::path& dir);

/// Replaces `path` with `bytes` (mode 0644) through a temporary file of its own, so concurrent
/// writers of the same path never mix their bytes; creates the parents when `parents` is set.
enum class Parents { Create, Keep };
Status writeDataFile(const std::filesystem::path& path, std::string_view bytes, Parents parents);

/// Checks that every folder between `root` and `path` is a real folder, not a symbolic link,
/// creating missing ones when `parents` is set; the error names the first one that is not.
Status realFolders(const std::filesystem::path& root, const std::filesystem::path& path,
                   Parents parents);

/// writeDataFile for a file below `root` (a folder of the data directory): every folder
/// between `root` and the file must be a real folder, not a symbolic link, so that the write
/// can't land outside; missing ones are created when `parents` is set. `Sync::Deferred` leaves
/// the flush to a later `syncTree`.
Status writeBelow(const std::filesystem::path& root, const std::filesystem::path& path,
                  std::string_view bytes, Parents parents, Sync sync = Sync::Now);

/// True when `name` (a file name without folders) has the form of uniqueTempPath: a temporary
/// file that a write cut short by a crash or a kill may have left behind.
bool isTempName(std::string_view name);

}  // namespace tess
