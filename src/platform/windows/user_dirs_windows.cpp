#include <windows.h>

#include "platform/user_dirs.h"
#include "platform/windows/win_text.h"

namespace tess {

Result<std::filesystem::path> userDataDir() {
  std::wstring local = win::getEnv(L"LOCALAPPDATA");
  if (local.empty()) return Error("找不到用户数据目录（LOCALAPPDATA 未设置）");
  return std::filesystem::path(local) / L"Tessaline";
}

bool programFolderWritable(const std::filesystem::path& exeDir) {
  std::error_code ec;
  std::filesystem::path dir = exeDir / L"data";
  if (!std::filesystem::is_directory(dir, ec)) dir = exeDir;
  // A folder that is not there cannot be judged; creating it reports the real error.
  if (!std::filesystem::is_directory(dir, ec)) return true;
  // Rights on Windows come from ACLs, so the only sure answer is to try: a file that is gone
  // again as soon as its handle closes.
  std::filesystem::path probe = dir / (L".write-probe-" + std::to_wstring(::GetCurrentProcessId()));
  HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

}  // namespace tess
