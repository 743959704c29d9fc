// Single-script packages: writing one, and importing a package or a bare script file.
#include "transfer/script_package.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/ids.h"
#include "core/paths.h"
#include "core/text.h"
#include "store/catalog.h"
#include "store/store.h"
#include "transfer/package_json.h"
#include "transfer/workspace_package.h"
#include "transfer/zip_reader.h"

namespace tess {
namespace {

// What an upload holds before anything is stored.
struct Incoming {
  tess::Script rec;
  std::string content;
  std::vector<std::pair<std::string, std::string>> companions;  // base name, bytes
};

using Outcome = ImportOutcome<tess::Script>;

// The folder part of a "/"-separated path with its final "/", or "" at the top.
std::string folderOf(const std::string& file) {
  // "tools/a.sh" gives "tools/"; "a.sh" gives "".
  size_t p = file.rfind('/');
  return p == std::string::npos ? std::string() : file.substr(0, p + 1);
}

// Returns nothing when `in` has been filled, or the refusal to send back.
std::optional<Outcome> readPackage(std::string_view body, Incoming& in) {
  Result<std::unique_ptr<ZipArchive>> opened = ZipArchive::open(body);
  if (!opened) return Outcome::fail(400, "无法读取 zip 包");
  const ZipArchive& zip = **opened;

  size_t meta = zip.size();
  for (size_t i = 0; i < zip.size(); ++i)
    if (slashName(zip.name(i)) == "meta.json") meta = i;  // the last one counts
  if (meta == zip.size()) return Outcome::fail(400, "zip 包缺少 meta.json，不是单脚本导出包");
  Result<std::string> metaText = zip.readAll(meta);
  if (!metaText) return Outcome::fail(400, "meta.json 读取失败");
  Result<Json> metaJson = parseFirstJson(*metaText);
  if (!metaJson || !fromJson(*metaJson, in.rec).ok())
    return Outcome::fail(400, "meta.json 解析失败");

  // The entry named by meta.json's `file` is taken first; failing that, the first entry that is
  // neither a folder nor a ".json" file. Each loop stops once one is found.
  std::string file = slashName(in.rec.file);
  size_t main = zip.size();
  for (size_t i = 0; i < zip.size() && main == zip.size(); ++i)
    if (slashName(zip.name(i)) == file) main = i;
  for (size_t i = 0; i < zip.size() && main == zip.size(); ++i)
    if (!zip.isDir(i) && !slashName(zip.name(i)).ends_with(".json")) main = i;
  if (main == zip.size()) return Outcome::fail(400, "导出包内缺少脚本文件");
  Result<std::string> content = zip.readAll(main);
  if (!content) return Outcome::fail(400, "脚本文件读取失败");
  in.content = std::move(*content);

  // Every other file is a companion; a file named like the main one is not read again.
  for (size_t i = 0; i < zip.size(); ++i) {
    std::string name = slashName(zip.name(i));
    if (zip.isDir(i) || name == "manifest.json" || name == "meta.json" || name == file) continue;
    Result<std::string> bytes = zip.readAll(i);
    if (!bytes) return Outcome::fail(400, "配套文件读取失败: " + name);
    // Companions all land next to the script file, so only a plain name can be used.
    std::string base = lastElement(name);
    if (!isPlainSegment(base)) return Outcome::fail(400, "导出包含非法路径: " + name);
    auto same = std::find_if(in.companions.begin(), in.companions.end(),
                             [&](const auto& c) { return c.first == base; });
    if (same != in.companions.end()) {
      same->second = std::move(*bytes);  // one file of that name: the later wins
    } else {
      in.companions.emplace_back(std::move(base), std::move(*bytes));
    }
  }
  return std::nullopt;
}

// "deploy.api.json" gives the name "deploy" (the 9 characters of ".api.json" dropped), "run.sh"
// gives "run", and "Makefile" stays whole. The other fields get fixed defaults.
std::optional<Outcome> readBareFile(std::string_view body, const std::string& name, Incoming& in) {
  if (name.empty()) return Outcome::fail(400, "缺少文件名");
  std::string fileName = lastElement(name);
  std::string scriptName = fileName;
  if (endsWithNoCase(fileName, ".api.json")) {
    scriptName.resize(scriptName.size() - 9);
  } else if (size_t dot = scriptName.rfind('.'); dot != std::string::npos) {
    scriptName.resize(dot);
  }
  in.rec = tess::Script{};
  in.rec.app = "general";
  in.rec.category = "tool";
  in.rec.risk = "change";
  in.rec.desc = "导入的脚本";
  in.rec.name = scriptName;
  in.rec.file = fileName;
  fillLangAndOS(in.rec);
  in.content = std::string(body);
  return std::nullopt;
}

// Compares the slash form of each stored file with `file` as given.
bool fileTaken(const std::vector<tess::Script>& scripts, const std::string& file) {
  for (const tess::Script& s : scripts)
    if (slashName(s.file) == file) return true;
  return false;
}

}  // namespace

// Splits on either separator: "a\\b/c.sh" gives "c.sh", and a path with none comes back whole.
std::string lastElement(std::string_view path) {
  size_t p = path.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

Status exportScript(Store& store, const tess::Script& script, const ByteSink& out) {
  ZipWriter zw(out);
  Json manifest = Json::object();
  manifest["app"] = "tessaline";
  manifest["kind"] = "script";
  manifest["version"] = 1;
  TESS_TRY(writeZipJSON(zw, "manifest.json", manifest));
  TESS_TRY(writeZipJSON(zw, "meta.json", toJson(script)));
  // A script without a `files` list is exported as its single `file`; a file that cannot be read
  // aborts the export before the archive is closed.
  std::vector<std::string> files = script.files.empty() ? std::vector{script.file} : script.files;
  for (const std::string& f : files) {
    Result<std::string> bytes = store.ScriptContent(f);
    if (!bytes) return bytes.error();
    TESS_TRY(zw.add(cleanRel(f), *bytes));
  }
  return zw.close();
}

ImportOutcome<tess::Script> importScript(Store& store, std::string_view body,
                                         const std::string& name) {
  Incoming in;
  // A body starting with the zip local file header signature is read as a package; anything else
  // is a bare script file.
  bool package = body.size() >= 4 && body.substr(0, 4) == std::string_view("PK\x03\x04", 4);
  if (std::optional<Outcome> refused =
          package ? readPackage(body, in) : readBareFile(body, name, in))
    return *refused;
  if (!validUtf8(in.content)) return Outcome::fail(400, "脚本内容不是合法 UTF-8");

  tess::Script& rec = in.rec;
  rec.id = newID("sc");
  rec.custom = true;
  // Runs for packages too, whose record comes from meta.json rather than readBareFile.
  fillLangAndOS(rec);
  if (Status st = validateLang(rec.lang, rec.file, rec.os); !st)
    return Outcome::fail(400, st.error().message);
  rec.file = cleanRel(rec.file);
  std::string incoming = lastElement(rec.file);

  std::vector<tess::Script> scripts = store.Scripts();
  // On a clash the file moves to the top level under a new name: "tools/a.sh" becomes
  // "imported-a.sh", then "imported-2-a.sh", "imported-3-a.sh" until free. A `files` list is
  // rebuilt with the new main first and the other files re-homed next to it, old main entries
  // dropped.
  if (fileTaken(scripts, rec.file)) {
    std::string next = "imported-" + incoming;
    for (int n = 2; fileTaken(scripts, next); ++n)
      next = "imported-" + std::to_string(n) + "-" + incoming;
    rec.file = next;
    if (!rec.files.empty()) {
      std::vector<std::string> files{rec.file};
      for (const std::string& f : rec.files)
        if (lastElement(f) != incoming) files.push_back(folderOf(rec.file) + lastElement(f));
      rec.files = std::move(files);
    }
  }
  // Fills fields a meta.json may leave empty.
  if (rec.app.empty()) rec.app = "general";
  if (rec.category.empty()) rec.category = "tool";
  if (rec.risk.empty()) rec.risk = "change";
  if (rec.name.empty()) rec.name = rec.file;
  std::string folder = folderOf(rec.file);
  // A companion that would land on the script file itself is dropped: the script wins.
  std::erase_if(in.companions, [&](const auto& c) { return folder + c.first == rec.file; });
  // With companions, `files` becomes the main file followed by each companion in package order.
  if (!in.companions.empty()) {
    rec.files = {rec.file};
    for (const auto& c : in.companions) rec.files.push_back(folder + c.first);
  }

  // The script is stored before its companions, so a companion write that fails returns 500 with
  // the script already stored.
  if (Status st = store.UpsertScript(in.content, rec); !st)
    return Outcome::fail(500, st.error().message);
  for (const auto& c : in.companions)
    if (Status st = store.PutScriptFile(folder + c.first, c.second); !st)
      return Outcome::fail(500, st.error().message);
  Outcome ok;
  // The stored record is returned when the store has it, otherwise the one built here.
  ok.record = store.Script(rec.id).value_or(rec);
  return ok;
}

}  // namespace tess
