/*
 * Carries sealed SOAP messages to a WinRM endpoint over one kept-alive HTTP or HTTPS connection.
 * post reuses that connection while the server holds it open; otherwise it resolves, connects over
 * TCP, optionally runs TLS with a certificate check and pinning, then performs the NTLM exchange.
 * Every asynchronous step runs on one io_context driven by runUntil, which polls in short slices
 * so both cancel() and the deadline take effect; after a timeout or cancel, the socket is aborted
 * and pending handlers are drained. A failed exchange closes the connection and drops the session,
 * so the next post starts over with a fresh connection and authentication.
 */
#include "net/winrm/transport.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>

#include "net/winrm/cert_pins.h"
#include "platform/sockets.h"
#include "platform/tls_roots.h"

namespace tess::winrm {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The boundary text must match the one named in kEncryptedType.
constexpr std::string_view kBoundary = "Encrypted Boundary";
constexpr char kEncryptedType[] =
    "multipart/encrypted;protocol=\"application/HTTP-SPNEGO-session-encrypted\";"
    "boundary=\"Encrypted Boundary\"";
// A WinRM envelope is at most 500 KB by default; 32 MiB leaves room for any configured size.
constexpr uint64_t kMaxAnswer = 32u << 20;
// How often a waiting exchange looks at the cancel flag and the deadline.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A little-endian 4-byte value: 16 becomes 10 00 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// The multipart body that carries one sealed SOAP message.
std::string sealedBody(NtlmSession& session, const std::string& soap) {
  // wrap advances the client's send stream and sequence number, so bodies must be sent in the
  // order they are built.
  std::string wrapped = session.wrap(soap);
  std::string b = "--";
  b += kBoundary;
  b += "\r\n\tContent-Type: application/HTTP-SPNEGO-session-encrypted\r\n"
       "\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=" +
       std::to_string(soap.size()) + "\r\n--";
  b += kBoundary;
  // The octet-stream part holds the 4-byte signature length (16), the signature and the sealed
  // bytes; it is binary and has no line ending before the closing boundary.
  b += "\r\n\tContent-Type: application/octet-stream\r\n" + le32(16) + wrapped + "--";
  b += kBoundary;
  b += "--\r\n";
  return b;
}

// Unseals every encrypted part of an answer body, in order.
Result<std::string> openSealedBody(NtlmSession& session, std::string_view body) {
  const std::string_view marker = "application/octet-stream\r\n";
  std::string plain;
  size_t at = 0;
  bool any = false;
  for (;;) {
    // Each part is found through its "Length=" header, which gives the plain length, followed by
    // the octet-stream marker. Because RC4 keeps sizes, the sealed data has that same length. For
    // Length=5, the code takes 16 signature bytes, then 5 sealed bytes, and resumes searching
    // after them.
    size_t len = body.find("Length=", at);
    if (len == std::string_view::npos) break;
    size_t digits = len + 7, end = digits;
    while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
    // At most nine digits are accepted, so the value always fits and stoul cannot overflow.
    if (end == digits || end - digits > 9) return Error("WinRM 加密应答的长度字段无效");
    size_t length = std::stoul(std::string(body.substr(digits, end - digits)));
    size_t part = body.find(marker, end);
    if (part == std::string_view::npos) return Error("WinRM 加密应答缺少数据部分");
    size_t p = part + marker.size();
    if (p + 4 > body.size()) return Error("WinRM 加密应答被截断");
    uint32_t sigLen = static_cast<unsigned char>(body[p]) |
                      static_cast<unsigned char>(body[p + 1]) << 8 |
                      static_cast<unsigned char>(body[p + 2]) << 16 |
                      static_cast<uint32_t>(static_cast<unsigned char>(body[p + 3])) << 24;
    p += 4;
    if (sigLen != 16 || p + sigLen + length > body.size()) return Error("WinRM 加密应答被截断");
    auto opened = session.unwrap(body.substr(p, 16), body.substr(p + 16, length));
    if (!opened) return opened.error();
    plain += *opened;
    any = true;
    at = p + 16 + length;
  }
  // A body with no "Length=" header is rejected instead of yielding empty text.
  if (!any) return Error("WinRM 加密应答格式无效");
  return plain;
}

// These errors all mean the peer ended or reset the connection, and roundTrip reports each of them
// as ECONNRESET.
bool staleConnectionError(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

}  // namespace

std::string Endpoint::hostPort() const {
  // Any colon marks an IPv6 literal, which gets brackets: host ::1 on port 5986 gives [::1]:5986.
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Endpoint::url() const {
  return (https ? "https://" : "http://") + hostPort() + "/wsman";
}

Transport::Transport(Endpoint ep, std::string user, std::string password,
                     std::filesystem::path pinFile)
    : ep_(std::move(ep)),
      user_(std::move(user)),
      password_(std::move(password)),
      pinFile_(std::move(pinFile)),
      tls_(asio::ssl::context::tls_client) {
  // The system roots go into the context's store, which every later handshake on this transport
  // verifies against.
  addSystemRoots(SSL_CTX_get_cert_store(tls_.native_handle()));
}

Transport::~Transport() { close(); }

// The descriptor is held under a lock, so cancel() reads it consistently with the code that sets
// and clears it.
void Transport::setSocket(int fd) { *fd_.lock() = fd; }

void Transport::cancel() {
  cancelled_ = true;
  auto fd = fd_.lock();
  // Shutting the socket down ends any pending read or write, and runUntil then sees cancelled_
  // within one slice.
  if (*fd >= 0) shutdownSocket(*fd);
}

// The stored descriptor is cleared first, so cancel() no longer reaches a socket that is being
// closed. Close errors are ignored.
void Transport::abortSocket() {
  setSocket(-1);
  error_code ec;
  if (secure_) secure_->next_layer().close(ec);
  if (plain_) plain_->close(ec);
}

void Transport::close() {
  abortSocket();
  ioc_.restart();
  ioc_.run();  // lets aborted handlers finish before their sockets go
  secure_.reset();
  plain_.reset();
  session_.reset();
  buf_.clear();
  cbtHash_.clear();
  pendingPin_.clear();
}

// Drives the io_context until the handler sets done, the deadline passes, or cancel() was called,
// waking at least every 50 ms. After a timeout or cancel, the socket is closed and run() lets the
// aborted handlers, which write into the caller's locals, finish before this returns.
Status Transport::runUntil(bool& done, Clock::time_point deadline) {
  ioc_.restart();
  while (!done && !cancelled_) {
    auto now = Clock::now();
    if (now >= deadline) {
      abortSocket();
      ioc_.restart();
      ioc_.run();
      return Error("WinRM 服务 " + ep_.hostPort() + " 在时限内没有应答（超时）", ETIMEDOUT);
    }
    ioc_.run_for(std::min<Clock::duration>(deadline - now, kPollSlice));
    // run_for leaves the context stopped once it runs out of work, and the restart lets the next
    // slice run handlers again.
    if (ioc_.stopped()) ioc_.restart();
  }
  if (cancelled_) {
    abortSocket();
    ioc_.restart();
    ioc_.run();
    return Error("WinRM 请求已取消", ECANCELED);
  }
  return Status{};
}

Status Transport::connect(Clock::time_point deadline) {
  // Begins from nothing: any old connection, session, channel bindings and pending pin are
  // dropped.
  close();
  tcp::resolver resolver(ioc_);
  tcp::resolver::results_type results;
  error_code ec;
  bool done = false;
  resolver.async_resolve(ep_.host, std::to_string(ep_.port),
                         [&](const error_code& e, tcp::resolver::results_type r) {
                           ec = e;
                           results = std::move(r);
                           done = true;
                         });
  TESS_TRY(runUntil(done, deadline));
  // Not reached: the code marks it like a refused connection for the reachability check.
  if (ec) return Error("无法解析主机名 " + ep_.host + ": " + ec.message(), EHOSTUNREACH);

  Error last("连接 " + ep_.hostPort() + " 失败", ECONNREFUSED);
  // Each resolved address is tried in turn; the first that connects is kept, and if none does the
  // last failure is reported.
  for (const auto& entry : results) {
    plain_.emplace(ioc_);
    plain_->open(entry.endpoint().protocol(), ec);
    if (ec) {
      last = Error("连接 " + ep_.hostPort() + " 失败: " + ec.message(), ec.value());
      continue;
    }
    setSocket(plain_->native_handle());
    done = false;
    plain_->async_connect(entry.endpoint(), [&](const error_code& e) {
      ec = e;
      done = true;
    });
    Status st = runUntil(done, deadline);
    if (!st) {
      close();
      // A timeout gets a connect-specific message, while a cancel is passed through unchanged.
      return st.error().is(ErrorKind::Timeout) ? Error("连接 " + ep_.hostPort() + " 超时", ETIMEDOUT)
                                               : st.error();
    }
    if (!ec) break;
    last = Error("连接 " + ep_.hostPort() + " 失败: " + ec.message(),
                 ec.category() == boost::system::system_category() ? ec.value() : ECONNREFUSED);
    abortSocket();
    plain_.reset();
  }
  if (!plain_ || !plain_->is_open()) return last;
  plain_->set_option(tcp::no_delay(true), ec);

  if (!ep_.https) return Status{};
  secure_.emplace(std::move(*plain_), tls_);
  plain_.reset();
  SSL* ssl = secure_->native_handle();
  SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);  // the outcome is judged after the handshake
  // SNI is sent only for host names. The expected name or IP is set as well, so the verify result
  // covers the certificate's name and not just its chain.
  if (!isIpLiteral(ep_.host)) SSL_set_tlsext_host_name(ssl, ep_.host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIpLiteral(ep_.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, ep_.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, ep_.host.c_str(), 0);
  }
  done = false;
  secure_->async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) {
    ec = e;
    done = true;
  });
  TESS_TRY(runUntil(done, deadline));
  if (ec) {
    close();
    return Error("与 " + ep_.hostPort() + " 的 TLS 握手失败: " + ec.message());
  }
  // A rejected certificate also closes the connection.
  Status cert = checkCertificate();
  if (!cert) close();
  return cert;
}

