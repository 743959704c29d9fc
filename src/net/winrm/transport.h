#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/guarded.h"
#include "core/result.h"
#include "net/winrm/ntlm.h"

namespace tess::winrm {

using Clock = std::chrono::steady_clock;

/// Where a WinRM service listens.
struct Endpoint {
  std::string host;
  int port = 5985;
  bool https = false;

  /// "host:port", with brackets around an IPv6 address.
  std::string hostPort() const;
  /// The service URL, "http://host:port/wsman".
  std::string url() const;
};

/// One answer of the service: the HTTP status and the SOAP text, already unsealed.
struct SoapAnswer {
  int status = 0;
  std::string soap;
};

/// The HTTP side of a WinRM client: one kept-alive connection that carries the NTLM
/// (Negotiate) handshake and then the sealed SOAP messages, since the NTLM context belongs to
/// the connection. Reconnects and authenticates again when the server closed it while idle;
/// a request is never sent twice, since the host may have acted on it.
/// One thread uses it at a time; cancel() may be called from any thread.
class Transport {
 public:
  Transport(Endpoint ep, std::string user, std::string password, std::filesystem::path pinFile);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  /// Sends one SOAP message sealed and returns the unsealed answer, or the failure of
  /// connecting, authenticating or exchanging before `deadline`.
  Result<SoapAnswer> post(const std::string& soap, Clock::time_point deadline);
  /// Aborts the exchange in flight by shutting the socket down; every later post fails.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  /// Closes the connection; the next post opens a new one.
  void close();

 private:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  Status connect(Clock::time_point deadline);
  Status authenticate(Clock::time_point deadline);
  Status checkCertificate();
  bool idleConnectionClosed();
  Result<Response> roundTrip(Request& req, Clock::time_point deadline);
  Status runUntil(bool& done, Clock::time_point deadline);
  Request newRequest(const std::string& body) const;
  void setSocket(int fd);
  void abortSocket();

  Endpoint ep_;
  std::string user_, password_;
  std::filesystem::path pinFile_;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_;
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> secure_;
  boost::beast::flat_buffer buf_;
  std::string cbtHash_;
  std::string pendingPin_;  // fingerprint to remember once the login succeeds
  std::unique_ptr<NtlmSession> session_;
  bool resolving_ = false;
  std::atomic<bool> cancelled_{false};
  // The socket's descriptor for cancel() from another thread; -1 while there is none.
  Guarded<int> fd_{-1};
};

}  // namespace tess::winrm
