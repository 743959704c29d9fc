// Reaches the notification-area icon of a running tessaline.exe from outside, for the check
// under wine (tests/windows/e2e_wine.py), the way the desktop and an installer reach it:
//   tray_poke.exe icon        prints "ICON 1" when the program's icon is in the notification
//                             area (the shell accepts a change to it), "ICON 0" otherwise
//   tray_poke.exe menu-exit   right-clicks the icon and picks the last item of its menu ("退出")
//                             with the keyboard; prints "MENU 1" once the menu was open
//   tray_poke.exe close       asks the tray's window to close (what "taskkill" without /F does)
//   tray_poke.exe box         waits for the program's message box, prints its title and text
//                             ("BOX title|text", UTF-8) and presses its OK button
// It waits up to 60 seconds for the program's window (90 for the box); exit status 3 when none
// appears.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// The tray window's class and its callback message (src/platform/windows/desktop_windows.cpp).
constexpr wchar_t kTrayClass[] = L"TessalineTray";
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kIconId = 1;

HWND waitForWindow(const wchar_t* cls, DWORD limitMs) {
  for (DWORD waited = 0;; waited += 100) {
    if (HWND w = ::FindWindowW(cls, nullptr)) return w;
    if (waited >= limitMs) return nullptr;
    ::Sleep(100);
  }
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::wstring windowText(HWND w) {
  std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(w)) + 1, L'\0');
  text.resize(static_cast<size_t>(::GetWindowTextW(w, text.data(), static_cast<int>(text.size()))));
  return text;
}

// The message text of a message box: its static control that holds text (the other one holds
// the icon).
BOOL CALLBACK collectText(HWND child, LPARAM out) {
  wchar_t cls[32] = {};
  ::GetClassNameW(child, cls, 32);
  if (_wcsicmp(cls, L"Static") == 0) {
    std::wstring text = windowText(child);
    if (!text.empty()) *reinterpret_cast<std::wstring*>(out) += text;
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tray_poke.exe icon|menu-exit|close\n");
    return 2;
  }
  if (std::wcscmp(argv[1], L"box") == 0) {
    // Dialogs are of the system class "#32770". The box's window exists before its title and
    // text are set (when the dialog initialises) and is shown only after that: a box read as
    // soon as it exists may still be blank, so it is read once shown with its text. The
    // program shows it after some twenty seconds of attempts to listen.
    HWND box = nullptr;
    std::wstring text;
    for (DWORD waited = 0;; waited += 100) {
      box = ::FindWindowW(L"#32770", nullptr);
      text.clear();
      if (box && ::IsWindowVisible(box))
        ::EnumChildWindows(box, collectText, reinterpret_cast<LPARAM>(&text));
      if (!text.empty() || waited >= 90000) break;
      ::Sleep(100);
    }
    if (text.empty()) {
      std::printf(box ? "BLANKBOX\n" : "NOBOX\n");
      return 3;
    }
    std::string line = "BOX " + utf8(windowText(box)) + "|" + utf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    return 0;
  }
  HWND tray = waitForWindow(kTrayClass, 60000);
  if (!tray) {
    std::printf("NOWINDOW\n");
    return 3;
  }
  if (std::wcscmp(argv[1], L"icon") == 0) {
    // The shell changes only an icon it holds: a modify of nothing fails.
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = tray;
    nid.uID = kIconId;
    nid.uFlags = 0;
    BOOL held = FALSE;
    // The program adds its icon a moment after it made the window.
    for (int i = 0; i < 100 && !held; ++i) {
      held = ::Shell_NotifyIconW(NIM_MODIFY, &nid);
      if (!held) ::Sleep(100);
    }
    std::printf("ICON %d\n", held ? 1 : 0);
    return 0;
  }
  if (std::wcscmp(argv[1], L"menu-exit") == 0) {
    ::PostMessageW(tray, kTrayMessage, kIconId, WM_RBUTTONUP);
    // The open popup menu is a window of the system class "#32768".
    HWND menu = waitForWindow(L"#32768", 20000);
    std::printf("MENU %d\n", menu ? 1 : 0);
    std::fflush(stdout);
    if (!menu) return 4;
    // From no selection, Up selects the last item; Enter picks it.
    ::PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
    ::PostMessageW(menu, WM_KEYUP, VK_UP, 0);
    ::PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    ::PostMessageW(menu, WM_KEYUP, VK_RETURN, 0);
    return 0;
  }
  if (std::wcscmp(argv[1], L"close") == 0) {
    ::PostMessageW(tray, WM_CLOSE, 0, 0);
    return 0;
  }
  std::fprintf(stderr, "tray_poke.exe: unknown action\n");
  return 2;
}
