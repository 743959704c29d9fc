// Reading a PROPFIND multistatus answer into backup items. Servers differ in their namespace
// prefixes (D:, d:, lp1:, none), so elements are matched by their local name alone.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <pugixml.hpp>

#include "cloud/dav_client.h"
#include "core/text.h"

namespace tess {

namespace {

// Drops any namespace prefix, so "D:href" and "lp1:href" both give "href".
std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Returns the first element child with that local name, or an empty node. pugixml lookups on an
// empty node return empty in turn, so calls such as child(child(p, a), b) can chain.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c : parent.children())
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  return {};
}

// All character data below `n`, as an XML reader's text of the element.
std::string textOf(const pugi::xml_node& n) {
  // Text is joined in document order through nested elements; comments and processing instructions
  // add nothing.
  std::string out;
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out += c.value();
    } else if (c.type() == pugi::node_element) {
      out += textOf(c);
    }
  }
  return out;
}

// Returns -1 for any character that is not a hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; nothing when an escape is malformed. "+" stays "+".
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A "%" needs two more characters, so a trailing "%4" counts as malformed.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "%2F" gives 2*16+15 = 47, the "/" byte.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The decoded path of an href that reads as an address (absolute or a bare path); nothing when
// it does not.
std::optional<std::string> hrefPath(std::string_view href) {
  // The fragment is cut first, then the query, so a "?" after "#" is never taken as a query.
  if (size_t hash = href.find('#'); hash != std::string_view::npos) href = href.substr(0, hash);
  if (size_t q = href.find('?'); q != std::string_view::npos) href = href.substr(0, q);
  if (size_t scheme = href.find("://"); scheme != std::string_view::npos) {
    size_t slash = href.find('/', scheme + 3);
    href = slash == std::string_view::npos ? std::string_view() : href.substr(slash);
  }
  // A control byte makes the href unreadable as an address.
  for (char c : href)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  return unescape(href);
}

