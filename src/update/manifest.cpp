/*
 * Fetches an update source's "latest.json" and turns it into a checked ReleaseManifest, and
 * provides the version helpers the updater uses. fetchManifest builds the address from the source,
 * fetches it with a 12 second timeout and a 1 MiB body cap, and passes the body to readManifest.
 * readManifest parses the fields, requires and vets the version, checks the app id, resolves the
 * download address and defaults the kind. cmpVer orders dotted versions numerically, and
 * checkReleaseVersion keeps a version usable inside the file name that releaseFileName builds.
 */
#include "update/manifest.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "net/http_client.h"
#include "platform/launch.h"
#include "update/update_source.h"

namespace tess {
namespace {

constexpr auto kManifestTimeout = std::chrono::seconds(12);
constexpr int64_t kManifestCap = 1 << 20;  // 1 MiB

Status parseManifest(std::string_view body, ReleaseManifest& m) {
  auto j = parseJson(body);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Error("the manifest is not a JSON object");
  // Pairing each key with its member lets one loop read all eight fields; a field that fails to
  // read ends parsing with that error.
  for (auto [key, field] : {std::pair{"app", &m.app},
                            {"version", &m.version},
                            {"file", &m.file},
                            {"url", &m.url},
                            {"sha256", &m.sha256},
                            {"notes", &m.notes},
                            {"releasedAt", &m.releasedAt},
                            {"kind", &m.kind}})
    TESS_TRY(readField(*j, key, *field));
  return {};
}

// Always yields at least one piece and keeps empty ones: "1.10" gives "1","10", "1..2" gives
// "1","","2", and "" gives one empty piece.
std::vector<std::string_view> splitDots(std::string_view v) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t dot = v.find('.', start);
    out.push_back(
        v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// A segment as a signed decimal integer; anything else (empty, letters, out of range) is 0.
int64_t segmentNumber(std::string_view seg) {
  std::string_view t = trimSpace(seg);
  // from_chars does not accept a leading '+', so it is stripped here; "+-5" would then parse as
  // -5, so that case is forced to 0.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return 0;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Trailing text or overflow yields 0: "7a" stops at 'a', and a value past int64 reports out of
  // range.
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return n;
}

bool versionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

Result<FetchedManifest> fetchManifest(const std::string& source) {
  std::string base(trimSpace(source));
  while (!base.empty() && base.back() == '/') base.pop_back();
  FetchedManifest out;
  out.address = base + "/latest.json";

  HttpClient client;
  HttpRequest req;
  req.url = out.address;
  req.timeout = kManifestTimeout;
  req.maxBodyBytes = kManifestCap;
  HttpResult r = client.send(req);
  if (!r.ok()) return r.error().wrap("升级源不可达：");
  if (r->status != 200)
    return Error("升级源返回 " + std::to_string(r->status) + "（" + out.address + "）");

  Result<ReleaseManifest> m = readManifest(r->body, base);
  if (!m.ok()) return m.error();
  out.manifest = std::move(*m);
  return out;
}

Result<ReleaseManifest> readManifest(std::string_view body, const std::string& base) {
  ReleaseManifest m;
  if (Status st = parseManifest(body, m); !st.ok())
    return Error("latest.json 解析失败：" + st.error().message);
  if (m.version.empty()) return Error("清单缺少 version 字段");
  TESS_TRY(checkReleaseVersion(m.version));
  // An absent app id is accepted; only a present id other than the two listed is refused.
  if (!m.app.empty() && m.app != "tessaline" && m.app != "quillnest")
    return Error("清单 app 标识不匹配：" + m.app);
  if (m.url.empty()) {
    if (m.file.rfind("http://", 0) == 0 || m.file.rfind("https://", 0) == 0)
      m.url = m.file;
    else if (m.file.empty())
      return Error("清单缺少 file / url 字段");
    else
      m.url = base + "/" + m.file;
  }
  if (m.kind.empty()) m.kind = "exe";
  return m;
}

int cmpVer(std::string_view a, std::string_view b) {
  auto as = splitDots(a), bs = splitDots(b);
  // Missing segments count as 0, so "1.2" equals "1.2.0"; "1.10" against "1.9" compares 10 with 9
  // and returns 1, and "1.beta" equals "1.0".
  for (size_t i = 0; i < std::max(as.size(), bs.size()); ++i) {
    int64_t x = i < as.size() ? segmentNumber(as[i]) : 0;
    int64_t y = i < bs.size() ? segmentNumber(bs[i]) : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

Status checkReleaseVersion(const std::string& version) {
  // ".." is refused even though each of its characters is allowed. An empty version passes here;
  // readManifest refuses it before calling this.
  bool plain = version.find("..") == std::string::npos;
  for (char c : version) plain = plain && versionChar(c);
  if (plain) return {};
  return Error("清单 version 字段不合法：" + dumpJson(Json(version)) +
               "（只能由字母、数字、“.”、“-”、“_”组成，且不能含“..”）");
}

std::string releaseFileName(const ReleaseManifest& m) {
  std::string name = "Tessaline-" + m.version;
  // Any kind other than "setup" gives the plain name: version "1.4.8" with kind "setup" gives
  // "Tessaline-1.4.8-setup" plus the executable suffix.
  if (m.kind == "setup") name += "-setup";
  return name + executableSuffix();
}

}  // namespace tess
