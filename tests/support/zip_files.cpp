/*
 * Helpers for ZIP tests: build archives in memory with the project's writer and read them back
 * with its reader. They can also damage one entry's checksum, snapshot a folder's files and run
 * shell commands with their output captured. Failures inside become non-fatal gtest failures, so
 * callers continue with partial results.
 */
#include "support/zip_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "support/temp_dir.h"
#include "transfer/zip_reader.h"
#include "transfer/zip_writer.h"

namespace tess::test {

std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  ZipWriter zw([&](std::string_view b) {
    out.append(b);
    return Status{};
  });
  // EXPECT rather than ASSERT: a rejected entry is reported and the remaining ones are still
  // written.
  for (const auto& [name, bytes] : entries) EXPECT_TRUE(zw.add(name, bytes).ok()) << name;
  EXPECT_TRUE(zw.close().ok());
  return out;
}

std::map<std::string, std::string> unzipAll(const std::string& zip) {
  std::map<std::string, std::string> out;
  Result<std::unique_ptr<ZipArchive>> za = ZipArchive::open(zip);
  if (!za) {
    ADD_FAILURE() << "open: " << za.error().message;
    return out;
  }
  for (size_t i = 0; i < (*za)->size(); ++i) {
    Result<std::string> bytes = (*za)->readAll(i);
    if (!bytes) {
      ADD_FAILURE() << (*za)->name(i) << ": " << bytes.error().message;
      continue;
    }
    out[(*za)->name(i)] = std::move(*bytes);
  }
  return out;
}

void breakChecksum(std::string& zip, const std::string& name) {
  // Central directory headers: signature PK\1\2, the checksum at 16, the name at 46.
  for (size_t p = zip.find("PK\x01\x02"); p != std::string::npos;
       p = zip.find("PK\x01\x02", p + 4)) {
    // Stops before a header whose name would run past the end of the data.
    if (p + 46 + name.size() > zip.size()) break;
    // The file name length is a little-endian 16-bit field at offset 28.
    size_t len =
        static_cast<unsigned char>(zip[p + 28]) | (static_cast<unsigned char>(zip[p + 29]) << 8);
    if (len == name.size() && zip.compare(p + 46, len, name) == 0) {
      // XOR with a nonzero value always changes the byte, so the stored CRC no longer matches the
      // data.
      zip[p + 16] = static_cast<char>(zip[p + 16] ^ 0x5A);
      return;
    }
  }
  ADD_FAILURE() << "no central header for " << name;
}

std::map<std::string, std::string> treeBytes(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_regular_file())
      out[std::filesystem::relative(it->path(), dir).generic_string()] = readText(it->path());
  return out;
}

std::pair<int, std::string> runShell(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, std::strerror(errno)};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  // An abnormal end, such as death by a signal, gives -1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace tess::test
