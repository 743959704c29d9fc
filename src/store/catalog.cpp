#include "store/catalog.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/paths.h"
#include "core/text.h"
#include "platform/utf8_paths.h"
#include "store/record_files.h"
#include "store/store.h"

namespace tess {
namespace {

// The file name as its extension is judged: letter case aside, a backslash read as "/".
std::string lowerName(std::string_view file) {
  std::string s = lowerAscii(file);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool endsWithAny(const std::string& s, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view x) { return s.ends_with(x); });
}

// A document file is addressed by its base name in docs/; empty when no usable name remains.
std::string docName(const std::string& file) {
  std::string n = baseName(file);
  return isPlainSegment(n) ? n : std::string();
}

// The form two catalog paths are compared in: cleaned the way the store resolves them, and on
// Windows without regard to case, since the file system there does not tell them apart.
std::string fileKey(std::string_view file) {
  std::string key = cleanRel(file);
#ifdef _WIN32
  key = lowerAscii(key);
#endif
  return key;
}

bool usesFile(const tess::Script& s, const std::string& key) {
  if (fileKey(s.file) == key) return true;
  return std::any_of(s.files.begin(), s.files.end(),
                     [&](const std::string& f) { return fileKey(f) == key; });
}

const tess::Script* fileUserIn(const std::vector<tess::Script>& scripts, std::string_view file,
                               const std::string& exceptId) {
  std::string key = fileKey(file);
  if (key.empty()) return nullptr;
  for (const tess::Script& s : scripts)
    if (s.id != exceptId && usesFile(s, key)) return &s;
  return nullptr;
}

}  // namespace

std::string fileTakenMessage(const std::string& file, const tess::Script& owner) {
  return "文件 " + file + " 已被脚本「" + owner.name + "」使用，请换一个文件名";
}

std::string langByExt(std::string_view file) {
  std::string f = lowerName(file);
  if (f.ends_with(".api.json")) return "api";
  if (f.ends_with(".sh")) return "bash";
  if (f.ends_with(".py")) return "python";
  if (endsWithAny(f, {".js", ".mjs"})) return "playwright";
  if (f.ends_with(".groovy")) return "groovy";
  return "powershell";
}

std::string effectiveLang(const tess::Script& script) {
  return script.lang.empty() ? langByExt(script.file) : script.lang;
}

void fillLangAndOS(tess::Script& script) {
  script.lang = effectiveLang(script);
  if (script.os.empty()) script.os = script.lang == "bash" ? "linux" : "windows";
}

Status validateLang(const std::string& lang, std::string_view file, const std::string& os) {
  std::string f = lowerName(file);
  bool fits;
  if (lang == "api") {
    fits = f.ends_with(".api.json");
  } else if (lang == "bash") {
    fits = f.ends_with(".sh");
  } else if (lang == "python") {
    fits = f.ends_with(".py");
  } else if (lang == "playwright") {
    fits = endsWithAny(f, {".js", ".mjs"});
  } else if (lang == "groovy") {
    fits = f.ends_with(".groovy");
  } else if (lang == "powershell") {
    fits = endsWithAny(f, {".ps1", ".psm1", ".bat"});
  } else {
    return Error("未知脚本语言: " + lang);
  }
  // The file system ends a name at a NUL, so "tool.exe\0.sh" would be written as tool.exe:
  // a name with a control character has no extension that can be trusted.
  if (!fits || hasControlChar(file)) return Error(lang + " 脚本的文件扩展名不匹配");
  if (lang == "bash" && os != "linux") return Error("Bash 脚本仅支持 Linux 目标");
  if (lang == "powershell" && os != "windows") return Error("PowerShell 脚本仅支持 Windows 目标");
  return {};
}

std::vector<tess::Script> Store::Scripts() const {
  std::shared_lock lock(mu_);
  return cat_.scripts;
}

std::shared_ptr<const std::string> Store::ScriptsJson() const {
  // The shared lock keeps the catalog still while the text is written, so the text belongs to
  // the count read under it.
  std::shared_lock lock(mu_);
  uint64_t gen = catalogGen_.load(std::memory_order_relaxed);
  std::lock_guard cacheLock(scriptsJsonMu_);
  if (scriptsJson_ && scriptsJsonGen_ == gen) return scriptsJson_;
  auto text = std::make_shared<std::string>();
  text->reserve(cat_.scripts.size() * 512 + 2);
  appendJsonArray(*text, cat_.scripts);
  scriptsJson_ = std::move(text);
  scriptsJsonGen_ = gen;
  return scriptsJson_;
}

std::optional<tess::Script> Store::Script(const std::string& id) const {
  std::shared_lock lock(mu_);
  for (const tess::Script& s : cat_.scripts)
    if (s.id == id) return s;
  return std::nullopt;
}

Result<std::string> Store::ScriptContent(const std::string& file) const {
  Result<std::filesystem::path> path = scriptPath(file);
  if (!path) return path.error();
  return readWholeFile(*path);
}

