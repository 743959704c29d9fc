/*
 * Sends the cloud backup's WebDAV requests and turns their failures into operator messages. davURL
 * builds each address from the base URL and path elements. DavClient::dav sends one request with
 * authentication and headers, repeating failures that transientNetErr lets pass with growing
 * pauses, and wraps the last failure through netErrHint. ensureDir, test and list build on dav,
 * and davErr words the statuses they refuse. list hands the answer body to parseDavListing.
 */
#include "cloud/dav_client.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/text.h"

namespace tess {

namespace {

// The Windows Sockets numbers of the same failures, for errors that came from a Windows build.
constexpr int kWsaAccess = 10013;
constexpr int kWsaAborted = 10053;
constexpr int kWsaReset = 10054;
constexpr int kWsaTimedOut = 10060;
constexpr int kWsaRefused = 10061;

// Strips every leading and trailing slash, so "//a/b//" gives "a/b".
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

void defaultPause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

Json toJson(const CloudItem& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["size"] = v.size;
  j["modified"] = v.modified.rfc3339();
  return j;
}

const std::string_view kPropfindBody =
    R"(<?xml version="1.0" encoding="utf-8"?><propfind xmlns="DAV:"><prop><getcontentlength/><getlastmodified/><resourcetype/></prop></propfind>)";

std::string davURL(const std::vector<std::string>& elems, const CloudBackup& c) {
  std::string url = c.url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  for (const std::string& e : elems) {
    std::string part = trimSlashes(e);
    if (!part.empty()) url += "/" + part;
  }
  return url;
}

// Only these kinds are repeated; TLS and every other kind end the attempts at once.
bool transientNetErr(const NetError& e) {
  switch (e.kind) {
    case NetErrorKind::Refused:
    case NetErrorKind::Timeout:
    case NetErrorKind::Dns:
    case NetErrorKind::Reset:
    case NetErrorKind::Unreachable:
      return true;
    default:
      return false;
  }
}

Status netErrHint(const NetError& e) {
  if (e.kind == NetErrorKind::None) return Status{};
  auto hinted = [&](const std::string& hint) {
    return Error(e.message + "\n" + hint, errorKindOf(e), e.osErrno);
  };
  // The hint names the system's number, so it is picked here, where the operator's error is
  // made from the failure, by that number first and the kind after.
  const int n = e.osErrno;
  if (n == EACCES || n == kWsaAccess)
    return hinted("本机拦截（错误 " + std::to_string(n) +
                  "）：Windows 防火墙或安全软件阻止了 Tessaline 的出站连接，与云空间地址/账号无关。"
                  "请在防火墙「出站规则」放行 Tessaline.exe（或暂时关闭拦截）后重试；"
                  "若本机装有沙箱/上网管控软件，请退出其离线断网模式。");
  if (n == ETIMEDOUT || n == kWsaTimedOut)
    return hinted("连接超时：请检查本机网络/代理能否访问该地址（可先用浏览器打开同一地址验证）。");
  if (n == ECONNREFUSED || n == kWsaRefused)
    return hinted("目标端口拒绝连接：请核对地址与端口，并确认服务器 WebDAV 服务正在运行。");
  if (n == ECONNABORTED || n == ECONNRESET || n == kWsaAborted || n == kWsaReset)
    return hinted("连接被中途断开：多为本机安全软件或代理拦截，请检查后重试。");
  if (e.kind == NetErrorKind::Dns)
    return hinted("域名解析失败：请检查本机 DNS，或临时改用服务器 IP 地址形式的云空间地址。");
  if (e.kind == NetErrorKind::Timeout)
    return hinted("连接超时：请检查本机网络/代理能否访问该地址。");
  if (e.kind == NetErrorKind::Tls)
    return hinted(
        "TLS 证书校验失败：请确认本机系统时间正确、服务器证书链完整（自签证书需先导入信任）。");
  // When no hint fits, the client's text stands alone, keeping the same kind and errno.
  return Error(e.message, errorKindOf(e), e.osErrno);
}

Error davErr(const HttpResponse& r) {
  // Only 401 and 403 get the credentials hint; any other status is reported by its number alone.
  if (r.status == 401 || r.status == 403)
    return Error("认证失败（状态 " + std::to_string(r.status) + "）：请检查账号与密码/应用密码");
  return Error("WebDAV 返回状态 " + std::to_string(r.status));
}

Result<HttpResponse> DavClient::dav(const std::string& method, const std::string& url,
                                    std::string body, std::string_view depth, const CloudBackup& c,
                                    int64_t maxBody) const {
  const DavOptions& opts = opts_;
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  // Basic authentication is attached only when a user or password is set; when both are empty, the
  // request goes without it.
  if (!c.user.empty() || !c.password.empty()) req.auth = BasicAuth{c.user, c.password};
  if (!depth.empty()) req.headers.emplace_back("Depth", std::string(depth));
  if (method == "PROPFIND")
    req.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
  req.timeout = opts.timeout;
  // Redirects are followed up to 10 times, all within the one attempt's timeout.
  req.redirects = Redirects::Follow;
  req.maxRedirects = 10;
  req.maxBodyBytes = maxBody;

  HttpClient client;
  NetError last;
  // Zero or negative attempts still send once.
  const int attempts = std::max(1, opts.attempts);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      // With the defaults of 3 attempts and 600 ms, the pauses are 600 ms before the second
      // attempt and 1200 ms before the third.
      auto pause = opts.pauseStep * (attempt - 1);
      if (opts.pause) {
        opts.pause(pause);
      } else {
        defaultPause(pause);
      }
    }
    HttpResult r = client.send(req);
    // Any answer, even a 500, ends the loop; only failures without an answer are repeated.
    if (r.ok()) return std::move(r.value());
    last = r.netError();
    // Every body here is held in memory, so any request can be sent again from its start.
    if (!transientNetErr(last)) break;
  }
  // last holds the final attempt's failure, since at least one attempt always runs.
  Status hinted = netErrHint(last);
  return hinted.error();
}

