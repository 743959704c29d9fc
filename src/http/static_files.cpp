/*
 * Serves files of an embedded tree over HTTP. serveTree turns the request path into a tree name,
 * answers redirects for folders and index pages, and hands any file it finds to serveBytes.
 * serveBytes sets the content type from contentTypeFor and reads the Range header through
 * parseRanges. It then answers with the whole file, one range with its Content-Range, or several
 * ranges as a multipart/byteranges body. Errors go out through plainError as short text answers.
 */
#include "http/static_files.h"

#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "http/url.h"

namespace tess::http {
namespace {

// One range that can be met, already clamped to the file: length counts bytes from start, so the
// last byte is start + length - 1.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// None means the header parsed, possibly into no ranges; Invalid is bad syntax; NoOverlap means
// every entry started at or past the end of the file.
enum class RangeFault { None, Invalid, NoOverlap };

// Only plain decimal digits pass, at most 18 of them, so the value stays below 10^18 and
// std::stoull never meets a sign, a blank or an overflow.
bool parseUint(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  out = std::stoull(std::string(s));
  return true;
}

// Parses a Range header ("bytes=0-99,-500,1000-") against a file of `size` bytes.
RangeFault parseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeFault::Invalid;
  bool noOverlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  // Each comma-separated entry is read in turn, and empty ones such as in "bytes=0-1,,5-" are
  // skipped. For a 1000-byte file, "bytes=0-99,-500,1000-" gives {0,100} and {500,500}, while
  // "1000-" only sets noOverlap.
  while (true) {
    size_t comma = rest.find(',');
    std::string_view ra = trimSpace(rest.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeFault::Invalid;
      std::string_view first = trimSpace(ra.substr(0, dash)), last = trimSpace(ra.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes.
        uint64_t n;
        if (!parseUint(last, n)) return RangeFault::Invalid;
        // A suffix longer than the file takes the whole file: "-5000" on 1000 bytes gives start 0
        // and length 1000.
        if (n > size) n = size;
        r.start = size - n;
        r.length = size - r.start;
        out.push_back(r);
      } else {
        uint64_t s;
        if (!parseUint(first, s)) return RangeFault::Invalid;
        // A start at or past the end cannot be met, but it is only recorded, because other entries
        // in the same header may still overlap.
        if (s >= size) {
          noOverlap = true;
        } else {
          r.start = s;
          if (last.empty()) {
            r.length = size - s;
          } else {
            uint64_t e;
            if (!parseUint(last, e) || s > e) return RangeFault::Invalid;
            // An end past the file is clamped to the last byte: "900-5000" on 1000 bytes gives
            // length 100.
            if (e >= size) e = size - 1;
            r.length = e - s + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // NoOverlap is reported only when no entry could be met at all; a single usable entry makes the
  // others simply ignored.
  if (noOverlap && out.empty()) return RangeFault::NoOverlap;
  return RangeFault::None;
}

// nosniff keeps browsers from reading the text answer as some other content type.
void plainError(Response& res, int status, std::string_view text) {
  res.setStatus(status);
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.write(text);
  res.write("\n");
}

// The query string stays on the redirect target, so "/docs?x=1" redirects to "docs/?x=1"; the
// Location is relative.
void localRedirect(Request& req, Response& res, std::string location) {
  if (!req.rawQuery().empty()) location += "?" + req.rawQuery();
  res.setHeader("Location", location);
  res.setStatus(301);
}

// Builds a Content-Range value, e.g. start 500 and length 500 of a 1000-byte file give "bytes
// 500-999/1000".
std::string rangeText(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

void serveBytes(std::string_view name, std::string_view data, Request& req, Response& res) {
  std::string_view type = contentTypeFor(name);
  res.setHeader("Content-Type", type);
  res.setHeader("Accept-Ranges", "bytes");
  std::string range = req.header("Range");
  // Without a validator (no time stamp, no tag) an If-Range can never match: send it all.
  if (range.empty() || req.hasHeader("If-Range")) {
    res.write(data);
    return;
  }
  std::vector<ByteRange> ranges;
  RangeFault fault = parseRanges(range, data.size(), ranges);
  if (fault == RangeFault::NoOverlap) {
    res.setHeader("Content-Range", "bytes */" + std::to_string(data.size()));
    plainError(res, 416, "invalid range: failed to overlap");
    return;
  }
  if (fault == RangeFault::Invalid) {
    plainError(res, 416, "invalid range");
    return;
  }
  uint64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  // Ranges that add up to more than the file would only multiply the work: send it whole.
  if (ranges.empty() || sum > data.size()) {
    res.write(data);
    return;
  }
  res.setStatus(206);
  // A single range goes out alone with its own Content-Range and keeps the file's content type.
  if (ranges.size() == 1) {
    res.setHeader("Content-Range", rangeText(ranges[0], data.size()));
    res.write(data.substr(ranges[0].start, ranges[0].length));
    return;
  }
  // Each thread keeps its own generator, so no lock is taken. Two 64-bit draws give 32 hex digits,
  // and the 33rd byte holds the terminating null.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char boundary[33];
  std::snprintf(boundary, sizeof boundary, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  res.setHeader("Content-Type", std::string("multipart/byteranges; boundary=") + boundary);
  bool first = true;
  // Each part is a boundary line, then its Content-Range and Content-Type, a blank line and the
  // bytes. Only the first part lacks the leading CRLF, and the closing boundary ends in "--".
  for (const auto& r : ranges) {
    res.write(first ? "--" : "\r\n--");
    first = false;
    res.write(boundary);
    res.write("\r\nContent-Range: " + rangeText(r, data.size()) +
              "\r\nContent-Type: " + std::string(type) + "\r\n\r\n");
    res.write(data.substr(r.start, r.length));
  }
  res.write(std::string("\r\n--") + boundary + "--\r\n");
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  // The extension is the text from the last dot, but only when that dot lies in the last path
  // segment: "v1.2/readme" has none and gets "application/octet-stream".
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  // Compared in lower case, so "LOGO.PNG" maps to image/png.
  std::string ext = lowerAscii(name.substr(dot));
  for (const auto& e : kTypes)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

void serveTree(const EmbeddedTree& tree, Request& req, Response& res) {
  // The decoded path must start with "/": a malformed escape or a relative path gets a 400.
  auto upath = unescapePath(req.path());
  if (!upath || upath->empty() || upath->front() != '/') {
    plainError(res, 400, "400 Bad Request");
    return;
  }
  // The test runs on the decoded path, so "/docs/index%2Ehtml" also redirects to "./", the folder
  // itself.
  constexpr std::string_view kIndex = "/index.html";
  if (upath->size() >= kIndex.size() &&
      upath->compare(upath->size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    localRedirect(req, res, "./");
    return;
  }
  // The raw path is cleaned before it is decoded, so escaped "." and ".." segments are resolved as
  // well, and the tree name is decoded only once.
  auto cleaned = cleanPath(req.path());
  auto segs = cleaned ? unescapePath(*cleaned) : std::nullopt;
  if (!segs) {
    plainError(res, 400, "400 Bad Request");
    return;
  }
  // Tree paths have no leading or final "/".
  std::string name = segs->substr(1);
  if (!name.empty() && name.back() == '/') name.pop_back();
  // Whether a folder was asked for is judged by the request's own path.
  bool endsInSlash = upath->back() == '/';
  // The last segment is used for relative redirects: "a/b/c.css" gives "c.css", and an empty name
  // stays empty.
  std::string base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);

  if (!name.empty()) {
    // A file asked for with a final "/" redirects to its bare name: "/a/c.css/" goes to
    // "../c.css", relative to the folder the browser assumes.
    if (auto file = tree.find(name)) {
      if (endsInSlash) {
        localRedirect(req, res, "../" + escapeSegment(base));
        return;
      }
      serveBytes(name, *file, req, res);
      return;
    }
  }
  // The empty name is the tree root and is served like any folder.
  if (name.empty() || tree.isDir(name)) {
    if (!endsInSlash) {
      // "/docs", where docs is a folder, redirects to "docs/", relative to the parent, so the
      // browser lands on "/docs/".
      localRedirect(req, res, escapeSegment(base) + "/");
      return;
    }
    // A folder without an index.html falls through to the 404; no listing is made.
    std::string index = name.empty() ? "index.html" : name + "/index.html";
    if (auto file = tree.find(index)) {
      serveBytes(index, *file, req, res);
      return;
    }
  }
  plainError(res, 404, "404 page not found");
}

}  // namespace tess::http
