#pragma once

#include <filesystem>
#include <string>

namespace tess::test {

/// A fresh folder below the system's temporary folder, removed with everything in it when the
/// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The folder's absolute path.
  const std::filesystem::path& path() const { return path_; }
  /// `rel` below the folder.
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

/// Writes `text` to `path`, creating its parent folders; aborts the test program on failure.
void writeText(const std::filesystem::path& path, const std::string& text);

/// The whole content of `path`, or "<missing>" when it can't be read.
std::string readText(const std::filesystem::path& path);

}  // namespace tess::test
