#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tess {

/// What went wrong, as far as the code that handles an error has to tell; the message says
/// the rest. The code that creates an error sets its kind, and every later decision (an HTTP
/// status, a retry, a hint) asks the kind, never the message or the system's number.
enum class ErrorKind {
  Other,        // none of those below
  NotFound,     // the named thing (a record, a file) does not exist
  Exists,       // the name is taken by another (a file another script owns)
  BadInput,     // the caller's data cannot be used as it is
  TooLarge,     // the input is over a size limit
  Denied,       // the system or a peer did not allow it
  Timeout,      // a time limit passed first
  Canceled,     // another thread called the work off
  Refused,      // the peer refused the connection
  Unreachable,  // the host could not be reached or its name not resolved
  Reset,        // the connection broke or closed early
  Tls,          // the TLS handshake or the certificate check failed
};

/// The kind of a system error number (errno; the socket layer reports Windows' socket errors
/// as errno values too). Numbers that no kind names are Other.
ErrorKind errnoKind(int errnum);

/// An error as a value: the message shown to the caller, its kind and, when it came from the
/// system, the number that the system reported (0 otherwise), kept for messages and logs.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
  int code = 0;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  /// An error of the system's number `errnum` (an errno value), whose kind it gives.
  Error(std::string msg, int errnum)
      : message(std::move(msg)), kind(errnoKind(errnum)), code(errnum) {}
  /// An error of a kind that the creating code decided, with the system's number where one
  /// was reported (a Windows code, for instance, which `errnoKind` cannot read).
  Error(std::string msg, ErrorKind k, int sysCode = 0)
      : message(std::move(msg)), kind(k), code(sysCode) {}

  bool is(ErrorKind k) const { return kind == k; }

  /// The error with `prefix` put before its message ("load hosts: " + cause).
  Error wrap(const std::string& prefix) const { return Error(prefix + message, kind, code); }
};

/// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error err) : v_(std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

/// Success or an error, for operations that produce nothing.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error err) : err_(std::move(err)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

}  // namespace tess

/// Returns the error of a Status or Result expression from the enclosing function.
#define TESS_TRY(expr)                                  \
  do {                                                  \
    auto&& tess_try_r_ = (expr);                        \
    if (!tess_try_r_.ok()) return tess_try_r_.error();  \
  } while (0)
