/*
 * Turns route patterns into literal and wildcard segments and answers each request with the best
 * matching route. `handle` checks and stores a pattern. `serve` runs the guard, redirects unclean
 * paths and splits the path into decoded segments. `find` then scans every route in registration
 * order, replacing the best so far only with one `moreSpecific` ranks higher, so ties keep the
 * earlier route.
 */
#include "http/router.h"

#include "http/url.h"

namespace tess::http {

// Skips the leading '/' and yields one decoded segment per slash: "/a/b" gives "a","b"; "/a/"
// gives "a",""; "/" gives "". The trailing empty segment lets subtree routes tell "/a/" from "/a".
std::optional<std::vector<std::string>> splitPath(std::string_view rawPath) {
  std::vector<std::string> out;
  size_t pos = 1;
  while (pos <= rawPath.size()) {
    size_t slash = rawPath.find('/', pos);
    if (slash == std::string_view::npos) slash = rawPath.size();
    auto seg = unescapePath(rawPath.substr(pos, slash - pos));
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
    pos = slash + 1;
  }
  return out;
}

// "GET /users/{id}/" yields method "GET", subtree set, and segments "users" and wildcard "id".
// Doubled slashes are refused, and a wildcard needs a character between its braces.
Status Router::handle(std::string_view pattern, Handler handler) {
  Route r;
  r.pattern = std::string(pattern);
  r.handler = std::move(handler);
  std::string_view path = pattern;
  size_t space = pattern.find(' ');
  if (space != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
  }
  if (path.empty() || path.front() != '/')
    return Error("route " + r.pattern + ": path must start with /");
  if (path.back() == '/') {
    r.subtree = true;
    path.remove_suffix(1);
  }
  // For "/" the path is now empty, so the route has no segments and matches every path.
  std::string_view rest = path.empty() ? path : path.substr(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || (slash != std::string_view::npos && rest.empty()))
      return Error("route " + r.pattern + ": empty segment");
    Segment s;
    if (seg.front() == '{') {
      if (seg.back() != '}' || seg.size() < 3)
        return Error("route " + r.pattern + ": bad wildcard " + std::string(seg));
      s.wildcard = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
    } else {
      s.text = std::string(seg);
    }
    r.segments.push_back(std::move(s));
  }
  routes_.push_back(std::move(r));
  return {};
}

// Order of tests: first literal-versus-wildcard difference (literal wins), more segments, exact
// over subtree, a method over none. Equal routes give false both ways.
bool Router::moreSpecific(const Route& a, const Route& b) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    bool aw = a.segments[i].wildcard, bw = b.segments[i].wildcard;
    if (aw != bw) return !aw;
  }
  if (a.segments.size() != b.segments.size()) {
    // Both matched, so the shorter one is a subtree pattern; the longer reaches further.
    return a.segments.size() > b.segments.size();
  }
  if (a.subtree != b.subtree) return !a.subtree;
  if (a.method.empty() != b.method.empty()) return !a.method.empty();
  return false;
}

const Router::Route* Router::find(std::string_view method,
                                  const std::vector<std::string>& segs) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    // A route's method admits only that method, except GET also admits HEAD.
    if (!r.method.empty() && r.method != method && !(method == "HEAD" && r.method == "GET"))
      continue;
    if (r.subtree ? segs.size() < r.segments.size() : segs.size() != r.segments.size()) continue;
    // "/a/" matches "/a/" and below but not "/a" itself.
    if (r.subtree && segs.size() == r.segments.size() && !r.segments.empty()) continue;
    bool ok = true;
    for (size_t i = 0; i < r.segments.size() && ok; ++i)
      ok = r.segments[i].wildcard ? !segs[i].empty() : segs[i] == r.segments[i].text;
    if (!ok) continue;
    if (!best || moreSpecific(r, *best)) best = &r;
    // An explicit HEAD route beats the GET one that also answers HEAD.
    else if (best->method == "GET" && r.method == "HEAD" && method == "HEAD" &&
             !moreSpecific(*best, r))
      best = &r;
  }
  return best;
}

std::string Router::match(std::string_view method, std::string_view path) const {
  auto segs = splitPath(path);
  if (!segs) return "";
  const Route* r = find(method, *segs);
  return r ? r->pattern : "";
}

void Router::serve(Request& req, Response& res) const {
  if (guard_ && !guard_(req, res)) return;
  const std::string& path = req.path();
  auto clean = path.empty() || path.front() != '/' ? std::nullopt : cleanPath(path);
  if (!clean) {
    res.setStatus(400);
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.write("400 Bad Request\n");
    return;
  }
  if (*clean != path) {
    std::string location = *clean;
    if (!req.rawQuery().empty()) location += "?" + req.rawQuery();
    res.setHeader("Location", location);
    res.setStatus(301);
    if (req.method() == "GET" || req.method() == "HEAD") {
      res.setHeader("Content-Type", "text/html; charset=utf-8");
      res.write("<a href=\"" + location + "\">Moved Permanently</a>.\n\n");
    }
    return;
  }
  auto segs = splitPath(path);
  const Route* r = segs ? find(req.method(), *segs) : nullptr;
  if (!r) {
    res.setStatus(404);
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.write("404 page not found\n");
    return;
  }
  // Values come from the decoded segments at the wildcard positions; a subtree route's extra
  // segments are not stored.
  for (size_t i = 0; i < r->segments.size(); ++i)
    if (r->segments[i].wildcard) req.setParam(r->segments[i].text, (*segs)[i]);
  r->handler(req, res);
}

}  // namespace tess::http