std::optional<tess::Script> Store::FileUser(const std::string& file,
                                            const std::string& exceptId) const {
  std::shared_lock lock(mu_);
  if (const tess::Script* s = fileUserIn(cat_.scripts, file, exceptId)) return *s;
  return std::nullopt;
}

Status Store::UpsertScript(const std::string& content, tess::Script script) {
  std::unique_lock lock(mu_);
  std::string clean = cleanRel(script.file);
  if (clean.empty()) return Error("invalid script path \"" + script.file + "\"");
  script.file = std::move(clean);
  auto it = std::find_if(cat_.scripts.begin(), cat_.scripts.end(),
                         [&](const tess::Script& s) { return s.id == script.id; });
  // A script never takes over a file another script uses: writing it would replace that
  // script's text, and deleting it later would take the file from under the other one. A
  // script keeping the file it already has is left alone (older data may share one).
  bool newFile = it == cat_.scripts.end() || fileKey(it->file) != fileKey(script.file);
  if (newFile) {
    if (const tess::Script* owner = fileUserIn(cat_.scripts, script.file, script.id))
      return Error(fileTakenMessage(script.file, *owner), EEXIST);
  }
  if (!content.empty()) {
    if (it != cat_.scripts.end()) {
      if (Result<std::filesystem::path> old = scriptPath(it->file)) {
        // Only a regular file's bytes become a revision: a symbolic link's target may lie
        // outside the data directory.
        Result<std::string> bytes = readRegularFile(*old);
        if (bytes && *bytes != content) addRevisionLocked(script.id, *bytes);
      }
    }
    TESS_TRY(writeBelow(scriptsDir(), scriptsDir() / pathFromUtf8(script.file), content, Parents::Create));
  }
  if (script.files.empty()) script.files = {script.file};
  if (it != cat_.scripts.end()) {
    *it = std::move(script);
  } else {
    cat_.scripts.push_back(std::move(script));
  }
  return saveCatalog();
}

Status Store::DeleteScript(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(cat_.scripts.begin(), cat_.scripts.end(),
                         [&](const tess::Script& s) { return s.id == id; });
  if (it == cat_.scripts.end()) return Error("script not found");
  tess::Script gone = std::move(*it);
  cat_.scripts.erase(it);
  // Only the operator's own scripts take their files along; library files stay for others,
  // and so does every file a remaining script still uses as its own or as a companion.
  if (gone.custom) {
    std::vector<std::string> files = gone.files.empty() ? std::vector{gone.file} : gone.files;
    for (const std::string& f : files) {
      if (fileUserIn(cat_.scripts, f, gone.id)) continue;
      // A path through a linked folder would delete a file outside the data directory.
      Result<std::filesystem::path> p = scriptPath(f);
      if (p && realFolders(scriptsDir(), *p, Parents::Keep)) {
        std::error_code ec;
        std::filesystem::remove(*p, ec);
      }
    }
  }
  if (isPlainSegment(id)) {
    std::error_code ec;
    std::filesystem::remove_all(revisionsDir(id), ec);
  }
  return saveCatalog();
}

std::vector<Doc> Store::Docs() const {
  std::shared_lock lock(mu_);
  return cat_.docs;
}

Result<DocText> Store::DocContent(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = std::find_if(cat_.docs.begin(), cat_.docs.end(),
                         [&](const Doc& d) { return d.id == id; });
  if (it == cat_.docs.end()) return Error("doc not found");
  std::string name = docName(it->file);
  if (name.empty()) return Error("invalid document file \"" + it->file + "\"");
  Result<std::string> bytes = readWholeFile(dir_ / "docs" / pathFromUtf8(name));
  if (!bytes) return bytes.error();
  return DocText{*it, std::move(*bytes)};
}

Status Store::UpsertDoc(const std::string& id, const std::string& title, const std::string& file,
                        bool custom, const std::string& content) {
  std::unique_lock lock(mu_);
  std::string name = docName(file);
  if (name.empty()) return Error("invalid document file \"" + file + "\"");
  TESS_TRY(writeBelow(dir_ / "docs", dir_ / "docs" / pathFromUtf8(name), content, Parents::Create));
  auto it = std::find_if(cat_.docs.begin(), cat_.docs.end(),
                         [&](const Doc& d) { return d.id == id; });
  Doc d{id, title, name, custom};
  if (it != cat_.docs.end()) {
    *it = std::move(d);
  } else {
    cat_.docs.push_back(std::move(d));
  }
  return saveCatalog();
}

Status Store::DeleteDoc(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(cat_.docs.begin(), cat_.docs.end(),
                         [&](const Doc& d) { return d.id == id; });
  if (it == cat_.docs.end()) return Error("doc not found");
  Doc gone = std::move(*it);
  cat_.docs.erase(it);
  if (gone.custom) {
    if (std::string name = docName(gone.file); !name.empty()) {
      std::error_code ec;
      std::filesystem::remove(dir_ / "docs" / pathFromUtf8(name), ec);
    }
  }
  return saveCatalog();
}

}  // namespace tess
