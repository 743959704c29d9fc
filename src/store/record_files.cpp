#include "store/record_files.h"


#include <system_error>

namespace tess {

Status saveJSON(const std::filesystem::path& path, const Json& value) {
  std::string text;
  try {
    text = dumpJson(value, JsonStyle::Indented);
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return writeFileDurable(path, text, tmp, 0600);
}

Status makeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("mkdir " + dir.string() + ": " + ec.message(), ec.value());
  return {};
}

Status writeDataFile(const std::filesystem::path& path, std::string_view bytes, Parents parents) {
  if (parents == Parents::Create) TESS_TRY(makeDirs(path.parent_path()));
  return writeFileDurable(path, bytes, uniqueTempPath(path), 0644);
}

}  // namespace tess
