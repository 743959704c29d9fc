#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tess {

/// Receives a package's bytes in order; an error stops the writer (the client left).
using ByteSink = std::function<Status(std::string_view bytes)>;

/// How a ZipWriter compresses.
struct ZipWriterOptions {
  /// zlib's Deflate level (1 fastest, 9 smallest).
  int level = 6;
  /// Compressing threads; 0 means one per core, at most 4 (the desktop stays responsive and
  /// more gain little). 1 compresses on the caller's thread.
  unsigned threads = 0;
  /// Input bytes per independently compressed piece of an entry.
  size_t blockSize = 1 << 20;
};

/// Writes a ZIP archive front to back into a sink, without seeking and without holding the
/// archive in memory: every entry is Deflate-compressed, carries no modification time, and
/// its checksum and sizes follow its data in a data descriptor. Large entries are cut into
/// blocks that several threads compress at once; each block is primed with the 32 KiB before
/// it and ends on a byte boundary, so the blocks join into one ordinary Deflate stream.
/// Entries, archive offsets and the entry count stay within the classic (non-ZIP64) limits;
/// going past them is an error. One thread uses a writer at a time.
class ZipWriter {
 public:
  explicit ZipWriter(ByteSink sink, ZipWriterOptions opts = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  /// Adds an entry named `name` ("/"-separated) holding `bytes`.
  Status add(std::string_view name, std::string_view bytes);
  /// Adds an entry holding the file at `path`, read as it is at this moment.
  Status addFile(std::string_view name, const std::filesystem::path& path);
  /// Writes what is still pending and the central directory. Nothing can be added after it.
  Status close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tess
