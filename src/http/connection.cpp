#include "http/connection.h"

#include <algorithm>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "core/log.h"
#include "platform/sockets.h"

namespace tess::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A handler that leaves a body unread gets it drained up to this size so that the connection
// can be kept; a longer body closes the connection instead.
constexpr uint64_t kDrainLimit = 256 * 1024;
// Header sections up to this size are accepted (browsers send a few KiB at most).
constexpr uint32_t kHeaderLimit = 1 << 20;
// A body over a handler's cap is still read, into nothing, up to this size: many clients send
// the whole body before they read, and closing on them while they write resets the connection,
// so that they see a network error instead of our answer. A longer one closes at once.
constexpr uint64_t kDiscardLimit = 1ull << 30;
// A request whose body was at least this large (or kBodyReadRoom, read with that much room)
// hands the freed memory back afterwards.
constexpr uint64_t kLargeBody = 1 << 20;
// The room a body of at least this size (or of unknown size) is read with.
constexpr size_t kBodyReadRoom = 256 * 1024;

bool isHttpError(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category();
}

}  // namespace

Result<bhttp::request<bhttp::string_body>> parseRequestHead(std::string_view bytes) {
  bhttp::request_parser<bhttp::string_body> p;
  p.header_limit(kHeaderLimit);
  beast::error_code ec;
  try {
    p.put(asio::buffer(bytes.data(), bytes.size()), ec);
  } catch (const std::length_error&) {
    return Error("header too large", ErrorKind::TooLarge);
  }
  if (ec == bhttp::error::header_limit) return Error("header too large", ErrorKind::TooLarge);
  if (ec == bhttp::error::need_more) return Error("incomplete");
  if (ec) return Error(ec.message());
  if (!p.is_header_done()) return Error("incomplete");
  return p.release();
}

Connection::Connection(tcp::socket socket, const Handler& handler, bool listenLoopback,
                       std::function<void()> afterLargeBody)
    : socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      handler_(handler),
      listenLoopback_(listenLoopback),
      afterLargeBody_(std::move(afterLargeBody)) {
  beast::error_code ec;
  remote_ = socket_.remote_endpoint(ec);
}

void Connection::abort() {
  aborted_ = true;
  shutdownSocket(fd_);
}

void Connection::run() {
  bool more = true;
  while (more && !aborted_) {
    more = serveOne();
    if (largeBody_) {
      // The body and what was built from it are gone now; the allocator would keep that
      // memory for this process otherwise.
      largeBody_ = false;
      parser_.reset();
      buffer_.shrink_to_fit();
      if (afterLargeBody_) afterLargeBody_();
    }
  }
  if (taken_) return;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  lingerRead();
  socket_.close(ec);
}

void Connection::lingerRead() {
  // Closing with unread bytes from the client makes the kernel reset the connection, which can
  // destroy our last answer before the client read it; so read on for a moment first. After a
  // refused body of unknown length the client may still be sending it: then reading goes on
  // until the client stops for that moment, up to kDiscardLimit bytes.
  auto quiet = std::chrono::milliseconds(500);
  auto deadline = std::chrono::steady_clock::now() + quiet;
  uint64_t total = 0;
  char scratch[16384];
  while (!aborted_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    SocketWait w;
    w.fd = fd_;
    w.readable = true;
    if (pollSockets(&w, 1, static_cast<int>(left.count())) <= 0) return;
    auto n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n <= 0) return;
    total += static_cast<uint64_t>(n);
    if (bodyUnread_ && total < kDiscardLimit) deadline = std::chrono::steady_clock::now() + quiet;
  }
}

