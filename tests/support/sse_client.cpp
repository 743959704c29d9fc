/*
 * A minimal HTTP/1.1 client for event streams on loopback. open sends one GET, reads up to the
 * blank line, parses the status and headers and picks the body framing: chunked, Content-Length,
 * or until close, with optional gzip. Bytes move from raw_ (filled by fill) through decode, which
 * strips framing, and addBody, which inflates, into body_, where next cuts events at blank lines
 * and taken_ marks what is consumed. next, rest and body read more from the socket only when
 * decoded data runs out.
 */
#include "support/sse_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace tess::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

struct SseClient::Inflater {
  z_stream z{};
  bool ended = false;  // the gzip stream's end and check came and were right
  Inflater() {
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&z); }
};

Result<std::unique_ptr<SseClient>> SseClient::open(int port, const std::string& target,
                                                   std::chrono::milliseconds timeout,
                                                   int receiveBuffer,
                                                   const std::string& acceptEncoding) {
  std::unique_ptr<SseClient> c(new SseClient);
  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, so that the window the server sees stays this small.
  if (c->fd_ >= 0 && receiveBuffer > 0)
    ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (c->fd_ < 0 || ::connect(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return Error(std::string("connect: ") + std::strerror(errno));
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAccept: text/event-stream\r\n" +
                    (acceptEncoding.empty() ? "" : "Accept-Encoding: " + acceptEncoding + "\r\n") +
                    "\r\n";
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a partial send counts as
  // failure.
  if (::send(c->fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return Error("send failed");

  auto deadline = Clock::now() + timeout;
  size_t end;
  // One deadline covers every read of the header.
  while ((end = c->raw_.find("\r\n\r\n")) == std::string::npos) {
    auto more = c->fill(deadline);
    if (!more.ok()) return more.error();
    if (!*more) return Error("connection closed before the header");
  }
  std::string head = c->raw_.substr(0, end);
  // Bytes after the blank line stay in raw_ as the start of the body.
  c->raw_.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // The number after the first space: "HTTP/1.1 200 OK" gives 200.
  c->status_ = std::atoi(statusLine.substr(statusLine.find(' ') + 1).c_str());
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Names are lowercased so header() ignores case; a repeated header keeps its last value.
      c->headers_[lower(line.substr(0, colon))] = value;
    }
    pos = e + 2;
  }
  // Chunked framing takes precedence over Content-Length.
  c->chunked_ = lower(c->header("Transfer-Encoding")).find("chunked") != std::string::npos;
  if (lower(c->header("Content-Encoding")) == "gzip") c->inflater_ = std::make_unique<Inflater>();
  if (!c->chunked_ && !c->header("Content-Length").empty())
    c->length_ = std::stoull(c->header("Content-Length"));
  return c;
}

SseClient::~SseClient() { close(); }

void SseClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string SseClient::header(const std::string& name) const {
  auto it = headers_.find(lower(name));
  return it == headers_.end() ? "" : it->second;
}

Result<bool> SseClient::fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd_, POLLIN, 0};
  // An expired deadline clamps to 0, so poll only checks readiness.
  int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
  if (n == 0) return Error("timed out waiting for the server");
  char buf[65536];
  ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
  if (got < 0) return Error(std::string("recv: ") + std::strerror(errno));
  // recv returning 0 means the peer closed.
  if (got == 0) {
    eof_ = true;
    return false;
  }
  raw_.append(buf, static_cast<size_t>(got));
  return true;
}

void SseClient::addBody(const char* data, size_t n) {
  if (!inflater_) {
    body_.append(data, n);
    return;
  }
  z_stream& z = inflater_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(n);
  char out[65536];
  // Runs until the input is consumed, up to 64 KiB of output a round; Z_BUF_ERROR only means no
  // progress was possible and is not an error.
  while (z.avail_in > 0 && inflateError_.empty()) {
    // Any byte after the gzip end is recorded as an error.
    if (inflater_->ended) {
      inflateError_ = "bytes after the end of the gzip stream";
      break;
    }
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    int rc = inflate(&z, Z_NO_FLUSH);
    body_.append(out, sizeof out - z.avail_out);
    if (rc == Z_STREAM_END)
      inflater_->ended = true;
    else if (rc != Z_OK && rc != Z_BUF_ERROR)
      inflateError_ = std::string("inflate: ") + (z.msg ? z.msg : std::to_string(rc));
  }
}

