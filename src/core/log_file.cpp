#include "core/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "core/time.h"

namespace tess {
namespace {

// The file of the current sink; written only under the log's own lock.
struct LogFile {
  int fd = -1;
  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
};

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

Status sendLogToDataDir(const std::filesystem::path& dataDir) {
  std::error_code ec;
  auto logs = dataDir / "logs";
  ::mkdir(logs.c_str(), 0755);
  auto old = dataDir / "app.log";
  if (std::filesystem::is_regular_file(old, ec)) std::filesystem::rename(old, logs / "app.log", ec);

  auto path = logs / "app.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error("open " + path.string() + ": " + std::strerror(errno), errno);
  auto file = std::make_shared<LogFile>();
  file->fd = fd;
  setLogSink([file](const std::string& line) {
    std::string out = logStamp(Time::Now()) + " " + line + "\n";
    // Written straight to the descriptors: a line is on disk even if the process ends next.
    writeAll(file->fd, out);
    writeAll(STDOUT_FILENO, out);
  });
  return {};
}

void flushLog() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace tess
