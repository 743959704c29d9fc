#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/time.h"

namespace tess {

/// How many revisions are kept per script.
inline constexpr size_t kMaxRevisions = 20;

/// One kept earlier version of a script file, as listed.
struct Revision {
  std::string id;    ///< the file name without ".json", e.g. 20250131-235959.123
  Time at;           ///< when it was kept; zero when the file can't be read
  int64_t size = 0;  ///< length of the kept content in bytes
};

/// The JSON form of a list entry: {"id","at","size"}.
Json toJson(const Revision& r);

/// A revision id is usable as a file name: not empty, no "/", "\" or "..".
bool validRevisionID(const std::string& rev);

/// The revision file name stem for a time: local "20250131-235959.123".
std::string revisionStamp(Time t);

}  // namespace tess
