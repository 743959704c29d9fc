#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tess {

/// The whole content of a file; the error names the path and carries the errno.
Result<std::string> readWholeFile(const std::filesystem::path& path);

/// The whole content of `path` when it is a regular file itself; a symbolic link (to anything)
/// or another kind of file is refused, so that its target is never copied elsewhere.
Result<std::string> readRegularFile(const std::filesystem::path& path);

/// Replaces `path` with `bytes` so that a crash or power loss leaves either the old or the new
/// file, never a partial one: the bytes go to `tmp` (a new file created with `mode`; an
/// existing file or symbolic link of that name fails the write rather than being followed),
/// are flushed to the disk, renamed over `path`, and the folder is flushed. A symbolic link at
/// `path` is replaced, never written through. On failure `path` is untouched; only `tmp` may
/// be left behind.
/// With `Sync::Deferred` the flushes are left to a later `syncTree` of a folder above it
/// (seeding a new folder: one flush for a whole tree instead of two per file); the rename
/// still replaces the file whole.
enum class Sync { Now, Deferred };
Status writeFileDurable(const std::filesystem::path& path, std::string_view bytes,
                        const std::filesystem::path& tmp, unsigned mode, Sync sync = Sync::Now);

/// Creates `path` as a new file open for reading and writing ("w+b"); an existing file or
/// symbolic link of that name fails with the error instead of being truncated or followed.
Result<std::FILE*> createNewFile(const std::filesystem::path& path);

/// Opens the existing regular file `path` for appending ("ab"); a symbolic link or a missing
/// file fails with the error instead of being followed or created.
Result<std::FILE*> openForAppend(const std::filesystem::path& path);

/// Flushes the folder's entries to the disk, so that renames into it survive a power loss.
/// Some file systems refuse to sync a folder; that is not an error.
void syncFolder(const std::filesystem::path& dir);

/// Flushes everything written below `dir` with `Sync::Deferred` to the disk: files, folders
/// and renames. An error names the folder.
Status syncTree(const std::filesystem::path& dir);

/// A temporary name beside `path` that no other writer in this or another process uses:
/// `path` followed by ".tmp-<process id>-<counter>".
std::filesystem::path uniqueTempPath(const std::filesystem::path& path);

}  // namespace tess
