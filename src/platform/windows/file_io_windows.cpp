#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/file_io.h"
#include "platform/windows/win_text.h"

namespace tess {
namespace {

Error winError(const char* op, const std::filesystem::path& path) {
  DWORD code = ::GetLastError();
  return win::codeError(std::string(op) + " " + path.string() + ": error " + std::to_string(code),
                        code);
}

}  // namespace

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  // Every sharing mode, delete included: a reader must not make a writer's rename over this
  // file fail, as it would if the file were open without FILE_SHARE_DELETE.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      Error err = winError("read", path);
      ::CloseHandle(h);
      return err;
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  ::CloseHandle(h);
  return out;
}

Result<std::string> readRegularFile(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  if (ec) return win::codeError("open " + path.string() + ": " + ec.message(),
                                static_cast<DWORD>(ec.value()));
  if (!std::filesystem::is_regular_file(st))
    return win::codeError("open " + path.string() + ": not a regular file",
                          ERROR_INVALID_PARAMETER);
  return readWholeFile(path);
}

Status writeFileDurable(const std::filesystem::path& path, std::string_view bytes,
                        const std::filesystem::path& tmp, unsigned, Sync) {
  // CREATE_NEW fails on any existing name, a symbolic link included, so a link planted at the
  // temporary name is never written through.
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", tmp);
  DWORD written = 0;
  bool ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size() && ::FlushFileBuffers(h);
  if (!ok) {
    Error err = winError("write", tmp);
    ::CloseHandle(h);
    ::DeleteFileW(tmp.c_str());
    return err;
  }
  ::CloseHandle(h);
  // WRITE_THROUGH returns only once the rename is on the disk. While another writer's rename
  // onto the same name is under way, Windows refuses with "access denied" for a moment; the
  // rename is tried again for up to about a second before that counts as a failure.
  bool moved = false;
  DWORD code = 0;
  for (int attempt = 0; attempt < 100 && !moved; ++attempt) {
    if (attempt > 0) ::Sleep(10);
    moved = ::MoveFileExW(tmp.c_str(), path.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    code = moved ? 0 : ::GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) break;
  }
  if (!moved) {
    ::SetLastError(code);
    Error err = winError("rename", tmp);
    ::DeleteFileW(tmp.c_str());
    return err;
  }
  return {};
}

Result<std::FILE*> createNewFile(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path);
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return win::codeError("open " + path.string() + ": no descriptor", ERROR_TOO_MANY_OPEN_FILES);
  }
  std::FILE* f = ::_fdopen(fd, "w+b");
  if (f == nullptr) {
    ::_close(fd);
    return win::codeError("open " + path.string() + ": no stream", ERROR_TOO_MANY_OPEN_FILES);
  }
  return f;
}

Result<std::FILE*> openForAppend(const std::filesystem::path& path) {
  // A reparse point (a symbolic link) is opened as itself and refused, never followed.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(h);
    return win::codeError("open " + path.string() + ": not a regular file", ERROR_INVALID_PARAMETER);
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return win::codeError("open " + path.string() + ": no descriptor", ERROR_TOO_MANY_OPEN_FILES);
  }
  std::FILE* f = ::_fdopen(fd, "ab");
  if (f == nullptr) {
    ::_close(fd);
    return win::codeError("open " + path.string() + ": no stream", ERROR_TOO_MANY_OPEN_FILES);
  }
  return f;
}

// Windows writes every file through at once (Sync is not looked at there): nothing is left.
Status syncTree(const std::filesystem::path&) { return {}; }

// NTFS commits a rename with its metadata journal; there is no folder handle to flush.
void syncFolder(const std::filesystem::path&) {}

std::filesystem::path uniqueTempPath(const std::filesystem::path& path) {
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path out = path;
  out += ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
  return out;
}

}  // namespace tess
