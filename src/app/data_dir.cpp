/*
 * Works out the absolute data directory from the flag. When the flag is empty it uses the
 * executable's folder, or the user's folder when that folder cannot be written.
 */
#include "app/data_dir.h"

#include "core/log.h"
#include "platform/utf8_paths.h"

namespace tess {

Result<std::filesystem::path> resolveDataDir(
    const std::string& flag, const std::function<Result<std::filesystem::path>()>& exePath,
    const DataDirPlaces& places) {
  std::filesystem::path dir = pathFromUtf8(flag);
  if (flag.empty()) {
    auto exe = exePath();
    if (!exe.ok()) return exe.error().wrap("定位 exe 目录失败: ");
    dir = exe->parent_path() / "data";
    if (!places.writable(exe->parent_path())) {
      auto own = places.userDir();
      if (!own.ok()) return own.error().wrap("解析数据目录失败: ");
      logLine("exe 目录不可写（" + exe->parent_path().string() + "），数据目录改用 " +
              own->string());
      dir = *own;
    }
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return Error("解析数据目录失败: " + ec.message(), ec.value());
  // Normalising works on the text alone, so "/a/./b/../data/" becomes "/a/data/", which the next
  // step trims to "/a/data". A bare root has no relative path and is left as it is.
  abs = abs.lexically_normal();
  // "x/data/" and "x/data" are the same folder; keep the form without the final separator.
  if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

}  // namespace tess