Status Transport::checkCertificate() {
  SSL* ssl = secure_->native_handle();
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return Error("WinRM 服务器 " + ep_.hostPort() + " 没有出示证书");
  unsigned char fp[EVP_MAX_MD_SIZE];
  unsigned int fpLen = 0;
  X509_digest(cert, EVP_sha256(), fp, &fpLen);
  // Channel bindings hash the certificate with its signature's digest, SHA-256 at least.
  int mdNid = NID_undef;
  X509_get_signature_info(cert, &mdNid, nullptr, nullptr, nullptr);
  const EVP_MD* md = (mdNid == NID_undef || mdNid == NID_md5 || mdNid == NID_sha1)
                         ? EVP_sha256()
                         : EVP_get_digestbynid(mdNid);
  // A digest that cannot be found for the certificate's NID also falls back to SHA-256.
  if (md == nullptr) md = EVP_sha256();
  unsigned char cb[EVP_MAX_MD_SIZE];
  unsigned int cbLen = 0;
  X509_digest(cert, md, cb, &cbLen);
  X509_free(cert);
  // This is computed before the trust decision, so authenticate can bind NTLM to this TLS channel
  // even for a pinned certificate.
  cbtHash_ = tlsChannelBindingsHash(std::string(reinterpret_cast<char*>(cb), cbLen));

  // The handshake verified chain and name against the system's roots; anything less is
  // trusted only as the certificate first seen at this address.
  if (SSL_get_verify_result(ssl) == X509_V_OK) return Status{};
  std::string hex = toHex(std::string_view(reinterpret_cast<char*>(fp), fpLen));
  // An error from the pin store fails the connection. A false result means no pin is stored yet,
  // and the SHA-256 fingerprint then waits in pendingPin_ until login succeeds.
  auto known = CertPins(pinFile_).check(ep_.hostPort(), hex);
  if (!known) return known.error();
  if (!*known) pendingPin_ = hex;
  return Status{};
}

