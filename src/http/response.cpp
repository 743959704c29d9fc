/*
 * Builds one HTTP answer and sends it on the connection's socket, or records it when there is no
 * connection. Until the first `flush`, `write` collects into the message body, and `finish` sends
 * one whole message with its length. `flush` sends the header through `sendHeader`, which picks a
 * handler-set Content-Length, chunking on HTTP/1.1, or closing on HTTP/1.0. Later writes then pass
 * through `pending_` as chunks. `gone_` latches the first failed write, and `taken_` marks the
 * socket as handed away.
 */
#include "http/response.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>
#include <thread>

#include "core/time.h"
#include "http/connection.h"

namespace tess::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

beast::string_view sv(std::string_view s) { return {s.data(), s.size()}; }

std::string httpDate() {
  const std::tm tm = utcFields(static_cast<int64_t>(std::time(nullptr)));
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// 1xx, 204 and 304 answers carry no body.
bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

}  // namespace

// `release` detaches the descriptor from the server's io_context without closing it, and `assign`
// registers it with `ioc` under the protocol read from the local endpoint.
tcp::socket TakenConnection::moveTo(asio::io_context& ioc) {
  auto protocol = socket.local_endpoint().protocol();
  tcp::socket out(ioc);
  out.assign(protocol, socket.release());
  return out;
}

Response::Response(bool head) : head_(head) {}

Response::Response(Connection& conn, bool head, unsigned version)
    : conn_(&conn), head_(head), version_(version) {}

void Response::setStatus(int code) {
  if (!started_) status_ = code;
}

void Response::setHeader(std::string_view name, std::string_view value) {
  msg_.set(sv(name), sv(value));
}

void Response::addHeader(std::string_view name, std::string_view value) {
  msg_.insert(sv(name), sv(value));
}

void Response::removeHeader(std::string_view name) { msg_.erase(sv(name)); }

std::string Response::header(std::string_view name) const {
  auto it = msg_.find(sv(name));
  return it == msg_.end() ? "" : std::string(it->value());
}

bool Response::write(std::string_view bytes) {
  if (gone_ || taken_) return false;
  if (started_)
    pending_.append(bytes);
  else
    msg_.body().append(bytes);
  return true;
}

// The body collected so far becomes the stream's first chunk, sent by `sendChunk` right after the
// header.
bool Response::flush() {
  if (gone_ || taken_) return false;
  if (!started_) {
    pending_ = std::move(msg_.body());
    msg_.body().clear();
    if (!sendHeader()) return false;
  }
  return sendChunk();
}

// Calls `flush` first so the header and written bytes precede `pieces`. All non-empty pieces go
// out as one chunk: pieces of 10, 0 and 5 bytes become a single 15-byte chunk. A zero total sends
// nothing, since a zero-size chunk would end a chunked body.
bool Response::send(const std::vector<std::string_view>& pieces) {
  if (!flush()) return false;
  if (head_ || !bodyAllowed(status_)) return true;
  size_t total = 0;
  for (auto p : pieces) total += p.size();
  if (total == 0) return true;
  if (!conn_) {
    for (auto p : pieces) streamed_.append(p);
    return true;
  }
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(pieces.size());
  for (auto p : pieces)
    if (!p.empty()) bufs.emplace_back(p.data(), p.size());
  beast::error_code ec;
  if (chunked_)
    asio::write(conn_->socket(), bhttp::make_chunk(bufs), ec);
  else
    asio::write(conn_->socket(), bufs, ec);
  if (ec) gone_ = true;
  return !ec;
}

