/*
 * An HTTP client built on libcurl. Each HttpClient owns one easy handle and one multi handle, and
 * send checks the URL, resets and sets up the easy handle, then drives it through the multi handle
 * in a loop that watches for cancellation. libcurl's callbacks write headers and body into an
 * Exchange made for that call, with an optional size cap and streaming receiver. Failures become
 * NetError values sorted by CURLcode and system errno, and errorKindOf maps them onto the general
 * error kinds. Proxy settings are read from the environment here rather than by libcurl.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/text.h"
#include "platform/tls_roots.h"

namespace tess {

namespace {

// call_once runs libcurl's process-wide setup once, whichever thread builds the first client.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Turns a NO_PROXY list into the form libcurl reads: trimmed entries, "*.x" as ".x", host ports
// dropped (libcurl matches names only, so such an entry then covers every port of the host).
std::string normalizeNoProxy(std::string_view list) {
  std::string out;
  size_t i = 0;
  // The "<=" reads the entry after the last comma. For example, " *.internal.test, host:8080
  // ,[::1]:80" becomes ".internal.test,host,::1".
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view e = trimSpace(list.substr(i, j - i));
    i = j + 1;
    if (e.empty()) continue;
    // "*." alone, two characters, is left as it is; "*.x" loses only the star.
    if (e.size() > 2 && e.substr(0, 2) == "*.") e.remove_prefix(1);
    if (e.front() == '[') {
      size_t close = e.find(']');
      if (close != std::string_view::npos) e = e.substr(1, close - 1);
    } else if (e.find(':') == e.rfind(':') && e.find(':') != std::string_view::npos) {
      e = e.substr(0, e.find(':'));
    }
    if (!out.empty()) out += ',';
    out.append(e);
  }
  return out;
}

// A failed connect is split by its system error, because libcurl reports refusals, timeouts and
// resets alike as CURLE_COULDNT_CONNECT.
NetErrorKind classify(CURLcode code, long osErrno) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return NetErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetErrorKind::Dns;
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ECONNREFUSED) return NetErrorKind::Refused;
      if (osErrno == ETIMEDOUT) return NetErrorKind::Timeout;
      if (osErrno == ECONNRESET) return NetErrorKind::Reset;
      return NetErrorKind::Unreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return NetErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return NetErrorKind::Tls;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return NetErrorKind::Reset;
    case CURLE_ABORTED_BY_CALLBACK:
      return NetErrorKind::Canceled;
    default:
      // A failure that libcurl does not name but the system did: a connection that broke
      // while writing or was refused.
      if (osErrno == ECONNRESET || osErrno == ECONNABORTED || osErrno == EPIPE)
        return NetErrorKind::Reset;
      if (osErrno == ECONNREFUSED) return NetErrorKind::Refused;
      return NetErrorKind::Other;
  }
}

NetError failure(NetErrorKind kind, const HttpRequest& req, const std::string& detail, int osErrno = 0,
                 int curlCode = 0) {
  NetError e;
  e.kind = kind;
  e.osErrno = osErrno;
  e.curlCode = curlCode;
  e.message = req.method + " \"" + req.url + "\": " + detail;
  return e;
}

}  // namespace

std::string_view netErrorKindName(NetErrorKind kind) {
  switch (kind) {
    case NetErrorKind::None: return "none";
    case NetErrorKind::InvalidRequest: return "invalid request";
    case NetErrorKind::Refused: return "refused";
    case NetErrorKind::Timeout: return "timeout";
    case NetErrorKind::Dns: return "dns";
    case NetErrorKind::Reset: return "reset";
    case NetErrorKind::Tls: return "tls";
    case NetErrorKind::Canceled: return "canceled";
    case NetErrorKind::Unreachable: return "unreachable";
    case NetErrorKind::Other: return "other";
  }
  // Reached only for a value outside the listed enumerators.
  return "other";
}

// Dns and Unreachable both become Unreachable; None and Other both fall through to Other.
ErrorKind errorKindOf(const NetError& e) {
  switch (e.kind) {
    case NetErrorKind::InvalidRequest: return ErrorKind::BadInput;
    case NetErrorKind::Refused: return ErrorKind::Refused;
    case NetErrorKind::Timeout: return ErrorKind::Timeout;
    case NetErrorKind::Dns:
    case NetErrorKind::Unreachable: return ErrorKind::Unreachable;
    case NetErrorKind::Reset: return ErrorKind::Reset;
    case NetErrorKind::Tls: return ErrorKind::Tls;
    case NetErrorKind::Canceled: return ErrorKind::Canceled;
    case NetErrorKind::None:
    case NetErrorKind::Other: break;
  }
  return ErrorKind::Other;
}

Error HttpResult::error() const {
  return Error(error_.message, errorKindOf(error_), error_.osErrno);
}

// Names match regardless of case; when a header repeats, the first one wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsNoCase(k, name)) return v;
  return std::nullopt;
}

// Escapes control bytes, space, DEL and bytes above 0x7E, plus a few characters not allowed raw in
// URLs. "%" is kept, so existing escapes pass through: "a b%20c" becomes "a%20b%20c".
std::string escapeURL(std::string_view url) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool escape = c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", ch) != nullptr;
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

ProxyChoice proxyFromEnvironment(std::string_view url, const std::function<const char*(const char*)>& getenv) {
  // The upper-case name is tried first and an empty value counts as unset; a getenv that is passed
  // in takes the place of the process environment.
  auto get = [&](const char* upper, const char* lower) -> std::string {
    for (const char* name : {upper, lower}) {
      const char* v = getenv ? getenv(name) : std::getenv(name);
      if (v != nullptr && *v != '\0') return std::string(trimSpace(v));
    }
    return "";
  };
  ProxyChoice c;
  // Only http and https URLs get a proxy; any other scheme leaves it empty.
  if (startsWithNoCase(url, "https://"))
    c.proxy = get("HTTPS_PROXY", "https_proxy");
  else if (startsWithNoCase(url, "http://"))
    c.proxy = get("HTTP_PROXY", "http_proxy");
  c.noProxy = normalizeNoProxy(get("NO_PROXY", "no_proxy"));
  // The loopback interface is never reached through a proxy.
  if (!c.noProxy.empty()) c.noProxy += ',';
  c.noProxy += "localhost,127.0.0.0/8,::1";
  return c;
}

// canceled is set by cancel() from any thread and stays set until reset(); errbuf receives
// libcurl's detail text for the current send.
struct HttpClient::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::atomic<bool> canceled{false};
  char errbuf[CURL_ERROR_SIZE] = {};
};

namespace {

// State of one exchange, reached from libcurl's callbacks.
struct Exchange {
  const HttpRequest* req;
  CURL* easy;
  const std::atomic<bool>* clientCanceled;
  HttpResponse resp;
  // capHit marks that maxBodyBytes cut the body short; receiverStopped marks that onBody asked to
  // stop.
  bool capHit = false;
  bool receiverStopped = false;

  // Either the client-wide flag or the request's own stop token counts.
  bool cancelRequested() const {
    return clientCanceled->load() || req->cancel.stop_requested();
  }
};

size_t onWrite(char* data, size_t size, size_t nmemb, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  size_t n = size * nmemb;
  size_t take = n;
  // A negative maxBodyBytes means no cap. With a cap of 10, 8 bytes stored and a 5-byte chunk,
  // room is 2, so 2 bytes are taken and capHit is set. The callback then returns 0, libcurl ends
  // with CURLE_WRITE_ERROR, and send reports a truncated success.
  if (x->req->maxBodyBytes >= 0) {
    int64_t room = x->req->maxBodyBytes - x->resp.bodyBytes;
    if (static_cast<int64_t>(n) > room) {
      take = static_cast<size_t>(room);
      x->capHit = true;
    }
  }
  if (take > 0) {
    // The streaming receiver gets the status of the answer now arriving. While it streams,
    // resp.body stays empty, but bodyBytes still counts toward the cap.
    if (x->req->onBody) {
      long status = 0;
      curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &status);
      if (!x->req->onBody(static_cast<int>(status), std::string_view(data, take))) {
        x->receiverStopped = true;
        return 0;
      }
    } else {
      x->resp.body.append(data, take);
    }
    x->resp.bodyBytes += static_cast<int64_t>(take);
  }
  // Returning less than offered ends the transfer: the rest of the body stays unread.
  return x->capHit ? 0 : n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  size_t n = size * nmemb;
  std::string_view line = trimSpace(std::string_view(data, n));
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an earlier answer was a redirect or a proxy's tunnel reply.
    x->resp.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    x->resp.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
  }
  // Lines without a colon, such as the final blank line, are ignored, and all n bytes are reported
  // as taken, since returning less would make libcurl abort.
  return n;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(userp)->cancelRequested() ? 1 : 0;
}

bool hasHeader(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers)
    if (equalsNoCase(k, name)) return true;
  return false;
}

}  // namespace

// Either handle may come back null; send checks both and fails instead of using them.
HttpClient::HttpClient() : impl_(new Impl) {
  globalInit();
  impl_->easy = curl_easy_init();
  impl_->multi = curl_multi_init();
}

HttpClient::~HttpClient() {
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
  if (impl_->multi) curl_multi_cleanup(impl_->multi);
  delete impl_;
}

// The wakeup ends a curl_multi_poll wait at once. The flag stays set, so later sends fail as
// canceled until reset().
void HttpClient::cancel() {
  impl_->canceled = true;
  if (impl_->multi) curl_multi_wakeup(impl_->multi);
}

void HttpClient::reset() { impl_->canceled = false; }

HttpResult HttpClient::send(const HttpRequest& req) {
  if (!impl_->easy || !impl_->multi) return failure(NetErrorKind::Other, req, "HTTP client could not be created");
  // The Exchange lives on this stack frame: the callbacks get its address and all run inside the
  // perform calls below, before send returns.
  Exchange x{&req, impl_->easy, &impl_->canceled, {}, false, false};
  if (x.cancelRequested()) return failure(NetErrorKind::Canceled, req, "canceled");

  // The URL is escaped first, so spaces and raw non-ASCII bytes do not make libcurl reject it.
  std::string url = escapeURL(req.url);
  {
    // Checked up front so that an unusable address is told apart from a failed exchange.
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    char* scheme = nullptr;
    if (uc == CURLUE_OK) curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string s = scheme ? scheme : "";
    curl_free(scheme);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return failure(NetErrorKind::InvalidRequest, req, std::string("invalid URL: ") + curl_url_strerror(uc));
    if (s != "http" && s != "https")
      return failure(NetErrorKind::InvalidRequest, req, "unsupported protocol scheme \"" + s + "\"");
  }

  CURL* h = impl_->easy;
  // Clears every option left by the previous send on this reused handle, so no method, body or
  // credentials carry over.
  curl_easy_reset(h);
  // Emptied so that a message left from an earlier send is not reported.
  impl_->errbuf[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl_->errbuf);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when several threads
  // use libcurl.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A single timeout bounds both the connect and the whole exchange.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (kCurlUsesSystemStore) curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, CURLSSLOPT_NATIVE_CA);
  // Without Follow, redirects are not followed, as after the reset, and the 3xx answer itself is
  // returned.
  if (req.redirects == Redirects::Follow) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.maxRedirects));
  }

  // An empty proxy stops libcurl from reading the variables itself, with rules of its own.
  ProxyChoice proxy = proxyFromEnvironment(url);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.noProxy.c_str());

  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl reads the body from req.body without copying it; the body stays valid because req is
    // held for the whole call.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    // POST stays libcurl's own so that a 301/302/303 turns it into a GET, as browsers do.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // A header given as "Name:" with nothing after it makes libcurl drop the header it would
  // otherwise add.
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // Leave out what libcurl would add on its own: a form Content-Type, Accept, and the
  // 100-continue wait before large bodies.
  if (!hasHeader(req, "Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  if (!hasHeader(req, "Accept")) headers = curl_slist_append(headers, "Accept:");
  if (!hasHeader(req, "Expect")) headers = curl_slist_append(headers, "Expect:");
  if (!hasHeader(req, "User-Agent")) headers = curl_slist_append(headers, "User-Agent: Tessaline");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  if (req.auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, req.auth->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.auth->password.c_str());
  }

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);

  // The multi interface lets cancel() and the request's stop wake the wait at once instead of at
  // the next progress call.
  std::stop_callback wake(req.cancel, [multi = impl_->multi] { curl_multi_wakeup(multi); });
  // perform runs what it can, and poll waits up to 100 ms or until it is woken. The cancel check
  // then runs before the next perform.
  curl_multi_add_handle(impl_->multi, h);
  int running = 0;
  bool canceledHere = false;
  CURLcode code = CURLE_OK;
  curl_multi_perform(impl_->multi, &running);
  while (running > 0) {
    curl_multi_poll(impl_->multi, nullptr, 0, 100, nullptr);
    if (x.cancelRequested()) {
      canceledHere = true;
      break;
    }
    curl_multi_perform(impl_->multi, &running);
  }
  int left = 0;
  // The DONE message carries the transfer's result; without one, code stays CURLE_OK.
  while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
  // Removing the handle lets the next send add it again. The header list is freed and then unset,
  // so the handle keeps no pointer to freed memory.
  curl_multi_remove_handle(impl_->multi, h);
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  // An abort by the progress callback counts as canceled only when a cancel was really asked for.
  if (canceledHere || (code == CURLE_ABORTED_BY_CALLBACK && x.cancelRequested()))
    return failure(NetErrorKind::Canceled, req, "canceled", 0, CURLE_ABORTED_BY_CALLBACK);
  // A write error caused by the cap is a success with truncated set; the effective URL is the one
  // reached after any redirects.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && x.capHit)) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    x.resp.status = static_cast<int>(status);
    x.resp.url = effective ? effective : url;
    x.resp.truncated = x.capHit;
    return std::move(x.resp);
  }
  // The receiver's stop also shows up as a write error, so it is told apart here.
  if (x.receiverStopped) return failure(NetErrorKind::Other, req, "body receiver stopped the transfer", 0, code);

  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  std::string detail = impl_->errbuf[0] ? impl_->errbuf : curl_easy_strerror(code);
  // The system error text is added unless libcurl's message already contains it.
  if (osErrno != 0) {
    std::string sys = std::strerror(static_cast<int>(osErrno));
    if (detail.find(sys) == std::string::npos) detail += ": " + sys;
  }
  return failure(classify(code, osErrno), req, detail, static_cast<int>(osErrno), code);
}

}  // namespace tess
