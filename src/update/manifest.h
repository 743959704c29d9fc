#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tess {

/// The release manifest "latest.json" of an update source.
struct ReleaseManifest {
  std::string app;
  std::string version;
  std::string file;
  /// The download address; filled from `file` by fetchManifest when the manifest has none.
  std::string url;
  std::string sha256;
  std::string notes;
  std::string releasedAt;
  /// "exe" or "setup"; fetchManifest makes an empty one "exe".
  std::string kind;
};

/// A manifest as fetched, with the address it came from.
struct FetchedManifest {
  ReleaseManifest manifest;
  /// The address of "latest.json".
  std::string address;
};

/// Reads "latest.json" below `source` (blanks and trailing "/" removed) and checks it: the
/// version is required and must be a plain file-name part, the app id must be ours, and the
/// download address is resolved from `file` when `url` is empty. The error is the operator's
/// message.
Result<FetchedManifest> fetchManifest(const std::string& source);

/// Parses and checks the body of "latest.json" fetched from `base` (the source without its
/// trailing "/"), as fetchManifest does; the error is the operator's message.
Result<ReleaseManifest> readManifest(std::string_view body, const std::string& base);

/// Compares two versions segment by segment ("1.10" > "1.9"); a missing or non-numeric
/// segment counts as 0. 1 when `a` is newer, -1 when `b` is, 0 when equal.
int cmpVer(std::string_view a, std::string_view b);

/// Fails with the operator's message unless `version` consists of letters, digits, ".", "-"
/// and "_" only and holds no "..", so that a file named after it stays in its folder.
Status checkReleaseVersion(const std::string& version);

/// The name of the downloaded release file in the folder `upgrade`: "Tessaline-<version>"
/// or, for kind "setup", "Tessaline-<version>-setup", each with this platform's executable
/// ending.
std::string releaseFileName(const ReleaseManifest& m);

}  // namespace tess