Transport::Request Transport::newRequest(const std::string& body) const {
  // An HTTP/1.1 POST to /wsman, asking the server to keep the connection open.
  Request req{http::verb::post, "/wsman", 11};
  req.set(http::field::host, ep_.hostPort());
  req.set(http::field::user_agent, "Tessaline WinRM client");
  req.set(http::field::content_type, "application/soap+xml;charset=UTF-8");
  req.keep_alive(true);
  req.body() = body;
  // Sets Content-Length from the body, including 0 for the empty authentication requests.
  req.prepare_payload();
  return req;
}

// Writes the request, then reads one response on the current stream, with onDone shared by both
// steps. buf_ keeps any bytes read past the response for the next call.
Result<Transport::Response> Transport::roundTrip(Request& req, Clock::time_point deadline) {
  error_code ec;
  bool done = false;
  auto onDone = [&](const error_code& e, std::size_t) {
    ec = e;
    done = true;
  };
  if (secure_) {
    http::async_write(*secure_, req, onDone);
  } else {
    http::async_write(*plain_, req, onDone);
  }
  TESS_TRY(runUntil(done, deadline));
  http::response_parser<http::string_body> parser;
  // An answer above 32 MiB fails the read rather than growing without bound.
  parser.body_limit(kMaxAnswer);
  if (!ec) {
    done = false;
    if (secure_) {
      http::async_read(*secure_, buf_, parser, onDone);
    } else {
      http::async_read(*plain_, buf_, parser, onDone);
    }
    TESS_TRY(runUntil(done, deadline));
  }
  if (ec) {
    int code = ec.category() == boost::system::system_category() ? ec.value() : 0;
    if (staleConnectionError(ec)) code = ECONNRESET;
    return Error("与 WinRM 服务 " + ep_.hostPort() + " 的通信中断: " + ec.message(), code);
  }
  return parser.release();
}

