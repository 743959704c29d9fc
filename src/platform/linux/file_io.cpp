#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/linux/sys_error.h"

namespace tess {
namespace {

// Closes the descriptor on every path out of a function.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

Status writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readAll(int fd, const std::filesystem::path& path) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  FdGuard guard{fd};
  return readAll(fd, path);
}

Result<std::string> readRegularFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  FdGuard guard{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return sysError("open", path, EINVAL);
  return readAll(fd, path);
}

Status writeFileDurable(const std::filesystem::path& path, std::string_view bytes,
                        const std::filesystem::path& tmp, unsigned mode, Sync sync) {
  // O_EXCL with O_CREAT never follows a symbolic link: a link planted at the temporary name
  // fails the write instead of sending the bytes to its target.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", tmp, errno);
  auto fail = [&](Error err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // The umask may narrow the mode of the new file.
  if (::fchmod(fd, mode) != 0) return fail(sysError("chmod", tmp, errno));
  if (Status st = writeAll(fd, bytes, tmp); !st) return fail(st.error());
  // The data must be on the disk before the rename makes it the file's content.
  if (sync == Sync::Now && ::fsync(fd) != 0) return fail(sysError("sync", tmp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(sysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysError("rename", tmp, errno));
  if (sync == Sync::Deferred) return {};
  // Flushing the folder makes the rename itself survive a power loss. Some file systems refuse
  // to sync a folder; the file is already whole either way, so that is not an error.
  std::filesystem::path parent = path.parent_path();
  syncFolder(parent.empty() ? std::filesystem::path(".") : parent);
  return {};
}

Result<std::FILE*> createNewFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return sysError("open", path, errno);
  std::FILE* f = ::fdopen(fd, "w+b");
  if (f == nullptr) {
    int err = errno;
    ::close(fd);
    return sysError("open", path, err);
  }
  return f;
}

Result<std::FILE*> openForAppend(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return sysError("open", path, EINVAL);
  }
  std::FILE* f = ::fdopen(fd, "ab");
  if (f == nullptr) {
    int err = errno;
    ::close(fd);
    return sysError("open", path, err);
  }
  return f;
}

void syncFolder(const std::filesystem::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

Status syncTree(const std::filesystem::path& dir) {
  // syncfs flushes the whole file system that holds the folder: one call for every file and
  // folder entry below it, where fsync would take one per file and one per folder.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return sysError("open", dir, errno);
  int rc = ::syncfs(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return sysError("sync", dir, err);
  return {};
}

std::filesystem::path uniqueTempPath(const std::filesystem::path& path) {
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path out = path;
  out += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  return out;
}

}  // namespace tess
