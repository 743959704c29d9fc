/*
 * Keeps earlier versions of each script file as small JSON files in a per-script revisions folder,
 * named by local time stamp so the names sort oldest first. addRevisionLocked stores the old text
 * before a script file is overwritten and prunes past kMaxRevisions. Revisions lists them newest
 * first, and RevisionContent decodes one. RestoreRevision writes a chosen revision back over the
 * script file, first keeping the current text as a revision of its own.
 */
#include "store/revisions.h"


#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "core/base64.h"
#include "core/paths.h"
#include "platform/file_io.h"
#include "platform/utf8_paths.h"
#include "store/record_files.h"
#include "store/store.h"

namespace tess {
namespace {

// Nanoseconds in one millisecond, as unixNano counts them.
constexpr int64_t kMilli = 1'000'000;

std::string toBase64(std::string_view bytes) { return base64Encode(bytes); }

std::optional<std::string> fromBase64(std::string_view text) { return base64Decode(text); }

// The revision file: {"at", "content"}. JSON text can't carry bytes that are not UTF-8 (a
// script saved in a legacy code page), so such content is also kept exactly as base64 in
// "contentBase64"; "content" then holds the readable approximation.
std::string encodeRevFile(Time at, const std::string& content) {
  Json j = Json::object();
  j["at"] = at.rfc3339();
  j["content"] = content;
  // Only content that is not valid UTF-8 gets the exact base64 copy; valid text is stored once.
  if (!validUtf8(content)) j["contentBase64"] = toBase64(content);
  return dumpJson(j, JsonStyle::Compact);
}

struct RevFile {
  Time at;
  std::string content;
};

Result<RevFile> decodeRevFile(const std::string& text) {
  Result<Json> j = parseJson(text);
  if (!j) return j.error();
  RevFile rf;
  TESS_TRY(readField(*j, "at", rf.at));
  TESS_TRY(readField(*j, "content", rf.content));
  std::string raw;
  // When contentBase64 holds text, its decoded bytes replace the approximate "content", so legacy
  // code-page files come back byte for byte.
  TESS_TRY(readField(*j, "contentBase64", raw));
  if (!raw.empty()) {
    std::optional<std::string> bytes = fromBase64(raw);
    if (!bytes) return Error("revision: damaged contentBase64");
    rf.content = std::move(*bytes);
  }
  return rf;
}

// Names of the revision files in `dir`, oldest first (the names sort by time).
std::vector<std::string> revisionNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Any directory error ends the walk quietly, so a missing folder simply yields no names.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    std::string name = utf8FromPath(it->path().filename());
    if (it->is_regular_file(fec) && name.ends_with(".json")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Json toJson(const Revision& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["at"] = r.at.rfc3339();
  j["size"] = r.size;
  return j;
}

bool validRevisionID(const std::string& rev) {
  return !rev.empty() && rev.find_first_of("/\\") == std::string::npos &&
         rev.find("..") == std::string::npos && !hasControlChar(rev);
}

std::string revisionStamp(Time t) {
  // logStamp gives the local "2025/01/31 23:59:59"; the file name form drops the punctuation.
  std::string s = logStamp(t);
  std::string out;
  for (char c : s) {
    if (c == ' ') {
      out += '-';
    } else if (c != '/' && c != ':') {
      out += c;
    }
  }
  // The second modulo keeps ms in 0..999 before the epoch, where division truncates toward zero:
  // -1,500,000 ns gives -1, then -1 % 1000 = -1, and (-1 + 1000) % 1000 = 999.
  int64_t ms = ((t.unixNano() / kMilli) % 1000 + 1000) % 1000;
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms));
  return out + buf;
}

void Store::addRevisionLocked(const std::string& id, const std::string& old) {
  // Empty old content is not kept, and an id that is not a plain segment never becomes a folder
  // name.
  if (old.empty() || !isPlainSegment(id)) return;
  std::filesystem::path dir = revisionsDir(id);
  if (!makeDirs(dir)) return;
  Time now = Time::now();
  std::string text;
  try {
    text = encodeRevFile(now, old);
  } catch (const std::exception&) {
    return;
  }
  // Two changes within one millisecond would share a name; the later one moves on a
  // millisecond so that neither revision is lost and the names still sort by time.
  Time stamp = now;
  std::filesystem::path file;
  // Tries at most 1000 stamps, each one millisecond later than the last.
  for (int i = 0; i < 1000; ++i) {
    file = dir / (revisionStamp(stamp) + ".json");
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) break;
    stamp = Time::fromUnixNano(stamp.unixNano() + kMilli);
  }
  if (!writeBelow(dir_ / "revisions", file, text, Parents::Keep)) return;
  std::vector<std::string> names = revisionNames(dir);
  // With 22 names and kMaxRevisions 20, i takes 0 and 1, so the two oldest files are removed.
  for (size_t i = 0; i + kMaxRevisions < names.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove(dir / names[i], ec);
  }
}

std::vector<Revision> Store::Revisions(const std::string& scriptId) const {
  std::shared_lock lock(mu_);
  std::vector<Revision> out;
  if (!isPlainSegment(scriptId)) return out;
  std::filesystem::path dir = revisionsDir(scriptId);
  for (const std::string& name : revisionNames(dir)) {
    Revision r;
    // Strips the five characters of ".json".
    r.id = name.substr(0, name.size() - 5);
    if (Result<std::string> text = readWholeFile(dir / pathFromUtf8(name))) {
      if (Result<RevFile> rf = decodeRevFile(*text)) {
        r.at = rf->at;
        // A file that can't be read or decoded is still listed, with a zero time and size 0.
        r.size = static_cast<int64_t>(rf->content.size());
      }
    }
    out.push_back(std::move(r));
  }
  // Ids sort by time, so a descending id order puts the newest revision first.
  std::sort(out.begin(), out.end(), [](const Revision& a, const Revision& b) { return a.id > b.id; });
  return out;
}

Result<std::string> Store::RevisionContent(const std::string& scriptId,
                                           const std::string& rev) const {
  // Checked before any path is built, so the id cannot reach outside the script's folder.
  if (!validRevisionID(rev)) return Error("修订 ID 非法");
  std::shared_lock lock(mu_);
  if (!isPlainSegment(scriptId)) return Error("修订不存在");
  Result<std::string> text = readWholeFile(revisionsDir(scriptId) / (rev + ".json"));
  if (!text) return Error("修订不存在");
  Result<RevFile> rf = decodeRevFile(*text);
  if (!rf) return rf.error();
  return std::move(rf->content);
}

Status Store::RestoreRevision(const std::string& scriptId, const std::string& rev) {
  // Called before the exclusive lock is taken, because RevisionContent takes its own shared lock
  // on mu_.
  Result<std::string> content = RevisionContent(scriptId, rev);
  if (!content) return content.error();
  std::unique_lock lock(mu_);
  auto it = std::find_if(cat_.scripts.begin(), cat_.scripts.end(),
                         [&](const tess::Script& s) { return s.id == scriptId; });
  if (it == cat_.scripts.end()) return Error("脚本不存在");
  Result<std::filesystem::path> path = scriptPath(it->file);
  if (!path) return path.error();
  Result<std::string> current = readRegularFile(*path);
  // The current text is kept only when it differs, so restoring identical content adds no
  // duplicate; a failed read keeps nothing.
  if (current && *current != *content) addRevisionLocked(scriptId, *current);
  TESS_TRY(writeBelow(scriptsDir(), *path, *content, Parents::Keep));
  changed("catalog");
  return {};
}

}  // namespace tess
