#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tess {

/// Why an exchange ended without an HTTP answer, as far as the operator hints need to know.
enum class NetErrorKind {
  None,
  InvalidRequest,  // the URL could not be used; nothing was sent
  Refused,         // the peer refused the connection
  Timeout,         // connecting or the whole exchange took longer than allowed
  Dns,             // the host name did not resolve
  Reset,           // the connection broke or closed before a whole answer arrived
  Tls,             // TLS handshake or certificate check failed
  Canceled,        // cancelled from another thread
  Unreachable,     // the connection could not be made for another reason (no route, blocked)
  Other,
};

/// The name of a kind for logs and test messages ("refused", "timeout", ...).
std::string_view netErrorKindName(NetErrorKind kind);

enum class Redirects { Follow, DontFollow };

/// HTTP Basic credentials; either part may be empty.
struct BasicAuth {
  std::string user;
  std::string password;
};

/// One request. The body, when not empty, is sent as is; a Content-Type is sent only when set in
/// `headers`.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Limit for the whole exchange: connecting, sending, redirects and reading the body.
  std::chrono::milliseconds timeout{30'000};
  Redirects redirects = Redirects::Follow;
  int maxRedirects = 10;
  /// Body bytes kept at most; the rest is not read and the answer is marked truncated. <0: no cap.
  int64_t maxBodyBytes = -1;
  /// When set, body bytes go here instead of into the answer (with the answer's status); returning
  /// false stops the exchange with NetErrorKind::Other.
  std::function<bool(int status, std::string_view chunk)> onBody;
  std::optional<BasicAuth> auth;
  /// Requesting its stop (from any thread) ends the exchange with NetErrorKind::Canceled.
  std::stop_token cancel;
};

/// The final answer (after any redirects followed).
struct HttpResponse {
  int status = 0;
  /// Header lines of the final answer in arrival order, names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Body bytes read (also counted when they went to `onBody`).
  int64_t bodyBytes = 0;
  /// True when the body was longer than `maxBodyBytes` and the rest was left unread.
  bool truncated = false;
  /// The address that gave this answer.
  std::string url;

  /// The first header value named `name` (any letter case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

/// Why an exchange failed: the kind, the system's errno where one was reported (ECONNREFUSED,
/// ETIMEDOUT, ...; 0 otherwise), libcurl's code and a message naming the method and address.
struct NetError {
  NetErrorKind kind = NetErrorKind::None;
  int osErrno = 0;
  int curlCode = 0;
  std::string message;
};

/// The kind of plain error that a failure of kind `e.kind` is.
ErrorKind errorKindOf(const NetError& e);

/// An HTTP answer of any status, or the reason there was none.
class [[nodiscard]] HttpResult {
 public:
  HttpResult(HttpResponse r) : response_(std::move(r)) {}
  HttpResult(NetError e) : error_(std::move(e)) {}

  bool ok() const { return response_.has_value(); }
  HttpResponse& value() { return *response_; }
  const HttpResponse& value() const { return *response_; }
  HttpResponse* operator->() { return &*response_; }
  const HttpResponse* operator->() const { return &*response_; }
  const NetError& netError() const { return error_; }
  /// The failure as a plain error value (message, kind and errno), for TESS_TRY.
  Error error() const;

 private:
  std::optional<HttpResponse> response_;
  NetError error_;
};

/// An HTTP(S) client over one libcurl handle; connections are kept for the next request to the
/// same server. One thread uses a client at a time; cancel() may be called from any thread.
/// Proxies come from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper or lower case); loopback
/// addresses never go through a proxy. Certificates are verified against the system's roots.
/// Only http and https are spoken, redirects included.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends one request and waits for the answer (or the failure).
  HttpResult send(const HttpRequest& req);

  /// Ends the exchange in progress (and any started later, until the next reset()) as Canceled.
  void cancel();
  /// Allows requests again after cancel().
  void reset();

 private:
  struct Impl;
  Impl* impl_;
};

/// The proxy for `url` from the environment ("" for none) and the NO_PROXY list to hand to libcurl.
struct ProxyChoice {
  std::string proxy;
  std::string noProxy;
};

/// Picks the proxy the way the standard variables ask: HTTPS_PROXY for https, HTTP_PROXY for http,
/// upper case first; `getenv` is replaceable for tests.
ProxyChoice proxyFromEnvironment(std::string_view url,
                                 const std::function<const char*(const char*)>& getenv = nullptr);

/// Percent-encodes the bytes a request line may not carry (spaces, controls, non-ASCII) and leaves
/// everything else, existing escapes included, as it is.
std::string escapeURL(std::string_view url);

}  // namespace tess
