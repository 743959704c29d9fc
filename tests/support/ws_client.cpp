/*
 * Wraps a Beast WebSocket stream whose private io_context runs only on the caller's thread, in
 * short slices, so every operation has a time limit. connect does a blocking TCP connect and then
 * a bounded asynchronous handshake. read starts one asynchronous read and may leave it pending
 * across calls. close and the destructor shut the socket and poll the context, so pending handlers
 * finish while Impl still exists.
 */
#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

namespace tess::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;

  // A read that outlived its caller's time limit stays pending for the next call.
  bool reading = false;
  bool readDone = false;
  ErrorCode readResult;

  // Runs the io_context until `done` or the time is up (false).
  bool runUntil(const bool& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      // run_one_for returns after one handler or 10 ms; restart is needed because a context that
      // ran out of work stays stopped.
      ioc.restart();
      ioc.run_one_for(std::chrono::milliseconds(10));
    }
    return done;
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<WsClient>> WsClient::connect(
    int port, const std::string& target, const std::map<std::string, std::string>& headers,
    WsRefusal* refusal) {
  std::unique_ptr<WsClient> c(new WsClient());
  Impl& m = *c->impl_;
  ErrorCode ec;
  m.ws.next_layer().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return Error("connect: " + ec.message());
  // The decorator copies headers, so the map need not outlive connect.
  m.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  WsClient* self = c.get();
  // Pings are counted only while the context runs, which happens during connect, read and close.
  m.ws.control_callback([self](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++self->pings_;
  });
  websocket::response_type res;
  bool done = false;
  ErrorCode result;
  m.ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), target, [&](ErrorCode e) {
    result = e;
    done = true;
  });
  // On timeout the socket is closed, so the pending handshake ends with an error. The context then
  // runs until that handler, which refers to locals here, has finished.
  if (!m.runUntil(done, std::chrono::seconds(20))) {
    ErrorCode ignored;
    m.ws.next_layer().close(ignored);
    m.runUntil(done, std::chrono::seconds(5));
    return Error("handshake timeout");
  }
  if (result) {
    if (refusal) {
      // res holds the server's HTTP answer even though the upgrade failed, so its status and body
      // can be reported.
      refusal->status = static_cast<int>(res.result_int());
      refusal->body = res.body();
    }
    return Error("handshake refused with " + std::to_string(res.result_int()) + ": " +
                 result.message());
  }
  return c;
}

Status WsClient::sendBinary(const std::string& bytes) {
  impl_->ws.binary(true);
  ErrorCode ec;
  impl_->ws.write(asio::buffer(bytes), ec);
  if (ec) return Error(ec.message());
  return Status{};
}

Status WsClient::sendText(const std::string& text) {
  impl_->ws.text(true);
  ErrorCode ec;
  impl_->ws.write(asio::buffer(text), ec);
  if (ec) return Error(ec.message());
  return Status{};
}

Result<WsMessage> WsClient::read(std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  if (!m.reading) {
    m.reading = true;
    m.readDone = false;
    // The handler refers to Impl, which outlives it because the destructor drains the context.
    m.ws.async_read(m.buf, [&m](ErrorCode e, std::size_t) {
      m.readResult = e;
      m.readDone = true;
    });
  }
  if (!m.runUntil(m.readDone, timeout)) return Error("timeout");
  // Only a finished read clears reading. After a timeout the next call waits on the same read
  // instead of starting a second one.
  m.reading = false;
  if (m.readResult) return Error("closed: " + m.readResult.message());
  WsMessage msg{m.ws.got_binary(), beast::buffers_to_string(m.buf.data())};
  // The buffer is emptied so the next message starts fresh.
  m.buf.consume(m.buf.size());
  return msg;
}

void WsClient::close() {
  Impl& m = *impl_;
  bool done = false;
  m.ws.async_close(websocket::close_code::normal, [&](ErrorCode) { done = true; });
  m.runUntil(done, std::chrono::seconds(5));
  ErrorCode ec;
  m.ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  m.ws.next_layer().close(ec);
  // Let the cancelled operations finish while their buffers still exist.
  m.ioc.restart();
  m.ioc.poll();
}

WsClient::~WsClient() {
  ErrorCode ec;
  impl_->ws.next_layer().close(ec);
  impl_->ioc.restart();
  impl_->ioc.poll();
}

}  // namespace tess::test
