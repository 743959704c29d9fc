/*
 * Checks and normalizes the cloud backup settings the operator submits, and renders them for the
 * page. cleanCloudSettings trims the address and accepts it when it is empty or when validCloudURL
 * passes. validCloudURL first inspects the host part by hand, then asks libcurl for the scheme and
 * host. The folder, user and keep count are normalized next. cloudInfoJson reports whether a
 * password exists but never includes the password itself.
 */
#include "cloud/cloud_settings.h"

#include <curl/curl.h>

#include <map>
#include <string>

#include "core/text.h"
#include "net/http_client.h"

namespace tess {

bool validCloudURL(std::string_view url) {
  // The host must stand between "//" and the path: libcurl alone would read "https:///x" as
  // the host x.
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return false;
  // Read as the HTTP client will send it: blanks and other letters escaped.
  std::string text = escapeURL(url);
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so the scheme test below decides instead of
  // libcurl; it lowercases first, so "HTTPS" passes.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    std::string s = lowerAscii(scheme ? scheme : "");
    ok = (s == "http" || s == "https") && host != nullptr && host[0] != '\0';
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

Result<CloudBackup> cleanCloudSettings(CloudBackup c) {
  c.url = std::string(trimSpace(c.url));
  if (!c.url.empty() && !validCloudURL(c.url)) return Error("云端地址须为 http(s) URL");
  for (char& ch : c.dir)
    if (ch == '\\') ch = '/';
  size_t first = c.dir.find_first_not_of('/');
  c.dir = first == std::string::npos ? ""
                                     : c.dir.substr(first, c.dir.find_last_not_of('/') - first + 1);
  // Any "..", even inside a name like "a..b", is refused.
  if (c.dir.find("..") != std::string::npos) return Error("远端目录不能包含 ..");
  c.user = std::string(trimSpace(c.user));
  if (c.keep <= 0) c.keep = 10;
  if (c.keep > kMaxKeep) c.keep = kMaxKeep;
  return c;
}

Json cloudInfoJson(const CloudBackup& c) {
  // The std::map keeps its keys in order, so the object below is filled in sorted order.
  std::map<std::string, Json> m;
  m["dir"] = c.dir;
  m["enabled"] = c.enabled;
  m["hasPassword"] = !c.password.empty() || c.passwordUnreadable;
  if (c.passwordUnreadable) m["passwordUnreadable"] = true;
  m["keep"] = c.keep;
  m["lastAt"] = c.lastAt.rfc3339();
  m["lastMsg"] = c.lastMsg;
  m["lastName"] = c.lastName;
  m["lastSize"] = c.lastSize;
  m["url"] = c.url;
  m["user"] = c.user;
  Json j = Json::object();
  for (auto& [k, v] : m) j[k] = std::move(v);
  return j;
}

}  // namespace tess
