#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "store/records.h"
#include "transfer/zip_writer.h"

namespace tess {

class Store;

/// The largest script or document upload: 16 MiB.
inline constexpr uint64_t kMaxFileUpload = 16ull << 20;

/// The outcome of a script or document import: the stored record, or the HTTP status and the
/// operator's message of a refusal or failure.
template <typename T>
struct ImportOutcome {
  T record;
  int status = 200;
  std::string error;

  bool ok() const { return status == 200; }
  static ImportOutcome fail(int status, std::string message) {
    ImportOutcome o;
    o.status = status;
    o.error = std::move(message);
    return o;
  }
};

/// Writes the single-script package of `script` into `out`: manifest.json, meta.json (the
/// record as the catalog holds it), then each of its files read at the moment it is packed.
Status exportScript(Store& store, const tess::Script& script, const ByteSink& out);

/// Imports a script from an upload: a single-script package when `body` starts with a ZIP
/// local header, else a bare script file called `name`. The script always gets a new id; a
/// file name already used in the catalog becomes "imported-<name>" (or "imported-N-<name>").
/// Every check comes before anything is stored.
ImportOutcome<tess::Script> importScript(Store& store, std::string_view body,
                                         const std::string& name);

/// Imports a Markdown document as a new document; its title is its first top-level heading,
/// else the file name without its extension.
ImportOutcome<Doc> importDoc(Store& store, std::string_view body, const std::string& name);

/// The last element of `path` after the last "/" or "\" ("" when it ends in one).
std::string lastElement(std::string_view path);

}  // namespace tess