Status Transport::authenticate(Clock::time_point deadline) {
  // Channel bindings come from the TLS certificate; over plain HTTP cbtHash_ is empty and none are
  // sent.
  NtlmClient ntlm(user_, password_, cbtHash_);
  Request first = newRequest("");
  first.set(http::field::authorization, "Negotiate " + base64Encode(ntlm.negotiate()));
  auto challenge = roundTrip(first, deadline);
  if (!challenge) return challenge.error();
  std::string token;
  // Only Negotiate headers count, and when several are present the last one wins.
  for (const auto& f : challenge->base()) {
    if (f.name() != http::field::www_authenticate) continue;
    std::string_view v = f.value();
    if (v.size() > 10 && v.substr(0, 10) == "Negotiate ") token = std::string(v.substr(10));
  }
  // The challenge must come as a 401 that carries a Negotiate token.
  if (challenge->result_int() != 401 || token.empty()) {
    return Error("WinRM 服务 " + ep_.hostPort() + " 没有给出 NTLM 质询 (HTTP " +
                 std::to_string(challenge->result_int()) + ")，请确认其启用了 Negotiate 认证");
  }
  std::string challengeMsg;
  if (!base64Decode(token, challengeMsg))
    return Error("WinRM 服务返回的 NTLM 质询不是有效的 base64");
  auto answer = ntlm.authenticate(challengeMsg);
  if (!answer) return answer.error();
  Request third = newRequest("");
  third.set(http::field::authorization, "Negotiate " + base64Encode(*answer));
  auto done = roundTrip(third, deadline);
  if (!done) return done.error();
  if (done->result_int() == 401) {
    return Error("WinRM 认证失败: " + ep_.hostPort() + " 拒绝了用户名或密码 (HTTP 401)");
  }
  // The NTLM session belongs to this one connection, so a server that closes it after login leaves
  // nothing to seal with.
  if (!done->keep_alive()) return Error("WinRM 服务 " + ep_.hostPort() + " 在认证后关闭了连接");
  // A certificate is remembered only for a server that accepted our login, as the SSH host
  // keys are; a stranger on a wrong port leaves no pin behind.
  if (!pendingPin_.empty()) {
    // A failure to store the pin fails authentication, and the session is not kept.
    TESS_TRY(CertPins(pinFile_).remember(ep_.hostPort(), pendingPin_));
    pendingPin_.clear();
  }
  session_ = ntlm.takeSession();
  return Status{};
}

