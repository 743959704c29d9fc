/*
 * Gives a handler one request's target, path, query, headers, wildcard values and body. Both
 * constructors split the target once into path and raw query. The owning constructor keeps the
 * message in `own_` and counts its body as already read. The connection constructor points at the
 * connection's message and lets `body` read from the wire on first use.
 */
#include "http/request.h"

#include "http/connection.h"
#include "http/url.h"

namespace tess::http {

// `own_` is declared before `msg_`, so it is built first and `msg_` can point into it.
Request::Request(Message msg) : own_(std::move(msg)), msg_(&*own_), bodyRead_(true) {
  splitTarget();
}

Request::Request(Connection& conn, Message& msg)
    : msg_(&msg), conn_(&conn), listenLoopback_(conn.listenLoopback()), remote_(conn.remote()) {
  splitTarget();
}

void Request::splitTarget() {
  target_ = std::string(msg_->target());
  std::string_view t = target_;
  // The absolute form ("http://host/path") names the same resource as its path.
  if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
    size_t start = t.find("//") + 2;
    size_t slash = t.find('/', start);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = t.find('?');
  path_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) rawQuery_ = std::string(t.substr(q + 1));
}

std::string Request::method() const { return std::string(msg_->method_string()); }

// Scans pairs in order and returns on the first decoded key equal to `key`: for "a=1&a=2" it gives
// "1", a bare "a" gives "". A key with a bad escape is skipped; a bad value gives "".
std::string Request::query(std::string_view key) const {
  std::string_view rest = rawQuery_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    auto k = unescapeQuery(pair.substr(0, eq));
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return "";
    auto v = unescapeQuery(pair.substr(eq + 1));
    return v ? *v : "";
  }
  return "";
}

std::string Request::header(std::string_view name) const {
  auto it = msg_->find(boost::beast::string_view(name.data(), name.size()));
  if (it == msg_->end()) return "";
  return std::string(it->value());
}

bool Request::hasHeader(std::string_view name) const {
  return msg_->find(boost::beast::string_view(name.data(), name.size())) != msg_->end();
}

std::string Request::param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? "" : it->second;
}

void Request::setParam(std::string name, std::string value) {
  params_[std::move(name)] = std::move(value);
}

// The connection is read at most once, but the size check runs on every call, so a later, smaller
// `limit` can refuse bytes an earlier call accepted.
Result<std::string_view> Request::body(std::optional<uint64_t> limit) {
  if (!bodyRead_) {
    if (!conn_) return Error("request has no connection");
    Status st = conn_->readBody(limit);
    if (!st.ok()) return st.error();
    bodyRead_ = true;
  }
  if (limit && msg_->body().size() > *limit)
    return Error("http: request body too large", ErrorKind::TooLarge);
  return std::string_view(msg_->body());
}

}  // namespace tess::http
