// The web terminal's program side: one WebSocket relayed to a login shell over SSH.
//
// Beast's own time limits exist only for asynchronous operations, so the socket runs
// asynchronously on an io_context private to the connection and run by the connection's own
// thread. That thread is the only one that touches the WebSocket. libssh is driven by one thread
// per session, so a single pump thread reads the shell's output and error output in arrival order
// (the two output relays) and raises the session-ended signal when pump returns (the waiter). The
// keep-alive and the reader are chains of asynchronous operations on the io_context. Every frame
// goes through one queue with one write at a time (the send step), each write bounded by its own
// deadline.
#include "console/console_ws.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <climits>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "core/json.h"
#include "core/thread_guard.h"
#include "net/ssh_client.h"
#include "net/ssh_session.h"

namespace tess {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Runs the login shell with a UTF-8 locale whatever the account's profile is; "exec" leaves no
// extra process between the terminal and the shell.
constexpr char kUtf8Shell[] = "LANG=C.UTF-8; export LANG; exec \"${SHELL:-/bin/sh}\" -l";

using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

enum class FrameKind { Binary, Text, Ping };

struct Frame {
  FrameKind kind;
  std::string data;
  std::function<void(ErrorCode)> done;  // called on the io_context once the write ended
};

class ConsoleBridge {
 public:
  ConsoleBridge(asio::io_context& ioc, tcp::socket socket, const ConsoleLimits& limits)
      : ioc_(ioc),
        ws_(std::move(socket)),
        limits_(limits),
        writeTimer_(ioc),
        readTimer_(ioc),
        pingTimer_(ioc) {}

