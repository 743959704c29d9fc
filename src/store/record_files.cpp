#include "store/record_files.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <system_error>

namespace tess {
namespace {

// The catalog's text cut into the scripts' elements and the rest, with the scripts' array
// replaced by null; `ok` false when the text has another shape than the one this program
// writes (the key "scripts" once, in that spelling, with an array; no escapes in the keys).
struct CatalogParts {
  bool ok = false;
  std::string rest;
  std::vector<std::string_view> scripts;
};

class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}
  size_t pos = 0;

  void space() {
    while (pos < t_.size() && (t_[pos] == ' ' || t_[pos] == '\t' || t_[pos] == '\n' || t_[pos] == '\r'))
      ++pos;
  }
  bool at(char c) const { return pos < t_.size() && t_[pos] == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++pos;
    return true;
  }
  // Past a string that starts at pos; false when it does not end.
  bool string() {
    if (!eat('"')) return false;
    while (pos < t_.size()) {
      char c = t_[pos++];
      if (c == '\\') {
        ++pos;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  // Past one value. Only where values begin and end is found here: the parser checks each.
  bool value() {
    if (at('"')) return string();
    if (at('{') || at('[')) {
      int depth = 0;
      while (pos < t_.size()) {
        char c = t_[pos];
        if (c == '"') {
          if (!string()) return false;
          continue;
        }
        ++pos;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return true;
      }
      return false;
    }
    size_t start = pos;
    while (pos < t_.size() && std::string_view(",}] \t\n\r").find(t_[pos]) == std::string_view::npos)
      ++pos;
    return pos > start;
  }

 private:
  std::string_view t_;
};

bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return low(x) == low(y);
         });
}

CatalogParts splitCatalog(std::string_view t) {
  CatalogParts parts;
  Scanner s(t);
  s.space();
  if (!s.eat('{')) return parts;
  size_t arrayStart = 0, arrayEnd = 0;
  bool found = false;
  s.space();
  if (!s.at('}')) {
    for (;;) {
      s.space();
      size_t keyStart = s.pos;
      if (!s.string()) return parts;
      std::string_view key = t.substr(keyStart + 1, s.pos - keyStart - 2);
      if (key.find('\\') != std::string_view::npos) return parts;
      s.space();
      if (!s.eat(':')) return parts;
      s.space();
      size_t valueStart = s.pos;
      if (key == "scripts" && !found && s.at('[')) {
        found = true;
        arrayStart = valueStart;
        s.eat('[');
        s.space();
        if (!s.eat(']')) {
          for (;;) {
            s.space();
            size_t elementStart = s.pos;
            if (!s.value()) return parts;
            parts.scripts.push_back(t.substr(elementStart, s.pos - elementStart));
            s.space();
            if (s.eat(']')) break;
            if (!s.eat(',')) return parts;
          }
        }
        arrayEnd = s.pos;
      } else {
        // Another spelling of the key, or the key again: the whole text is parsed instead.
        if (sameLetters(key, "scripts")) return parts;
        if (!s.value()) return parts;
      }
      s.space();
      if (s.eat('}')) break;
      if (!s.eat(',')) return parts;
    }
  } else {
    s.eat('}');
  }
  s.space();
  if (s.pos != t.size() || !found) return parts;
  parts.rest.reserve(t.size() - (arrayEnd - arrayStart) + 4);
  parts.rest.append(t.substr(0, arrayStart)).append("null").append(t.substr(arrayEnd));
  parts.ok = true;
  return parts;
}

// Below this many scripts one parse of the whole text is quick enough.
constexpr size_t kSplitFrom = 512;

}  // namespace

Status decodeCatalog(std::string_view text, Catalog& out) {
  auto whole = [&]() -> Status {
    Result<Json> j = parseJson(text);
    if (!j) return j.error();
    return fromJson(*j, out);
  };
  // Text that parseJson would refuse or repair goes the whole way, for its exact answer.
  if (text.size() < kSplitFrom * 64 ||
      jsonShapeBreak(text, kMaxJsonDepth, std::string_view::npos) != std::string_view::npos ||
      !validUtf8(text))
    return whole();
  CatalogParts parts = splitCatalog(text);
  if (!parts.ok || parts.scripts.size() < kSplitFrom) return whole();

  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  size_t per = (parts.scripts.size() + threads - 1) / threads;
  std::vector<std::vector<Script>> runs(threads);
  std::vector<char> good(threads, 0);
  auto decodeRun = [&](unsigned k) noexcept {
    // A failure (even of memory) leaves the run marked bad: the whole text is parsed then.
    try {
      size_t from = std::min(parts.scripts.size(), k * per);
      size_t to = std::min(parts.scripts.size(), from + per);
      std::string arr = "[";
      for (size_t i = from; i < to; ++i) {
        if (i > from) arr.push_back(',');
        arr.append(parts.scripts[i]);
      }
      arr.push_back(']');
      Result<Json> j = parseJson(arr);
      good[k] = j && fromJsonList(*j, runs[k]).ok();
    } catch (...) {
      good[k] = 0;
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned k = 1; k < threads; ++k) {
    try {
      helpers.emplace_back(decodeRun, k);
    } catch (const std::system_error&) {
      break;  // its run stays marked bad
    }
  }
  decodeRun(0);
  for (std::thread& t : helpers) t.join();
  Catalog cat;
  Result<Json> rest = parseJson(parts.rest);
  bool allGood = rest && fromJson(*rest, cat).ok() &&
                 std::all_of(good.begin(), good.end(), [](char g) { return g != 0; });
  // A run that failed is told by the whole text, as it would be without the split.
  if (!allGood) return whole();
  cat.scripts.reserve(parts.scripts.size());
  for (std::vector<Script>& run : runs)
    std::move(run.begin(), run.end(), std::back_inserter(cat.scripts));
  out = std::move(cat);
  return {};
}

Status loadCatalog(const std::filesystem::path& path, Catalog& out) {
  Result<std::string> bytes = readWholeFile(path);
  if (!bytes) return bytes.error();
  return decodeCatalog(*bytes, out);
}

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