bool SseClient::decode() {
  if (done_) return true;
  if (!chunked_) {
    if (length_) {
      // length_ counts bytes still due: Content-Length 10 with 6 arrived takes 6, leaves 4 and is
      // not done.
      size_t take = std::min(*length_, raw_.size());
      addBody(raw_.data(), take);
      raw_.erase(0, take);
      *length_ -= take;
      done_ = *length_ == 0;
    } else {
      // Without a length the body runs until close, so it is done only after EOF.
      addBody(raw_.data(), raw_.size());
      raw_.clear();
      done_ = eof_;
    }
    return done_;
  }
  // One erase per read, not per chunk: a live stream sends many small chunks.
  size_t pos = 0;
  for (;;) {
    size_t e = raw_.find("\r\n", pos);
    if (e == std::string::npos) break;
    // The size line is hex: "1a\r\n" announces 26 bytes.
    size_t size = std::stoull(raw_.substr(pos, e - pos), nullptr, 16);
    // The zero-size last chunk ends the body; trailers are not read.
    if (size == 0) {
      done_ = true;
      break;
    }
    // Waits for the data and its CRLF; pos stays on the size line, which is parsed again after the
    // next read.
    if (raw_.size() < e + 2 + size + 2) break;
    addBody(raw_.data() + e + 2, size);
    pos = e + 2 + size + 2;
  }
  raw_.erase(0, pos);
  return done_;
}

Result<std::optional<SseEvent>> SseClient::next(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    decode();
    // Each event ends at a blank line, searched from taken_ onward.
    size_t end = body_.find("\n\n", taken_);
    if (end != std::string::npos) {
      std::string block = body_.substr(taken_, end - taken_);
      taken_ = end + 2;
      // Drop what was taken now and then, not per event: streams can be long.
      if (taken_ > (1u << 20) || taken_ == body_.size()) {
        body_.erase(0, taken_);
        taken_ = 0;
      }
      SseEvent ev;
      size_t pos = 0;
      bool firstData = true;
      // <= lets a last line without newline be read. Only "event: " and "data: " lines count; data
      // lines join with \n, so "data: a\ndata: b" gives "a\nb".
      while (pos <= block.size()) {
        size_t e = block.find('\n', pos);
        if (e == std::string::npos) e = block.size();
        std::string line = block.substr(pos, e - pos);
        if (line.rfind("event: ", 0) == 0) ev.event = line.substr(7);
        if (line.rfind("data: ", 0) == 0) {
          if (!firstData) ev.data += "\n";
          ev.data += line.substr(6);
          firstData = false;
        }
        pos = e + 1;
      }
      return std::optional<SseEvent>(ev);
    }
    // A gzip error surfaces only after every complete event before it was returned.
    if (!inflateError_.empty()) return Error(inflateError_);
    if (done_) {
      if (inflater_ && !inflater_->ended) return Error("gzip stream without its end");
      if (body_.size() > taken_)
        return Error("stream ended inside an event: " + body_.substr(taken_));
      // An empty optional marks a clean end of the stream.
      return std::optional<SseEvent>();
    }
    auto more = fill(deadline);
    if (!more.ok()) return more.error();
    // For a close-delimited body a close is the normal end; continuing lets the done_ branch check
    // for a partial event.
    if (!*more && !chunked_ && !length_) {
      done_ = true;
      continue;
    }
    // With chunked or length framing, a close before decode completes is an error.
    if (!*more && !decode()) return Error("connection closed inside the answer");
  }
}

Result<std::vector<SseEvent>> SseClient::rest(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::vector<SseEvent> out;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // At least 1 ms, so next still tries once after the deadline.
    auto ev = next(std::max(left, std::chrono::milliseconds(1)));
    if (!ev.ok()) return ev.error();
    if (!*ev) return out;
    out.push_back(**ev);
  }
}

Result<std::string> SseClient::body(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Reads until the framing completes or the peer closes; the last decode takes the final bytes.
  while (!decode()) {
    auto more = fill(deadline);
    if (!more.ok()) return more.error();
    if (!*more) {
      decode();
      break;
    }
  }
  // Starts at taken_, so events already returned by next are not repeated.
  return body_.substr(taken_);
}

}  // namespace tess::test