  ~ConsoleBridge() {
    // Every path ends here: no SSH session or thread outlives the socket.
    if (pump_.joinable()) pump_.join();
    session_.reset();
    if (client_) client_->cancel();
    client_.reset();
    ErrorCode ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  void run(const ConsoleUpgrade& upgrade, const std::string& buffered, const Result<SshEndpoint>& endpoint,
           const SshTrust& trust) {
    if (!handshake(upgrade, buffered)) return;
    if (!endpoint) return failSetup("SSH 连接失败: " + endpoint.error().message);

    SshConnectOptions setup;
    setup.timeout = limits_.sshSetup;
    setup.keepAlive = limits_.sshKeepAlive;
    auto connected = SshClient::connect(*endpoint, trust, setup);
    if (!connected.ok()) return failSetup("SSH 连接失败: " + connected.error().message);
    client_ = std::move(*connected);

    auto opened = client_->openSession();
    if (!opened.ok()) return failSetup("SSH 会话创建失败: " + opened.error().message);
    session_ = std::move(*opened);
    // libssh 0.10 sends no terminal modes of its own; a fresh pseudo-terminal echoes by default.
    if (Status st = session_->requestPty(PtyRequest{"xterm-256color", 80, 24}); !st) {
      return failSetup("PTY 申请失败: " + st.error().message);
    }
    // The account's login shell, started with a UTF-8 locale: without one, characters
    // outside ASCII typed at the prompt are dropped or shown as escapes by the line editor.
    // Most servers refuse an environment request for LANG, so the shell is started through
    // a command that sets it instead.
    if (Status st = session_->exec(kUtf8Shell); !st)
      return failSetup("Shell 启动失败: " + st.error().message);

    relay();
  }

 private:
  // Answers the upgrade within the write deadline; false when the handshake failed (Beast has
  // then sent its own refusal where it could).
  bool handshake(const ConsoleUpgrade& upgrade, const std::string& buffered) {
    ws_.write_buffer_bytes(4096);
    ws_.auto_fragment(false);
    ErrorCode result = asio::error::would_block;
    auto done = [&](ErrorCode ec) {
      ++writeGeneration_;  // a deadline that fired just now must not close the socket
      writeTimer_.cancel();
      result = ec;
    };
    armWriteDeadline();
    std::string raw;
    if (buffered.empty()) {
      ws_.async_accept(upgrade, done);
    } else {
      // Bytes read past the request belong to the first frames: hand Beast both.
      std::ostringstream out;
      out << upgrade;
      raw = out.str() + buffered;
      ws_.async_accept(asio::buffer(raw), done);
    }
    ioc_.run();
    ioc_.restart();
    return !result;
  }

  // Sends the error message, then closes the session, the connection and the socket.
  void failSetup(const std::string& msg) {
    enqueue(FrameKind::Text, consoleErrorMessage(msg), [this](ErrorCode) {
      session_.reset();
      if (client_) client_->cancel();
      client_.reset();
      closeWebSocket();
    });
    runLoop();
  }

  // Relays until the shell ends or the page goes, then sends the exit message and closes.
  void relay() {
    // Keeps run() going until the pump has posted its last act, the session-ended signal.
    work_.emplace(ioc_.get_executor());
    try {
      pump_ = std::thread([this] { guardThread("console output", [this] { pumpOutput(); }); });
    } catch (const std::system_error& e) {
      work_.reset();
      return failSetup(e.what());
    }
    readTimer_.expires_after(limits_.readDeadline);
    watchReadDeadline();
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) readTimer_.expires_after(limits_.readDeadline);
    });
    readNext();
    schedulePing();
    runLoop();
  }

  // Runs the io_context until its work is done. A handler that throws (only an allocation can)
  // breaks the connection instead of leaving the pump waiting for a write that never ends.
  void runLoop() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception&) {
        if (client_) client_->cancel();
        closeSocket();
      }
    }
  }

  // The pump thread: both output streams in arrival order, one frame per read.
  void pumpOutput() {
    SshPumpHandlers handlers;
    handlers.maxChunk = limits_.outputChunk;
    bool dead = false;  // a failed send ends the relay of output
    auto relayBytes = [this, &dead](std::string_view bytes) {
      if (dead || bytes.empty()) return;
      if (sendFromThread(FrameKind::Binary, std::string(bytes))) dead = true;
    };
    handlers.onStdout = relayBytes;
    handlers.onStderr = relayBytes;
    (void)session_->pump(handlers);
    asio::post(ioc_, [this] {
      work_.reset();
      sessionEnded();
    });
  }

  // The session-ended signal, on the io_context: exit message, then the teardown in order.
  void sessionEnded() {
    ended_ = true;
    pingTimer_.cancel();
    readTimer_.cancel();
    enqueue(FrameKind::Text, consoleExitMessage(), [this](ErrorCode) {
      if (pump_.joinable()) pump_.join();  // it has posted its last act already
      session_.reset();
      if (client_) client_->cancel();
      client_.reset();
      closeWebSocket();
    });
  }

  // The send step for other threads: queues the frame and waits for its write to end.
  ErrorCode sendFromThread(FrameKind kind, std::string data) {
    auto result = std::make_shared<std::promise<ErrorCode>>();
    auto written = result->get_future();
    asio::post(ioc_, [this, kind, data = std::move(data), result]() mutable {
      enqueue(kind, std::move(data), [result](ErrorCode ec) { result->set_value(ec); });
    });
    return written.get();
  }

  void enqueue(FrameKind kind, std::string data, std::function<void(ErrorCode)> done) {
    queue_.push_back(Frame{kind, std::move(data), std::move(done)});
    if (!writing_) writeNext();
  }

  void writeNext() {
    writing_ = true;
    Frame& f = queue_.front();
    armWriteDeadline();
    auto written = [this](ErrorCode ec, std::size_t = 0) {
      ++writeGeneration_;
      writeTimer_.cancel();
      Frame f = std::move(queue_.front());
      queue_.pop_front();
      writing_ = false;
      if (f.done) f.done(ec);
      if (!queue_.empty() && !writing_) writeNext();
    };
    switch (f.kind) {
      case FrameKind::Binary:
        ws_.binary(true);
        ws_.async_write(asio::buffer(f.data), written);
        break;
      case FrameKind::Text:
        ws_.text(true);
        ws_.async_write(asio::buffer(f.data), written);
        break;
      case FrameKind::Ping:
        ws_.async_ping({}, [written](ErrorCode ec) { written(ec); });
        break;
    }
  }

  // A frame still unwritten at its deadline breaks the connection: a WebSocket cannot drop half
  // a frame and go on, so the socket closes and every pending operation fails.
  void armWriteDeadline() {
    writeTimer_.expires_after(limits_.writeDeadline);
    writeTimer_.async_wait([this, generation = writeGeneration_](ErrorCode ec) {
      if (ec || generation != writeGeneration_) return;
      closeSocket();
    });
  }

  void watchReadDeadline() {
    readTimer_.async_wait([this](ErrorCode) {
      if (ended_) return;
      // A pong moves the expiry, which wakes this wait early: wait again for the new time.
      if (readTimer_.expiry() > std::chrono::steady_clock::now()) return watchReadDeadline();
      closeSocket();
    });
  }

  void schedulePing() {
    pingTimer_.expires_after(limits_.pingPeriod);
    pingTimer_.async_wait([this](ErrorCode ec) {
      if (ec || ended_) return;
      enqueue(FrameKind::Ping, {}, [this](ErrorCode sent) {
        if (!sent && !ended_) schedulePing();
      });
    });
  }

  // The only reader of the socket. Its failure closes the SSH connection, which ends the shell
  // and so the pump, which raises the session-ended signal.
  void readNext() {
    ws_.async_read(readBuf_, [this](ErrorCode ec, std::size_t) {
      if (ec) {
        if (client_) client_->cancel();
        return;
      }
      std::string data = beast::buffers_to_string(readBuf_.data());
      readBuf_.consume(readBuf_.size());
      if (session_ && !ended_) {
        if (ws_.got_binary()) {
          session_->postInput(data);
        } else if (auto size = parseConsoleResize(data)) {
          session_->postResize(size->cols, size->rows);
        }
      }
      readNext();
    });
  }

  // Sends a close frame within the write deadline, then closes the socket.
  void closeWebSocket() {
    armWriteDeadline();
    ws_.async_close(websocket::close_code::normal, [this](ErrorCode) {
      ++writeGeneration_;
      writeTimer_.cancel();
      closeSocket();
    });
  }

  void closeSocket() {
    ErrorCode ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  asio::io_context& ioc_;
  websocket::stream<tcp::socket> ws_;
  ConsoleLimits limits_;
  asio::steady_timer writeTimer_, readTimer_, pingTimer_;
  unsigned writeGeneration_ = 0;
  std::deque<Frame> queue_;
  bool writing_ = false;
  bool ended_ = false;
  beast::flat_buffer readBuf_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::shared_ptr<SshClient> client_;
  std::unique_ptr<SshSession> session_;
  std::thread pump_;
};

}  // namespace

