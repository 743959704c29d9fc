#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tess {

/// An error as a value: the message shown to the caller and, when it came from the
/// system, the errno that caused it (0 otherwise).
struct Error {
  std::string message;
  int code = 0;

  Error() = default;
  explicit Error(std::string msg, int errnum = 0) : message(std::move(msg)), code(errnum) {}

  /// The error with `prefix` put before its message ("load hosts: " + cause).
  Error wrap(const std::string& prefix) const { return Error(prefix + message, code); }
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

  static Status Ok() { return {}; }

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
