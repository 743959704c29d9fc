#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

/// One file built into the executable; `path` uses "/" separators relative to its tree's root.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

/// A read-only file tree built into the executable, sorted by path.
struct EmbeddedTree {
  const EmbeddedFile* files;
  std::size_t count;

  /// The bytes of the file at `path`, or nothing when the tree holds no such file.
  std::optional<std::string_view> find(std::string_view path) const;
  /// True when some file lies below the folder `dir` ("" is the root).
  bool isDir(std::string_view dir) const;
  /// Every file path, in sorted order.
  std::vector<std::string_view> paths() const;
};

}  // namespace tess
