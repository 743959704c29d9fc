#include "core/log.h"

#include <cstdio>
#include <mutex>

#include "core/time.h"

namespace tess {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

}  // namespace

void setLogSink(LogSink sink) {
  std::lock_guard lock(sinkMutex());
  currentSink() = std::move(sink);
}

void logLine(const std::string& line) {
  // The lock also keeps lines of concurrent callers whole in the output.
  std::lock_guard lock(sinkMutex());
  if (currentSink()) {
    currentSink()(line);
    return;
  }
  std::string out = logStamp(Time::now()) + " " + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace tess