bool Connection::discardBody(uint64_t length) {
  if (length > kDiscardLimit) return false;
  // Bytes after the header that were read with it are the body's first ones.
  uint64_t buffered = std::min<uint64_t>(buffer_.size(), length);
  buffer_.consume(static_cast<size_t>(buffered));
  uint64_t left = length - buffered;
  char scratch[16384];
  while (left > 0 && !aborted_) {
    ssize_t n =
        ::recv(fd_, scratch, static_cast<size_t>(std::min<uint64_t>(left, sizeof scratch)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left -= static_cast<uint64_t>(n);
  }
  return left == 0;
}

bool Connection::serveOne() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  bodyUnread_ = false;
  // Each handler reads the body itself with its own cap (Request::body).
  parser_->body_limit(boost::none);
  continueSent_ = false;
  bodyFailed_ = false;

  beast::error_code ec;
  try {
    bhttp::read_header(socket_, buffer_, *parser_, ec);
  } catch (const std::length_error&) {
    // The header container holds one field's name or value up to 64 KiB and throws on a
    // longer one; that is the client's fault like an over-long header section.
    ec = bhttp::error::header_limit;
  } catch (const std::exception& e) {
    logLine(std::string("http: reading a request head failed: ") + e.what());
    sendPlainError(400, "400 Bad Request");
    return false;
  }
  if (ec) {
    if (ec == bhttp::error::header_limit)
      sendPlainError(431, "431 Request Header Fields Too Large");
    else if (isHttpError(ec) && ec != bhttp::error::end_of_stream &&
             ec != bhttp::error::partial_message)
      sendPlainError(400, "400 Bad Request");
    return false;
  }

  auto& msg = parser_->get();
  Request req(*this, msg);
  Response res(*this, msg.method() == bhttp::verb::head, msg.version());
  try {
    handler_(req, res);
  } catch (const std::exception& e) {
    logLine(std::string("http: handler failed: ") + e.what());
    if (res.taken() || res.started()) return false;
    Response fail(*this, false, msg.version());
    fail.setStatus(500);
    fail.setHeader("Content-Type", "text/plain; charset=utf-8");
    fail.write("500 Internal Server Error\n");
    (void)fail.finish(false);
    return false;
  }
  if (res.taken()) return false;
  bool keep = msg.keep_alive() && !aborted_ && drainBody();
  Status st = res.finish(keep);
  return st.ok() && keep && !res.mustClose();
}

bool Connection::drainBody() {
  auto& p = *parser_;
  if (bodyFailed_) return false;
  if (p.is_done()) return true;
  // The client still waits for our go-ahead; it never sent the body, so the stream is not
  // in step with the next request and the connection has to end.
  if (p.get()[bhttp::field::expect].size() > 0 && !continueSent_) return false;
  auto len = p.content_length();
  if (len && *len > kDrainLimit) {
    // Read into nothing so that the client gets to read the answer; the connection ends.
    bodyFailed_ = true;
    if (!discardBody(*len)) bodyUnread_ = true;
    return false;
  }
  return readBody(kDrainLimit).ok();
}

Status Connection::readBody(std::optional<uint64_t> limit) {
  auto& p = *parser_;
  if (bodyFailed_) return Error("http: request body already failed");
  if (p.is_done()) return {};
  bool waitsForContinue = !continueSent_ && p.get().version() >= 11 &&
                          beast::iequals(p.get()[bhttp::field::expect], "100-continue");
  if (limit) {
    auto len = p.content_length();
    if (len && *len > *limit) {
      bodyFailed_ = true;
      // A client that waits for "100 Continue" sends no body: it gets the answer at once.
      if (!waitsForContinue && !discardBody(*len)) bodyUnread_ = true;
      return Error("http: request body too large", ErrorKind::TooLarge);
    }
    p.body_limit(*limit);
  }
  if (p.content_length().value_or(0) >= kLargeBody || !p.content_length()) largeBody_ = true;
  // The parser reads as much as the buffer has room for, and the buffer's room after the
  // header is a few hundred bytes: a large body would come in 512-byte reads. A large one
  // gets room for 256 KiB per read, handed back after the request (`run`).
  if (p.content_length().value_or(0) >= kBodyReadRoom) largeBody_ = true;
  if (largeBody_) buffer_.reserve(buffer_.size() + kBodyReadRoom);
  beast::error_code ec;
  if (waitsForContinue) {
    continueSent_ = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::write(socket_, asio::buffer(kContinue, sizeof kContinue - 1), ec);
    if (ec) {
      bodyFailed_ = true;
      return Error("write 100 Continue: " + ec.message());
    }
  }
  // A chunked body has no length to check in advance. Its chunks pass through a counter
  // instead of the parser's own limit: past the cap they are read into nothing up to the
  // end of the body, so the client gets our answer however slowly it sends the rest.
  uint64_t kept = 0;
  bool over = false;
  auto countChunk = [&](std::uint64_t, beast::string_view data, beast::error_code&) {
    if (!over && kept + data.size() <= *limit) {
      p.get().body().append(data.data(), data.size());
      kept += data.size();
    } else {
      over = true;
    }
    return data.size();
  };
  if (limit && p.chunked()) {
    p.on_chunk_body(countChunk);
    p.body_limit(kDiscardLimit);
  }
  try {
    bhttp::read(socket_, buffer_, p, ec);
  } catch (const std::exception& e) {
    // A huge announced length fails while the buffer is reserved.
    bodyFailed_ = true;
    return Error(std::string("read body: ") + e.what());
  }
  if (ec) {
    bodyFailed_ = true;
    bodyUnread_ = true;
    if (ec == bhttp::error::body_limit)
      return Error("http: request body too large", ErrorKind::TooLarge);
    return Error("read body: " + ec.message());
  }
  if (over) {
    bodyFailed_ = true;
    return Error("http: request body too large");
  }
  return {};
}

bool Connection::peerGone(int timeoutMs) {
  if (aborted_) return true;
  bool gone = peerHungUp(fd_, timeoutMs);
  return aborted_ || gone;
}

tcp::socket Connection::release(std::string& buffered) {
  taken_ = true;
  auto data = buffer_.data();
  buffered.assign(asio::buffers_begin(data), asio::buffers_end(data));
  buffer_.consume(buffer_.size());
  return std::move(socket_);
}

void Connection::sendPlainError(unsigned status, const char* text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(bhttp::obsolete_reason(bhttp::int_to_status(status))) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    text;
  beast::error_code ec;
  asio::write(socket_, asio::buffer(out), ec);
}

}  // namespace tess::http