bool Transport::idleConnectionClosed() {
  // Between two exchanges nothing may arrive on a kept-alive connection: a readable socket
  // means the server closed it (end of stream, reset, or a TLS close alert), and so does
  // data the last answer left over.
  if (buf_.size() > 0) return true;
  // A descriptor of -1 means the socket is already gone.
  auto fd = fd_.lock();
  if (*fd < 0) return true;
  SocketWait w;
  w.fd = *fd;
  w.readable = true;
  // The poll has a zero timeout, so this check never blocks.
  return pollSockets(&w, 1, 0) != 0;
}

Result<SoapAnswer> Transport::post(const std::string& soap, Clock::time_point deadline) {
  if (cancelled_) return Error("WinRM 请求已取消", ECANCELED);
  // A connection the server dropped while idle is replaced before the request is written: this
  // is the only time a new connection is safe, as nothing of the request has left yet.
  if (session_ && idleConnectionClosed()) close();
  // With no session (the first post, or after a close), connection and authentication both run
  // within this request's deadline.
  if (!session_) {
    Status st = connect(deadline);
    if (st) st = authenticate(deadline);
    if (!st) {
      close();
      return st.error();
    }
  }
  Request req = newRequest(sealedBody(*session_, soap));
  req.set(http::field::content_type, kEncryptedType);
  auto res = roundTrip(req, deadline);
  if (!res) {
    close();
    const Error& e = res.error();
    // Cancel and timeout errors keep their own kinds, so the caller can tell them apart.
    if (e.is(ErrorKind::Canceled) || e.is(ErrorKind::Timeout)) return e;
    // Once the request has left, the host may have acted on it: a command started, a piece
    // of a file appended, output handed over. Sending it again could do that twice or lose
    // output, so the exchange fails instead.
    return Error(e.message + "（请求可能已在目标机上执行，为免重复执行未重发）", ECONNRESET);
  }
  int status = res->result_int();
  if (status == 401) {
    close();
    return Error("WinRM 认证失败: " + ep_.hostPort() + " 拒绝了请求 (HTTP 401)");
  }
  auto ct = (*res)[http::field::content_type];
  // Anything other than multipart/encrypted is an unsealed answer; up to 300 bytes of it go into
  // the error text.
  if (ct.substr(0, 19) != "multipart/encrypted") {
    close();
    std::string text = res->body().substr(0, 300);
    return Error("WinRM 服务 " + ep_.hostPort() + " 返回了未加密的应答 (HTTP " +
                 std::to_string(status) + ")" + (text.empty() ? "" : ": " + text));
  }
  auto plain = openSealedBody(*session_, res->body());
  bool keep = res->keep_alive();
  // The receive stream has already consumed this body, so an unreadable body ends the connection,
  // as does a server that will not keep it alive.
  if (!plain || !keep) close();
  if (!plain) return plain.error();
  return SoapAnswer{status, std::move(*plain)};
}

}  // namespace tess::winrm