void serveConsole(asio::io_context& ioc, tcp::socket socket, const ConsoleUpgrade& upgrade,
                  const std::string& buffered, const Result<SshEndpoint>& endpoint, const SshTrust& trust,
                  const ConsoleLimits& limits) {
  ConsoleBridge bridge(ioc, std::move(socket), limits);
  bridge.run(upgrade, buffered, endpoint, trust);
}

std::string consoleErrorMessage(const std::string& msg) {
  Json j = Json::object();
  j["type"] = "error";
  j["msg"] = msg;
  return dumpJson(j);
}

std::string consoleExitMessage() { return R"({"type":"exit"})"; }

std::optional<ConsoleResize> parseConsoleResize(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json* type = findKey(*parsed, "type");
  if (!type || !type->is_string() || type->get<std::string>() != "resize") return std::nullopt;
  auto size = [&](std::string_view key) -> int {
    const Json* v = findKey(*parsed, key);
    if (!v || !v->is_number_integer()) return 0;
    auto n = v->get<int64_t>();
    return n > 0 && n <= INT_MAX ? static_cast<int>(n) : 0;
  };
  ConsoleResize r{size("cols"), size("rows")};
  if (r.cols <= 0 || r.rows <= 0) return std::nullopt;
  return r;
}

}  // namespace tess
