#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/ssh_client.h"
#include "net/ssh_known_hosts.h"

namespace tess {

/// The time limits of one web-terminal connection. Tests shorten them; the API uses the defaults.
struct ConsoleLimits {
  /// Dial, host key and login of the SSH connection.
  std::chrono::milliseconds sshSetup{12'000};
  /// Every frame the program sends (and the handshake answer) must be written within this.
  std::chrono::milliseconds writeDeadline{10'000};
  /// Without a pong for this long the page is taken as gone.
  std::chrono::milliseconds readDeadline{60'000};
  /// How often the program pings the page.
  std::chrono::milliseconds pingPeriod{25'000};
  /// The keep-alive period of the SSH connection, which may sit idle for hours.
  std::chrono::milliseconds sshKeepAlive = kSshKeepAlive;
  /// The largest piece of shell output sent as one binary frame, in bytes.
  size_t outputChunk = 4096;
};

/// The upgrade request of a web terminal, as the HTTP server parsed it.
using ConsoleUpgrade = boost::beast::http::request<boost::beast::http::string_body>;

/// Serves one web terminal on `socket`, which must belong to `ioc` (private to this call and run
/// only by it): the WebSocket handshake answering `upgrade` (`buffered` holds bytes the server read
/// past the request), the SSH login to `endpoint` as `trust` allows (an endpoint that could not be
/// made is reported as the set-up's failure), a login shell on a pseudo-terminal
/// relayed both ways, pings and deadlines. Returns when the session and the socket are closed and
/// every thread it started has ended.
void serveConsole(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket socket,
                  const ConsoleUpgrade& upgrade, const std::string& buffered, const Result<SshEndpoint>& endpoint,
                  const SshTrust& trust, const ConsoleLimits& limits = {});

/// The JSON text of the error message sent when the set-up fails.
std::string consoleErrorMessage(const std::string& msg);
/// The JSON text of the message sent when the shell session has ended.
std::string consoleExitMessage();

/// A window size asked for by a text frame of the page; only a "resize" message with two
/// integer sizes above 0 gives one.
struct ConsoleResize {
  int cols = 0;
  int rows = 0;
};
/// Reads a text frame of the page; anything but a valid resize message gives nothing.
std::optional<ConsoleResize> parseConsoleResize(std::string_view text);

}  // namespace tess
