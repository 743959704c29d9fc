#pragma once

// Text and error helpers shared by the Win32 files of the platform layer. UTF-8 inside the
// program, UTF-16 at the system's interface.

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace tess::win {

/// `s` (UTF-8) as UTF-16; embedded NULs are kept.
inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

/// `s` (UTF-16) as UTF-8; unpaired surrogates become U+FFFD.
inline std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

/// The value of the environment variable `name`; empty when it is not set.
inline std::wstring getEnv(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

/// The system's text for error `code` without its line end ("拒绝访问。").
inline std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : L"";
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return narrow(text);
}

/// The kind of a Windows error code (GetLastError's numbers are not errno values).
inline ErrorKind errorKind(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ErrorKind::NotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return ErrorKind::Exists;
    case ERROR_ACCESS_DENIED: return ErrorKind::Denied;
    default: return ErrorKind::Other;
  }
}

/// An error carrying the Windows code `code` and its kind.
inline Error codeError(std::string message, DWORD code) {
  return Error(std::move(message), errorKind(code), static_cast<int>(code));
}

/// The error of the last failed call: "`what`: <system text>", with the code kept.
inline Error lastError(const std::string& what) {
  DWORD code = ::GetLastError();
  return codeError(what + ": " + systemMessage(code), code);
}

/// The system folder below %SystemRoot% ("C:\Windows\System32"), found without the
/// environment so that a changed SystemRoot cannot redirect it.
inline std::wstring systemFolder() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return getEnv(L"SystemRoot") + L"\\System32";
  return std::wstring(buf, n);
}

}  // namespace tess::win
