#include "platform/log_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "core/time.h"
#include "platform/utf8_paths.h"

namespace tess {
namespace {

// The file of the current sink; written only under the log's own lock.
struct LogFile {
  std::FILE* f = nullptr;
  ~LogFile() {
    if (f) std::fclose(f);
  }
};

void writeAll(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

Status sendLogToDataDir(const std::filesystem::path& dataDir) {
  std::error_code ec;
  auto logs = dataDir / "logs";
  std::filesystem::create_directory(logs, ec);
  auto old = dataDir / "app.log";
  if (std::filesystem::is_regular_file(old, ec)) std::filesystem::rename(old, logs / "app.log", ec);

  auto path = logs / "app.log";
  std::FILE* f = openFile(path, "ab");
  if (!f) return Error("open " + utf8FromPath(path) + ": " + std::strerror(errno), errno);
  auto file = std::make_shared<LogFile>();
  file->f = f;
  setLogSink([file](const std::string& line) {
    std::string out = logStamp(Time::now()) + " " + line + "\n";
    // Flushed at once: a line is on disk even if the process ends next.
    writeAll(file->f, out);
    writeAll(stdout, out);
  });
  return {};
}

void flushLog() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace tess
