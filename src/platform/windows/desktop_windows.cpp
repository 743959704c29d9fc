// Desktop operations of the Windows build: message box, default browser, notification-area
// icon with its menu, and the console's close events. Compiled by the Windows build only.
#include <shellapi.h>
#include <windows.h>

#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/version.h"
#include "platform/desktop.h"

namespace tess {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kMenuOpen = 1;
constexpr UINT kMenuExit = 2;

// The one tray loop of the process; `runTray` fills it, `quitTray` reads it from any thread.
struct TrayState {
  std::mutex mu;
  DWORD threadId = 0;
  bool quitAsked = false;
  std::string url;
  std::function<void()> shutdown;
  NOTIFYICONDATAW icon{};
};

TrayState& tray() {
  static TrayState t;
  return t;
}

void showMenu(HWND hwnd) {
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, kMenuOpen, L"打开青梭界面");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, kMenuExit, L"退出");
  POINT pt;
  GetCursorPos(&pt);
  // The menu closes when the user clicks elsewhere only if our window is in front.
  SetForegroundWindow(hwnd);
  UINT cmd = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0,
                            hwnd, nullptr);
  DestroyMenu(menu);
  if (cmd == kMenuOpen) {
    openBrowser(tray().url);
  } else if (cmd == kMenuExit) {
    logLine("托盘菜单退出");
    if (tray().shutdown) tray().shutdown();
    quitTray();
  }
}

LRESULT CALLBACK trayProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kTrayMessage) {
    switch (LOWORD(lp)) {
      case WM_LBUTTONDBLCLK:
        openBrowser(tray().url);
        return 0;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        showMenu(hwnd);
        return 0;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

const char* localOS() { return "windows"; }

Result<std::filesystem::path> exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error("GetModuleFileNameW failed", static_cast<int>(GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

void fatalBox(const std::string& message) {
  MessageBoxW(nullptr, widen(message).c_str(), widen(kDisplayName).c_str(), MB_ICONERROR | MB_OK);
}

void openBrowser(const std::string& url) {
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler " + widen(url);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                     nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

bool hasTray() { return true; }

void runTray(const std::string& url, std::function<void()> shutdown) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = trayProc;
  wc.hInstance = inst;
  wc.lpszClassName = L"TessalineTray";
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Tessaline", 0, 0, 0, 0, 0, HWND_MESSAGE,
                              nullptr, inst, nullptr);
  {
    std::lock_guard lock(tray().mu);
    tray().threadId = GetCurrentThreadId();
    tray().url = url;
    tray().shutdown = std::move(shutdown);
    if (tray().quitAsked) {
      DestroyWindow(hwnd);
      return;
    }
  }
  NOTIFYICONDATAW& nid = tray().icon;
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = 1;
  nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  nid.uCallbackMessage = kTrayMessage;
  // The icon group "APP" of the executable's resources holds the seven tray images.
  nid.hIcon = static_cast<HICON>(LoadImageW(inst, L"APP", IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                            GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  std::wstring tip = widen(std::string(kDisplayName) + " " + url);
  wcsncpy_s(nid.szTip, tip.c_str(), _TRUNCATE);
  Shell_NotifyIconW(NIM_ADD, &nid);
  logLine("托盘图标就绪: " + url);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  Shell_NotifyIconW(NIM_DELETE, &nid);
  if (nid.hIcon) DestroyIcon(nid.hIcon);
  DestroyWindow(hwnd);
}

void quitTray() {
  std::lock_guard lock(tray().mu);
  tray().quitAsked = true;
  if (tray().threadId) PostThreadMessageW(tray().threadId, WM_QUIT, 0, 0);
}

namespace {
std::function<void(const char*)>& signalHandler() {
  static std::function<void(const char*)> h;
  return h;
}

BOOL WINAPI consoleEvent(DWORD type) {
  const char* name = type == CTRL_C_EVENT       ? "CTRL_C"
                     : type == CTRL_BREAK_EVENT ? "CTRL_BREAK"
                                                : "CTRL_CLOSE";
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  std::thread([name] { signalHandler()(name); }).detach();
  return TRUE;
}
}  // namespace

void watchExitSignals(std::function<void(const char* name)> onSignal) {
  signalHandler() = std::move(onSignal);
  SetConsoleCtrlHandler(consoleEvent, TRUE);
}

}  // namespace tess