bool Response::sendHeader() {
  started_ = true;
  bhttp::response<bhttp::empty_body> h;
  // The header takes the handler's fields but an empty body, so serializing it writes only the
  // status line and fields.
  h.base() = msg_.base();
  h.result(static_cast<unsigned>(status_));
  h.version(version_);
  if (!h.count(bhttp::field::date)) h.set(bhttp::field::date, httpDate());
  if (!h.count(bhttp::field::content_type))
    h.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  if (h.count(bhttp::field::content_length)) {
    // The handler announced the length itself: the bytes go out as they are.
  } else if (version_ >= 11) {
    chunked_ = true;
    h.chunked(true);
  } else {
    // An HTTP/1.0 client learns the end of a stream from the closed connection.
    mustClose_ = true;
    h.keep_alive(false);
  }
  if (!conn_) return true;
  beast::error_code ec;
  bhttp::response_serializer<bhttp::empty_body> sr{h};
  bhttp::write_header(conn_->socket(), sr, ec);
  if (ec) gone_ = true;
  return !ec;
}

bool Response::sendChunk() {
  // Nothing to send; in chunked mode an empty chunk would read as the body's end.
  if (pending_.empty()) return true;
  if (head_ || !bodyAllowed(status_)) {
    pending_.clear();
    return true;
  }
  if (!conn_) {
    streamed_ += pending_;
    pending_.clear();
    return true;
  }
  beast::error_code ec;
  if (chunked_)
    asio::write(conn_->socket(), bhttp::make_chunk(asio::buffer(pending_)), ec);
  else
    asio::write(conn_->socket(), asio::buffer(pending_), ec);
  pending_.clear();
  if (ec) gone_ = true;
  return !ec;
}

bool Response::clientGone() {
  if (gone_) return true;
  if (!conn_) return false;
  // `peerGone(0)` polls without waiting; the result is latched so later calls skip the check.
  if (conn_->peerGone(0)) gone_ = true;
  return gone_;
}

bool Response::waitGone(std::chrono::milliseconds timeout) {
  if (gone_) return true;
  if (!conn_) {
    // With no connection there is no client to lose; the call just waits out `timeout`.
    std::this_thread::sleep_for(timeout);
    return false;
  }
  if (conn_->peerGone(static_cast<int>(timeout.count()))) gone_ = true;
  return gone_;
}

// Refused once the header went out. `release` also hands back bytes read past the request header.
std::optional<TakenConnection> Response::takeOver() {
  if (!conn_ || started_ || taken_) return std::nullopt;
  taken_ = true;
  std::string buffered;
  tcp::socket s = conn_->release(buffered);
  return TakenConnection{std::move(s), std::move(buffered)};
}

// A started stream needs only its tail: the last pending bytes and, when chunked, the closing
// chunk. Since its header already went out, `keepAlive` can only set `mustClose_`. An unstarted
// answer goes out whole, with `prepare_payload` setting its length. A HEAD answer sends just the
// header.
Status Response::finish(bool keepAlive) {
  if (taken_) return {};
  if (started_) {
    if (!sendChunk()) return Error("client gone");
    if (chunked_ && conn_ && !head_ && bodyAllowed(status_)) {
      beast::error_code ec;
      asio::write(conn_->socket(), bhttp::make_chunk_last(), ec);
      if (ec) return Error(ec.message());
    }
    if (!keepAlive) mustClose_ = true;
    return {};
  }
  if (!bodyAllowed(status_)) msg_.body().clear();
  msg_.result(static_cast<unsigned>(status_));
  msg_.version(version_);
  msg_.keep_alive(keepAlive);
  if (!msg_.count(bhttp::field::date)) msg_.set(bhttp::field::date, httpDate());
  if (!msg_.body().empty() && !msg_.count(bhttp::field::content_type))
    msg_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  msg_.prepare_payload();
  if (!conn_) return {};
  beast::error_code ec;
  if (head_) {
    bhttp::response_serializer<bhttp::string_body> sr{msg_};
    bhttp::write_header(conn_->socket(), sr, ec);
  } else {
    bhttp::write(conn_->socket(), msg_, ec);
  }
  if (ec) return Error(ec.message());
  return {};
}

}  // namespace tess::http
