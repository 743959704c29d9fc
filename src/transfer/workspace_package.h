#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "transfer/zip_reader.h"
#include "transfer/zip_writer.h"

namespace tess {

class Store;

/// The largest workspace package an upload may hold: 64 MiB.
inline constexpr uint64_t kMaxWorkspacePackage = 64ull << 20;

/// Adds a Deflate entry `name` holding `value` as compact JSON in the record form plus "\n".
Status writeZipJSON(ZipWriter& zw, std::string_view name, const Json& value);

/// Writes the workspace package of `store` into `out`: the manifest and the six record files
/// from one snapshot (passwords blanked), then every file of scripts, docs, runs, revisions
/// and logs as found on disk. Streams; the package is never held whole in memory.
Status exportWorkspace(Store& store, const ByteSink& out, ZipWriterOptions opts = {});

/// Replaces the workspace of `store` with the package `zip`. Everything is extracted into a
/// staging folder and checked before the live workspace is touched; a refused package leaves
/// it as it was. `beforeSwap` runs once the package has been checked completely and just
/// before the swap (the callers stop the live runs there, so a refused package stops none).
/// The error is the operator's message.
///
/// The replaced workspace lies in the staging folder after the swap and is removed with it
/// before returning, unless `removeReplaced` is given: then a successful import hands that
/// removal over in it, so that the caller can answer first (dropping it uncalled removes the
/// folder too). Until it runs, the folder holds the mark of a finished import, which the next
/// start completes again harmlessly and removes.
Status importWorkspace(Store& store, const ZipArchive& zip,
                       const std::function<void()>& beforeSwap = {},
                       std::function<void()>* removeReplaced = nullptr);

}  // namespace tess
