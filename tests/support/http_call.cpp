/*
 * Gives tests a raw HTTP/1.1 client over one Boost.Asio TCP socket to loopback. The constructor
 * connects at once and keeps any connect error, which later sends report instead of throwing.
 * request writes hand-built request text while watching for an early answer, then readReply parses
 * the reply with Boost.Beast. readReply keeps bytes read past the reply in a shared buffer that
 * readSome and closedByServer also drain. sendRaw, shutdownSend and close allow malformed or
 * half-closed exchanges.
 */
#include "support/http_call.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tess::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// The asked name is lowered the same way readReply stores names, so any spelling matches.
std::string HttpReply::header(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto it = headers.find(lower);
  return it == headers.end() ? "" : it->second;
}

// buffer holds bytes read past one reply, so the next readReply or readSome on the kept-alive
// connection sees them.
struct HttpCall::Impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;
  beast::error_code connectError;
};

// The error_code overload stores a refused connection instead of throwing.
HttpCall::HttpCall(int port) : impl_(new Impl), port_(port) {
  impl_->socket.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
      impl_->connectError);
}

HttpCall::~HttpCall() {
  close();
  delete impl_;
}

// Errors go into a local code and are dropped, so a second call, as from the destructor after a
// test's own close, does not throw.
void HttpCall::close() {
  beast::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket.close(ec);
}

void HttpCall::shutdownSend() {
  beast::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
}

Status HttpCall::sendRaw(const std::string& bytes) {
  if (impl_->connectError) return Error("connect: " + impl_->connectError.message());
  beast::error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes), ec);
  if (ec) return Error("write: " + ec.message());
  return {};
}

// body_limit(none) lifts Beast's default body size cap so large answers parse whole; skip(head)
// tells the parser no body follows. Later fields overwrite earlier ones in the map, so a repeated
// header keeps its last value.
Result<HttpReply> HttpCall::readReply(bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(head);
  beast::error_code ec;
  bhttp::read(impl_->socket, impl_->buffer, parser, ec);
  if (ec) return Error("read: " + ec.message());
  HttpReply r;
  auto& msg = parser.get();
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    r.headers[name] = std::string(f.value());
  }
  r.body = msg.body();
  return r;
}

Result<HttpReply> HttpCall::request(const std::string& method, const std::string& target,
                                    const std::map<std::string, std::string>& headers,
                                    const std::string& body) {
  // Caller headers replace Host only when spelled exactly "Host"; an empty value leaves the header
  // out, so {"Host", ""} sends no Host line.
  std::map<std::string, std::string> all{{"Host", "127.0.0.1:" + std::to_string(port_)}};
  for (const auto& [k, v] : headers) all[k] = v;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : all)
    if (!v.empty()) req += k + ": " + v + "\r\n";
  // Content-Length goes out with any body, and with POST or PUT even when empty (Content-Length:
  // 0).
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (impl_->connectError) return Error("connect: " + impl_->connectError.message());
  // A server may answer (413, 400, ...) and stop reading before the body is all sent. The
  // request is written only while the server has not started answering, and a refused or
  // reset write still leaves its answer to be read.
  int fd = impl_->socket.native_handle();
  size_t sent = 0;
  while (sent < req.size()) {
    pollfd pfd{fd, POLLOUT | POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("poll: ") + std::strerror(errno));
    }
    if (pfd.revents & (POLLIN | POLLERR | POLLHUP)) break;
    // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE, and MSG_DONTWAIT keeps one
    // send from blocking so the loop returns to poll; a hard error ends sending but the reply is
    // still read.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  return readReply(method == "HEAD");
}

// Bytes left by an earlier readReply come first, all of them even beyond max; only with an empty
// buffer is there one read from the socket.
Result<std::string> HttpCall::readSome(size_t max) {
  if (impl_->buffer.size() > 0) {
    std::string out = beast::buffers_to_string(impl_->buffer.data());
    impl_->buffer.consume(impl_->buffer.size());
    return out;
  }
  std::string out(max, '\0');
  beast::error_code ec;
  size_t n = impl_->socket.read_some(asio::buffer(out), ec);
  if (ec == asio::error::eof) return std::string();
  if (ec) return Error("read: " + ec.message());
  out.resize(n);
  return out;
}

// Reads and drops data until an error; an error with zero bytes counts as closed, while running
// out of time or a poll timeout gives false.
bool HttpCall::closedByServer(int ms) {
  // Whatever is still on its way is skipped; only the end of the stream counts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  impl_->buffer.consume(impl_->buffer.size());
  char scratch[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{impl_->socket.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    beast::error_code ec;
    size_t n = impl_->socket.read_some(asio::buffer(scratch), ec);
    if (ec) return n == 0;
  }
}

// The connection lives only for this one call.
Result<HttpReply> httpRequest(int port, const std::string& method, const std::string& target,
                              const std::map<std::string, std::string>& headers,
                              const std::string& body) {
  HttpCall call(port);
  return call.request(method, target, headers, body);
}

}  // namespace tess::test
