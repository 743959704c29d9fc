/*
 * Looks up files in an `EmbeddedTree` by binary search over its `files` array, which these lookups
 * require to be sorted by path. `find` matches a whole path, `isDir` matches a folder prefix, and
 * `paths` lists every non-empty path.
 */
#include "core/embedded.h"

#include <algorithm>

namespace tess {

std::optional<std::string_view> EmbeddedTree::find(std::string_view path) const {
  const EmbeddedFile* end = files + count;
  auto it = std::lower_bound(files, end, path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // A tree whose single entry has an empty path reads as holding no file, matching `paths`, which
  // skips empty paths.
  if (it == end || it->path != path || (count == 1 && it->path.empty())) return std::nullopt;
  return it->data;
}

bool EmbeddedTree::isDir(std::string_view dir) const {
  if (dir.empty()) return count > 0;
  std::string prefix(dir);
  // The trailing "/" keeps "ab/x" from counting as lying below "a"; the first path not below the
  // prefix in sort order is then the only candidate to check.
  if (prefix.back() != '/') prefix += '/';
  const EmbeddedFile* end = files + count;
  auto it = std::lower_bound(files, end, std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != end && it->path.substr(0, prefix.size()) == prefix;
}

std::vector<std::string_view> EmbeddedTree::paths() const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < count; ++i)
    if (!files[i].path.empty()) out.push_back(files[i].path);
  return out;
}

}  // namespace tess
