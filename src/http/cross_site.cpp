/*
 * Decides whether an HTTP request comes from another site. Host and Origin values are split into a
 * lower-case host and a port without leading zeros. An Origin must then match the Host on host and
 * port, with 80 as the default port. A loopback listener also rejects any Host header that does
 * not name loopback.
 */
#include "http/cross_site.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>

#include "core/text.h"

namespace tess::http {
namespace {

struct HostPort {
  std::string host;  // without brackets, lower case
  std::string port;  // "" when not given
};

// "[::1]:080" gives "::1" and "80", "Example.com" gives "example.com" and "", and "[::1]x" fails.
std::optional<HostPort> parseHostPort(std::string_view s) {
  HostPort hp;
  std::string_view port;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    size_t colon = s.find(':');
    // Two colons without brackets are treated as a bare IPv6 address and refused.
    if (colon != std::string_view::npos && s.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    hp.host = std::string(s.substr(0, colon));
    if (colon != std::string_view::npos) port = s.substr(colon + 1);
  }
  if (hp.host.empty()) return std::nullopt;
  // Only digits may follow the colon; "host:" passes with an empty port, which counts as the
  // default.
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // "080" and "80" are the same port.
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  hp.port = std::string(port);
  hp.host = lowerAscii(hp.host);
  return hp;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  auto hp = parseHostPort(host);
  if (!hp) return false;
  if (hp->host == "localhost") return true;
  boost::system::error_code ec;
  bool bracketed = !host.empty() && host.front() == '[';
  // A bare "::1" has already failed parsing, so IPv6 loopback is recognised only in brackets.
  if (bracketed) {
    auto v6 = boost::asio::ip::make_address_v6(hp->host, ec);
    return !ec && v6.is_loopback();
  }
  // Only the dotted-quad form: the Windows parser behind make_address_v4 also takes
  // shorthands such as "127.1".
  if (std::count(hp->host.begin(), hp->host.end(), '.') != 3) return false;
  auto v4 = boost::asio::ip::make_address_v4(hp->host, ec);
  return !ec && (v4.to_uint() >> 24) == 127;
}

bool sameOrigin(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  // The scheme matches in any letter case, and an https origin never matches.
  if (origin.size() <= kScheme.size() || !startsWithNoCase(origin, kScheme)) return false;
  auto o = parseHostPort(origin.substr(kScheme.size()));
  auto h = parseHostPort(host);
  if (!o || !h) return false;
  auto port = [](const std::string& p) { return p.empty() ? std::string("80") : p; };
  return o->host == h->host && port(o->port) == port(h->port);
}

bool crossSiteRequest(const Request& req) {
  std::string host = req.header("Host");
  // An Origin header that is present but empty also fails the match and counts as cross-site.
  if (req.hasHeader("Origin") && !sameOrigin(req.header("Origin"), host)) return true;
  // On a listener that is not on loopback, the Host header is not checked at all.
  return req.listenLoopback() && !isLoopbackHost(host);
}

}  // namespace tess::http