Status DavClient::ensureDir(const CloudBackup& c) const {
  std::string dir = trimSlashes(c.dir);
  std::string running;
  size_t i = 0;
  // For dir "a//b/c", MKCOL goes to base/a, then base/a/b, then base/a/b/c. The empty segment from
  // the double slash is skipped. After the last segment i becomes size()+1, which ends the loop.
  while (i <= dir.size() && !dir.empty()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    std::string seg = dir.substr(i, j - i);
    i = j + 1;
    if (seg.empty()) continue;
    running += "/" + seg;
    Result<HttpResponse> r = dav("MKCOL", davURL({running}, c), "", "", c);
    if (!r) return r.error();
    int st = r->status;
    // 201 means a new folder and 405 is what WebDAV answers for a folder that already exists; 200
    // and 301 are also taken as success.
    if (st != 200 && st != 201 && st != 301 && st != 405)
      return Error("创建远端目录 " + running + " 失败（状态 " + std::to_string(st) + "）");
  }
  return Status{};
}

Status DavClient::test(const CloudBackup& c) const {
  // An empty address is refused before any request is sent.
  if (c.url.empty()) return Error("未配置云备份地址");
  Result<HttpResponse> r = dav("PROPFIND", davURL({}, c), std::string(kPropfindBody), "0", c);
  if (!r) return r.error();
  if (r->status != 207 && r->status != 200 && r->status != 204) return davErr(*r);
  return Status{};
}

Result<std::vector<CloudItem>> DavClient::list(const CloudBackup& c) const {
  Result<HttpResponse> r =
      dav("PROPFIND", davURL({c.dir}, c), std::string(kPropfindBody), "1", c, kMaxDavListing);
  if (!r) return r.error();
  if (r->status != 207 && r->status != 200) return davErr(*r);
  Result<std::vector<CloudItem>> items = parseDavListing(r->body);
  // Parse errors gain a prefix naming the listing.
  if (!items) return items.error().wrap("解析 WebDAV 列表失败: ");
  return items;
}

}  // namespace tess
