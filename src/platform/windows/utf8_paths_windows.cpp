/*
 * Converts between the program's UTF-8 text and Windows UTF-16 paths, rebuilds the command-line
 * arguments as UTF-8 from the wide command line, and opens files through the wide C runtime so
 * non-ASCII names reach the system intact.
 */
#include <windows.h>
#include <shellapi.h>

#include <cwchar>

#include "platform/utf8_paths.h"
#include "platform/windows/win_text.h"

namespace tess {

std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(win::widen(utf8));
}

std::string utf8FromPath(const std::filesystem::path& path) { return win::narrow(path.native()); }

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  // When the wide command line cannot be split, the narrow argv is returned unchanged.
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::FILE* openFile(const std::filesystem::path& path, const char* mode) {
  // "N": the handle is not inherited by child processes.
  std::wstring wmode = win::widen(mode) + L"N";
  return ::_wfopen(path.c_str(), wmode.c_str());
}

}  // namespace tess
