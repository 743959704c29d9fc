#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/user_dirs.h"

namespace tess {

Result<std::filesystem::path> userDataDir() {
  // The XDG base-directory rules: a relative value is invalid and ignored.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "tessaline";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  } else {
    return Error("找不到用户主目录（HOME 未设置）");
  }
  return std::filesystem::path(home) / ".local" / "share" / "tessaline";
}

bool programFolderWritable(const std::filesystem::path& exeDir) {
  const std::string dir = exeDir.lexically_normal().string();
  for (const char* owned : {"/usr", "/bin", "/sbin"}) {
    std::string prefix = owned;
    if (dir == prefix || dir.starts_with(prefix + "/")) return false;
  }
  std::error_code ec;
  std::filesystem::path data = exeDir / "data";
  if (std::filesystem::is_directory(data, ec)) return ::access(data.c_str(), W_OK | X_OK) == 0;
  // A folder that is not there cannot be judged; creating it reports the real error.
  if (!std::filesystem::is_directory(exeDir, ec)) return true;
  return ::access(exeDir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace tess
