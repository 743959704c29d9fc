// GET /api/runs/search: a text in the logs of every run in the history, newest run first.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "api/handlers.h"
#include "api/json_reply.h"
#include "store/store.h"

namespace tess {
namespace {

// Only a log file itself is read: a link planted in the runs folder would hand out the file it
// points to.
bool isRegularLog(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec));
}

// At most this many matching lines are answered; the answer says when there were more.
constexpr size_t kMaxMatches = 200;
// The longest search text accepted.
constexpr size_t kMaxQuery = 1000;
// Logs are read in pieces of this size, and a line is held up to kMaxHeldLine bytes: the
// runner emits longer output in pieces of 1 MiB anyway, and a longer line (an engine line
// quoting a huge message) is searched as pieces of that size, so memory stays bounded.
constexpr size_t kReadPiece = 64 * 1024;
constexpr size_t kMaxHeldLine = (1u << 20) + 4096;
// How much of a matching line is answered, around its first match.
constexpr size_t kShownBytes = 400;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Moves `i` back to the start of the UTF-8 sequence it is inside.
size_t seqStart(std::string_view s, size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// The part of `line` shown for a match at `at`: the whole line when short, else about
// kShownBytes around the match, with "…" where it was cut.
std::string shownPart(std::string_view line, size_t at, size_t len) {
  if (line.size() <= kShownBytes) return std::string(line);
  size_t from = at > kShownBytes / 4 ? at - kShownBytes / 4 : 0;
  from = seqStart(line, from);
  size_t to = std::min(line.size(), std::max(from + kShownBytes, at + len));
  to = seqStart(line, to);
  std::string out;
  if (from > 0) out += "…";
  out.append(line.substr(from, to - from));
  if (to < line.size()) out += "…";
  return out;
}

struct Searcher {
  std::string needle;  // lower-cased
  Json matches = Json::array();
  bool truncated = false;

  bool full() const { return matches.size() >= kMaxMatches; }

  // Looks at one line of a run's log; `number` counts from 1.
  void line(const Run& run, std::string_view text, size_t number) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.size() < needle.size()) return;
    std::string hay = lowerAscii(text);
    size_t at = hay.find(needle);
    if (at == std::string::npos) return;
    if (full()) {
      truncated = true;
      return;
    }
    Json m = Json::object();
    m["runId"] = run.id;
    m["scriptName"] = run.scriptName;
    m["target"] = run.target;
    m["status"] = run.status;
    m["line"] = number;
    m["text"] = shownPart(text, at, needle.size());
    matches.push_back(std::move(m));
  }

  // Reads one log piece by piece; never holds more than one line of it.
  void log(const Run& run, const std::filesystem::path& path) {
    if (path.empty() || !isRegularLog(path)) return;
    std::FILE* f = std::fopen(path.string().c_str(), "rb");
    if (!f) return;
    std::string held;
    std::vector<char> buf(kReadPiece);
    size_t number = 0;
    while (!truncated) {
      size_t n = std::fread(buf.data(), 1, buf.size(), f);
      if (n == 0) break;
      std::string_view piece(buf.data(), n);
      while (!piece.empty() && !truncated) {
        size_t nl = piece.find('\n');
        if (nl == std::string_view::npos) {
          size_t room = kMaxHeldLine - held.size();
          held.append(piece.substr(0, room));
          piece.remove_prefix(std::min(room, piece.size()));
          if (held.size() >= kMaxHeldLine) {
            line(run, held, ++number);
            held.clear();
          }
          continue;
        }
        if (held.empty()) {
          line(run, piece.substr(0, nl), ++number);
        } else {
          held.append(piece.substr(0, nl));
          line(run, held, ++number);
          held.clear();
        }
        piece.remove_prefix(nl + 1);
      }
    }
    if (!held.empty() && !truncated) line(run, held, ++number);
    std::fclose(f);
  }
};

}  // namespace

namespace handlers {

// GET /api/runs/search?q=...
void searchRuns(API& api, http::Request& req, http::Response& res) {
  std::string q = req.query("q");
  if (q.empty()) return writeErr(res, 400, "请输入要搜索的内容");
  if (q.size() > kMaxQuery)
    return writeErr(res, 400, "搜索内容过长（最多 " + std::to_string(kMaxQuery) + " 字节）");
  if (q.find('\n') != std::string::npos) return writeErr(res, 400, "搜索内容不能包含换行");
  Searcher s;
  s.needle = lowerAscii(q);
  std::vector<Run> runs = api.store.Runs();  // newest first
  size_t searched = 0;
  for (const Run& r : runs) {
    if (s.truncated) break;
    s.log(r, api.store.RunLogPath(r.id));
    ++searched;
  }
  Json j = Json::object();
  j["query"] = q;
  j["matches"] = std::move(s.matches);
  j["truncated"] = s.truncated;
  j["runs"] = searched;
  writeJSON(res, j);
}

}  // namespace handlers


}  // namespace tess
