// Stands in for a terminal program (Xshell, MobaXterm, Windows Terminal) in the check under
// wine (tests/windows/release_wine.py): it writes the arguments it was started with, as the
// system split its command line, one per line in UTF-8, to its own path + ".args", and ends.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv) return 1;
  std::wstring out = std::wstring(argv[0]) + L".args";
  // Written whole under a temporary name, so that a reader never sees half of it.
  std::wstring tmp = out + L".tmp";
  FILE* f = _wfopen(tmp.c_str(), L"wb");
  if (!f) return 1;
  for (int i = 1; i < argc; ++i) {
    std::string line = utf8(argv[i]) + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
  ::MoveFileExW(tmp.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING);
  ::LocalFree(argv);
  return 0;
}
