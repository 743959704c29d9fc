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
  return writeRecordText(path, text);
}

Status writeRecordText(const std::filesystem::path& path, std::string_view text) {
  // A fixed temporary name could be a symbolic link planted beforehand; a new file of its own
  // name is created exclusively instead.
  return writeFileDurable(path, text, uniqueTempPath(path), 0600);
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

Status realFolders(const std::filesystem::path& root, const std::filesystem::path& path,
                   Parents parents) {
  std::filesystem::path rel = path.parent_path().lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..")
    return Error("write " + path.string() + ": outside " + root.string());
  std::filesystem::path cur = root;
  for (const std::filesystem::path& part : rel) {
    if (part == ".") continue;
    cur /= part;
    std::error_code ec;
    std::filesystem::file_status st = std::filesystem::symlink_status(cur, ec);
    if (st.type() == std::filesystem::file_type::not_found && parents == Parents::Create) {
      std::filesystem::create_directory(cur, ec);
      if (ec) return Error("mkdir " + cur.string() + ": " + ec.message(), ec.value());
      st = std::filesystem::symlink_status(cur, ec);
    }
    if (ec) return Error("stat " + cur.string() + ": " + ec.message(), ec.value());
    if (!std::filesystem::is_directory(st))
      return Error("write " + path.string() + ": " + cur.string() + " is not a folder");
  }
  return {};
}

Status writeBelow(const std::filesystem::path& root, const std::filesystem::path& path,
                  std::string_view bytes, Parents parents, Sync sync) {
  TESS_TRY(realFolders(root, path, parents));
  return writeFileDurable(path, bytes, uniqueTempPath(path), 0644, sync);
}

bool isTempName(std::string_view name) {
  size_t at = name.rfind(".tmp-");
  if (at == std::string_view::npos) return false;
  std::string_view rest = name.substr(at + 5);
  size_t dash = rest.find('-');
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(rest.substr(0, dash)) &&
         digits(rest.substr(dash + 1));
}

}  // namespace tess
