#pragma once

#include <map>
#include <string>

#include "core/result.h"

namespace tess::test {

/// An answer as a test reads it.
struct HttpReply {
  int status = 0;
  /// Header names in lower case; the last value of a repeated header.
  std::map<std::string, std::string> headers;
  std::string body;

  /// The value of header `name` (any case), or "".
  std::string header(const std::string& name) const;
};

/// A plain HTTP/1.1 client on one kept-alive connection to 127.0.0.1:`port`.
class HttpCall {
 public:
  explicit HttpCall(int port);
  ~HttpCall();
  HttpCall(const HttpCall&) = delete;
  HttpCall& operator=(const HttpCall&) = delete;

  /// Sends one request and reads its whole answer (a HEAD answer without body). `headers`
  /// are added to "Host: 127.0.0.1:<port>" (an empty value removes a header); a body gets
  /// its Content-Length.
  Result<HttpReply> request(const std::string& method, const std::string& target,
                            const std::map<std::string, std::string>& headers = {},
                            const std::string& body = "");
  /// Writes raw bytes on the connection.
  Status sendRaw(const std::string& bytes);
  /// Reads the next answer from the connection (`head`: the answer has no body).
  Result<HttpReply> readReply(bool head = false);
  /// Reads whatever arrives next, at most `max` bytes; "" at the end of the stream.
  Result<std::string> readSome(size_t max = 65536);
  /// True when the server closed the connection (reads end of stream within `ms`).
  bool closedByServer(int ms = 2000);
  /// Ends our sending side; the answer can still be read.
  void shutdownSend();
  /// Shuts the connection down.
  void close();

 private:
  struct Impl;
  Impl* impl_;
  int port_;
};

/// GET/POST/... on a fresh connection to 127.0.0.1:`port`.
Result<HttpReply> httpRequest(int port, const std::string& method, const std::string& target,
                              const std::map<std::string, std::string>& headers = {},
                              const std::string& body = "");

}  // namespace tess::test
