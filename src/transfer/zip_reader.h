#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tess {

/// A ZIP archive opened from bytes in memory, its entries in the order of its central
/// directory. Reading an entry checks its checksum. Not for use by two threads at once.
class ZipArchive {
 public:
  /// Opens `bytes`, which must outlive the archive; the error is the ZIP library's message.
  static Result<std::unique_ptr<ZipArchive>> open(std::string_view bytes);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  /// The number of entries.
  size_t size() const;
  /// The name of entry `i` as stored (names not marked UTF-8 that are not valid UTF-8 are
  /// read as code page 437).
  std::string name(size_t i) const;
  /// True when entry `i` is a folder: its name ends in "/" or its attributes say so.
  bool isDir(size_t i) const;
  /// Hands the decompressed bytes of entry `i` to `out` piece by piece; fails on damaged data,
  /// a wrong checksum, or the first error of `out`.
  Status read(size_t i, const std::function<Status(std::string_view)>& out) const;
  /// The whole decompressed content of entry `i`.
  Result<std::string> readAll(size_t i) const;

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// `name` with every "\" turned into "/".
std::string slashName(std::string_view name);

}  // namespace tess
