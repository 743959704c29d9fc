#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "http/handler.h"

namespace tess::http {

/// Method-and-path routing. A pattern is "METHOD /path" or "/path" (any method). A segment
/// "{name}" matches one path segment and hands its decoded value to the handler as
/// `param(name)`; a pattern ending in "/" also matches every path below it. When several
/// patterns match, the most specific wins: a literal segment beats a wildcard at the first
/// place they differ, an exact length beats a trailing "/", a method beats none; among equals
/// the first registered. A GET pattern answers HEAD too. Paths holding "." or ".." segments
/// or doubled slashes are first redirected (301) to their cleaned form.
class Router {
 public:
  /// Runs before routing; returns false after answering the request itself (a refusal).
  using Guard = std::function<bool(Request&, Response&)>;

  /// Adds a route; fails on a malformed pattern.
  Status handle(std::string_view pattern, Handler handler);
  /// Sets the check every request passes first.
  void setGuard(Guard guard) { guard_ = std::move(guard); }
  /// Answers one request: guard, clean-path redirect, then the best route or 404.
  void serve(Request& req, Response& res) const;
  /// The pattern that would answer `method` on the escaped `path`, or "" (tests, diagnostics).
  std::string match(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Route {
    std::string pattern;
    std::string method;
    std::vector<Segment> segments;
    bool subtree = false;
    Handler handler;
  };

  const Route* find(std::string_view method, const std::vector<std::string>& segs) const;
  static bool moreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
  Guard guard_;
};

/// The path's segments, decoded; nothing when an escape is malformed.
std::optional<std::vector<std::string>> splitPath(std::string_view rawPath);

}  // namespace tess::http
