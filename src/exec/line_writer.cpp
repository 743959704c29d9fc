#include "exec/line_writer.h"

#include "exec/live_run.h"

namespace tess {

std::string_view trimTrailingCR(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void LineCutter::endLine(std::string_view line, const Sink& sink) {
  line = trimTrailingCR(line);
  while (line.size() > max_) {
    sink(line.substr(0, max_));
    line.remove_prefix(max_);
  }
  sink(line);
}

void LineCutter::feed(std::string_view bytes, const Sink& sink) {
  if (!buf_.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      buf_.append(bytes);
      bytes = {};
    } else {
      buf_.append(bytes.substr(0, nl));
      endLine(buf_, sink);
      buf_.clear();
      bytes.remove_prefix(nl + 1);
    }
  }
  // Lines inside `bytes` go out without being copied into the buffer.
  for (size_t nl; (nl = bytes.find('\n')) != std::string_view::npos;) {
    endLine(bytes.substr(0, nl), sink);
    bytes.remove_prefix(nl + 1);
  }
  buf_.append(bytes);
  // Carriage returns at the end may still turn out to end the line: they don't count yet.
  size_t held = trimTrailingCR(buf_).size();
  if (buf_.size() > 2 * max_) held = buf_.size();  // a stream of carriage returns alone
  if (held > max_) {
    size_t at = 0;
    while (held - at > max_) {
      sink(std::string_view(buf_).substr(at, max_));
      at += max_;
    }
    buf_.erase(0, at);
  }
}

void LineCutter::flush(const Sink& sink) {
  if (buf_.empty()) return;
  endLine(buf_, sink);
  buf_.clear();
}

size_t LineWriter::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  LiveRun::Batch batch(l_);
  cut_.feed(bytes, [&batch](std::string_view line) { batch.emit(line); });
  return bytes.size();
}

void LineWriter::flush() {
  std::lock_guard lock(mu_);
  cut_.flush([this](std::string_view line) { l_.emit(line); });
}

}  // namespace tess