std::string itemName(std::string_view href) {
  // An href that hrefPath refuses is used raw. The result is then decoded once more when that
  // succeeds: "a%2520b" becomes "a%20b" and then "a b", while "50%" stays as it is.
  std::string name = hrefPath(href).value_or(std::string(href));
  if (auto again = unescape(name)) name = *again;
  while (!name.empty() && name.back() == '/') name.pop_back();
  // Trailing slashes go before the last segment is taken, so "/dav/dir/" gives "dir".
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

Result<int64_t> parseLength(std::string_view text) {
  std::string_view t = trimSpace(text);
  // An empty or blank length reads as 0.
  if (t.empty()) return int64_t{0};
  size_t i = 0;
  bool neg = false;
  // One sign is allowed; a lone "+" or "-" fails just below.
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return Error("getcontentlength: invalid integer \"" + std::string(t) + "\"");
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9')
      return Error("getcontentlength: invalid integer \"" + std::string(t) + "\"");
    int d = t[i] - '0';
    // Checked before multiplying so that v*10+d never passes INT64_MAX; "9223372036854775808" is
    // therefore out of range.
    if (v > (INT64_MAX - d) / 10)
      return Error("getcontentlength: value out of range \"" + std::string(t) + "\"");
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

// ---- HTTP dates -------------------------------------------------------------------------

constexpr const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every reader consumes on success only.
struct Scan {
  std::string_view s;
  size_t pos = 0;

  bool lit(std::string_view w) {
    // substr stops at the end of the text, so a word running past the text simply fails to match.
    if (s.substr(pos, w.size()) != w) return false;
    pos += w.size();
    return true;
  }
  // Words are tried in table order, the first prefix match wins, and out receives its index.
  bool oneOf(const char* const* words, int n, int& out) {
    for (int i = 0; i < n; ++i)
      if (lit(words[i])) {
        out = i;
        return true;
      }
    return false;
  }
  bool fixed(size_t n, int& out) {
    // Reads exactly n digits; on failure pos is left where it was.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
  }
  // A day of month written "_2": a blank and one digit, or two digits, or one digit.
  bool padded(int& out) {
    if (pos < s.size() && s[pos] == ' ') ++pos;
    // Two digits are tried before one, so "12", " 2" and "2" all read.
    if (fixed(2, out)) return true;
    return fixed(1, out);
  }
  bool clock(int& h, int& m, int& sec) {
    return fixed(2, h) && lit(":") && fixed(2, m) && lit(":") && fixed(2, sec);
  }
  bool zone() {
    size_t start = pos;
    while (pos < s.size() && std::isalpha(static_cast<unsigned char>(s[pos]))) ++pos;
    // Needs at least three letters, such as "GMT"; a numeric offset does not match.
    return pos - start >= 3;
  }
  bool done() const { return pos == s.size(); }
};

std::optional<Time> civil(int y, int mon, int d, int h, int m, int sec) {
  // February allows 29 here; the leap rule below rejects 29 February in other years.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon < 0 || mon > 11 || d < 1 || d > kDays[mon] || h > 23 || m > 59 || sec > 59)
    return std::nullopt;
  // Gregorian rule: 2000 is a leap year and 2100 is not, so 29 Feb 2100 yields nothing.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mon == 1 && d == 29 && !leap) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  int64_t secs = unixFromUTCFields(tm);
  // Time counts nanoseconds in 64 bits (years 1678 to 2261); a date past that is unreadable.
  constexpr int64_t kLimit = INT64_MAX / 1'000'000'000LL;
  // kLimit is 9223372036 seconds; beyond it the nanosecond count would not fit in 64 bits.
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return Time::fromUnixSeconds(secs);
}

// Mon, 02 Jan 2006 15:04:05 GMT
std::optional<Time> rfc1123(std::string_view text) {
  Scan sc{text};
  int wd, d, mon, y, h, m, s;
  // The weekday is read but never compared with the date.
  if (!sc.oneOf(kShortDays, 7, wd) || !sc.lit(", ") || !sc.fixed(2, d) || !sc.lit(" ") ||
      !sc.oneOf(kMonths, 12, mon) || !sc.lit(" ") || !sc.fixed(4, y) || !sc.lit(" ") ||
      !sc.clock(h, m, s) || !sc.lit(" GMT") || !sc.done())
    return std::nullopt;
  return civil(y, mon, d, h, m, s);
}

// Monday, 02-Jan-06 15:04:05 GMT
std::optional<Time> rfc850(std::string_view text) {
  Scan sc{text};
  int wd, d, mon, yy, h, m, s;
  if (!sc.oneOf(kLongDays, 7, wd) || !sc.lit(", ") || !sc.fixed(2, d) || !sc.lit("-") ||
      !sc.oneOf(kMonths, 12, mon) || !sc.lit("-") || !sc.fixed(2, yy) || !sc.lit(" ") ||
      !sc.clock(h, m, s) || !sc.lit(" ") || !sc.zone() || !sc.done())
    return std::nullopt;
  // Two-digit years: 69 to 99 are 19xx, the rest 20xx.
  return civil(yy >= 69 ? 1900 + yy : 2000 + yy, mon, d, h, m, s);
}

// Mon Jan _2 15:04:05 2006
std::optional<Time> asctime(std::string_view text) {
  Scan sc{text};
  int wd, d, mon, y, h, m, s;
  // The day may be written " 2", "02" or "2", through padded.
  if (!sc.oneOf(kShortDays, 7, wd) || !sc.lit(" ") || !sc.oneOf(kMonths, 12, mon) || !sc.lit(" ") ||
      !sc.padded(d) || !sc.lit(" ") || !sc.clock(h, m, s) || !sc.lit(" ") || !sc.fixed(4, y) ||
      !sc.done())
    return std::nullopt;
  return civil(y, mon, d, h, m, s);
}

}  // namespace

std::optional<Time> parseHTTPDate(std::string_view text) {
  // The forms are tried in the order RFC 1123, RFC 850, asctime; each must consume the whole text.
  if (auto t = rfc1123(text)) return t;
  if (auto t = rfc850(text)) return t;
  return asctime(text);
}

Result<std::vector<CloudItem>> parseDavListing(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!parsed)
    return Error(std::string("XML syntax error at offset ") + std::to_string(parsed.offset) + ": " +
                 parsed.description());
  pugi::xml_node root = doc.document_element();
  // The root element must be multistatus under any prefix; an empty document gives the same error
  // with an empty name.
  if (!root || localName(root) != "multistatus")
    return Error("expected element type <multistatus> but have <" +
                 std::string(root ? localName(root) : "") + ">");

  std::vector<CloudItem> items;
  for (pugi::xml_node resp : root.children()) {
    if (resp.type() != pugi::node_element || localName(resp) != "response") continue;
    // A response without href gives an empty name, which the name filter below then drops.
    std::string name = itemName(textOf(child(resp, "href")));

    // The properties of the first propstat that answered 200; every propstat's size must read,
    // as a whole-document decode would insist.
    pugi::xml_node prop;
    for (pugi::xml_node ps : resp.children()) {
      if (ps.type() != pugi::node_element || localName(ps) != "propstat") continue;
      pugi::xml_node p = child(ps, "prop");
      if (pugi::xml_node len = child(p, "getcontentlength")) {
        Result<int64_t> n = parseLength(textOf(len));
        // A bad size anywhere fails the whole listing, even in a propstat that is not 200 or in a
        // response that is later filtered out.
        if (!n) return n.error();
      }
      // Any status text containing "200", such as "HTTP/1.1 200 OK", selects the propstat; later
      // ones are only checked for size.
      if (!prop && textOf(child(ps, "status")).find("200") != std::string::npos) prop = p;
    }

    // Name filtering comes after the size check; only names starting "tessaline-" and ending
    // ".zip" remain.
    if (!name.starts_with("tessaline-") || !name.ends_with(".zip")) continue;
    // An entry whose resourcetype holds collection is a folder and is skipped. Without a 200
    // propstat, the entry still stays, with size 0 and the default time.
    if (prop && child(child(prop, "resourcetype"), "collection")) continue;
    CloudItem item;
    item.name = name;
    if (prop) {
      if (pugi::xml_node len = child(prop, "getcontentlength"))
        item.size = *parseLength(textOf(len));
      // A missing or unreadable date leaves modified at its default.
      if (auto t = parseHTTPDate(std::string(trimSpace(textOf(child(prop, "getlastmodified"))))))
        item.modified = *t;
    }
    items.push_back(std::move(item));
  }
  // Sorted by name descending, not by modified time: "tessaline-b.zip" comes before
  // "tessaline-a.zip".
  std::sort(items.begin(), items.end(),
            [](const CloudItem& a, const CloudItem& b) { return a.name > b.name; });
  return items;
}

}  // namespace tess
