#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tess {

class LiveRun;

/// The longest line carried whole (1 MiB). A longer line is cut into pieces of this size, so
/// that output is drained at once and memory stays bounded whatever the child prints.
inline constexpr size_t kMaxLine = 1 << 20;

/// Cuts a byte stream into lines at line feeds. A finished line loses its trailing carriage
/// returns; the pieces of an over-long line are passed on as they are. Not thread-safe.
class LineCutter {
 public:
  using Sink = std::function<void(std::string_view)>;

  explicit LineCutter(size_t maxLine = kMaxLine) : max_(maxLine) {}

  /// Takes more bytes, passing every line (or over-long piece) they complete to `sink`.
  void feed(std::string_view bytes, const Sink& sink);
  /// Passes on what is left (a last line without a line feed) when anything is.
  void flush(const Sink& sink);

 private:
  void endLine(std::string_view line, const Sink& sink);

  const size_t max_;
  std::string buf_;  // the current line's bytes since the last piece passed on
};

/// A byte sink that emits the lines written to it into one run. Writes are serialised, so
/// two output streams may share one writer without mixing bytes inside a line.
class LineWriter {
 public:
  explicit LineWriter(LiveRun& l) : l_(l) {}

  /// Takes `bytes`, emitting every line they complete; always takes all of them.
  size_t write(std::string_view bytes);
  /// Emits the last line when bytes without a line feed are left.
  void flush();

 private:
  LiveRun& l_;
  std::mutex mu_;
  LineCutter cut_;
};

/// `line` without its trailing carriage returns.
std::string_view trimTrailingCR(std::string_view line);

}  // namespace tess
