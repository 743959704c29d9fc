// Desktop operations of the Windows build: executable path, message box, default browser,
// notification-area icon with its menu, and console close events.
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <shellapi.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "core/detached_thread.h"
#include "core/log.h"
#include "core/thread_guard.h"
#include "core/version.h"
#include "platform/desktop.h"
#include "platform/log_file.h"
#include "platform/win_command_line.h"
#include "platform/windows/win_text.h"

namespace tess {
namespace {

constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kQuitMessage = WM_APP + 2;
constexpr UINT kMenuOpen = 1;
constexpr UINT kMenuExit = 2;

// The one tray of the process; `runTray` fills it, `quitTray` reads it from any thread.
struct TrayState {
  std::mutex mu;
  // Tells a `runTray` that could not make its window that `quitTray` was called.
  std::condition_variable quitCv;
  HWND window = nullptr;
  bool quitAsked = false;
  std::string url;
  std::function<void()> shutdown;
  NOTIFYICONDATAW icon{};
  UINT taskbarCreated = 0;
  HWND menuTip = nullptr;
  std::wstring openTip;
  std::wstring exitTip;
};

TrayState& tray() {
  static TrayState t;
  return t;
}

// A tracking tooltip beside the menu: popup menus have no tooltips of their own.
void showMenuTip(UINT item) {
  TrayState& t = tray();
  if (!t.menuTip) return;
  TTTOOLINFOW ti{};
  ti.cbSize = sizeof ti;
  ti.hwnd = t.window;
  ti.uId = 1;
  const std::wstring* text = item == kMenuOpen   ? &t.openTip
                             : item == kMenuExit ? &t.exitTip
                                                 : nullptr;
  if (!text) {
    ::SendMessageW(t.menuTip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&ti));
    return;
  }
  ti.lpszText = const_cast<wchar_t*>(text->c_str());
  ::SendMessageW(t.menuTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
  POINT pt;
  ::GetCursorPos(&pt);
  ::SendMessageW(t.menuTip, TTM_TRACKPOSITION, 0, MAKELPARAM(pt.x + 16, pt.y + 16));
  ::SendMessageW(t.menuTip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
}

void makeMenuTip(HWND hwnd, HINSTANCE inst) {
  TrayState& t = tray();
  t.menuTip = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd,
                                nullptr, inst, nullptr);
  if (!t.menuTip) return;
  TTTOOLINFOW ti{};
  ti.cbSize = sizeof ti;
  ti.uFlags = TTF_TRACK | TTF_ABSOLUTE;
  ti.hwnd = hwnd;
  ti.uId = 1;
  ti.lpszText = const_cast<wchar_t*>(L"");
  ::SendMessageW(t.menuTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
}

// Stops the server and the runs, then ends the tray loop, after which the process ends.
void exitFromTray(const char* why) {
  logLine(why);
  if (tray().shutdown) tray().shutdown();
  quitTray();
}

void showMenu(HWND hwnd) {
  HMENU menu = ::CreatePopupMenu();
  ::AppendMenuW(menu, MF_STRING, kMenuOpen, L"打开青梭界面");
  ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, MF_STRING, kMenuExit, L"退出");
  POINT pt;
  ::GetCursorPos(&pt);
  // The menu closes on a click elsewhere only when our window is in front.
  ::SetForegroundWindow(hwnd);
  UINT cmd = static_cast<UINT>(::TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd, nullptr));
  ::DestroyMenu(menu);
  showMenuTip(0);
  if (cmd == kMenuOpen) {
    openBrowser(tray().url);
  } else if (cmd == kMenuExit) {
    exitFromTray("托盘菜单退出");
  }
}

LRESULT CALLBACK trayProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  TrayState& t = tray();
  if (msg == kTrayMessage) {
    switch (LOWORD(lp)) {
      case WM_LBUTTONDBLCLK:
        openBrowser(t.url);
        return 0;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        showMenu(hwnd);
        return 0;
    }
    return 0;
  }
  if (msg == WM_MENUSELECT) {
    bool closed = HIWORD(wp) == 0xFFFF && lp == 0;
    showMenuTip(closed || (HIWORD(wp) & MF_POPUP) ? 0 : LOWORD(wp));
    return 0;
  }
  // Another program asks the tray's window to close ("taskkill" without /F, a task manager):
  // the program ends as its "退出" item ends it, instead of going on without a window.
  if (msg == WM_CLOSE) {
    exitFromTray("收到关闭请求，退出");
    return 0;
  }
  if (msg == kQuitMessage) {
    ::PostQuitMessage(0);
    return 0;
  }
  // The session ends (sign-out, shutdown): Windows ends the process soon after this message
  // returns, so the runs are stopped and recorded here, the way the "退出" item does it.
  if (msg == WM_ENDSESSION) {
    if (wp) {
      logLine("会话结束，退出");
      if (t.shutdown) t.shutdown();
    }
    return 0;
  }
  // Explorer started again (after a crash or a sign-in): the icon must be added anew.
  if (t.taskbarCreated && msg == t.taskbarCreated) {
    ::Shell_NotifyIconW(NIM_ADD, &t.icon);
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

const char* localOS() { return "windows"; }

Result<std::filesystem::path> exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win::lastError("GetModuleFileNameW");
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return Error("GetModuleFileNameW: path too long");
    buf.resize(buf.size() * 2);
  }
}

void fatalBox(const std::string& message) {
  // 16: MB_ICONERROR with the single OK button.
  ::MessageBoxW(nullptr, win::widen(message).c_str(), win::widen(kDisplayName).c_str(),
                MB_ICONERROR | MB_OK);
}

void openBrowser(const std::string& url) {
  // By its full path: a rundll32.exe in the working folder must not be the one that runs.
  std::wstring rundll = win::systemFolder() + L"\\rundll32.exe";
  auto line = windowsCommandLine(win::narrow(rundll), {"url.dll,FileProtocolHandler", url});
  if (!line.ok()) return;
  std::wstring cmd = win::widen(*line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(rundll.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                       nullptr, nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
}

bool hasTray() { return true; }

void runTray(const std::string& url, std::function<void()> shutdown) {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES};
  ::InitCommonControlsEx(&icc);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = trayProc;
  wc.hInstance = inst;
  wc.lpszClassName = L"TessalineTray";
  ::RegisterClassExW(&wc);
  TrayState& t = tray();
  t.taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  // A top-level window that is never shown (not a message-only one): only those hear the
  // TaskbarCreated broadcast.
  HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"Tessaline", WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, inst, nullptr);
  if (!hwnd) {
    // A desktop without a window station (a service account, a session without a display)
    // has no notification area: the program goes on serving without its icon, as with
    // "-no-tray", instead of ending at once.
    logLine("托盘窗口创建失败: " + win::lastError("CreateWindowExW").message);
    std::unique_lock lock(t.mu);
    t.quitCv.wait(lock, [&] { return t.quitAsked; });
    return;
  }
  {
    std::lock_guard lock(t.mu);
    t.window = hwnd;
    t.url = url;
    t.shutdown = std::move(shutdown);
    if (t.quitAsked) {
      ::DestroyWindow(hwnd);
      return;
    }
  }
  t.openTip = win::widen("浏览器打开 " + url);
  t.exitTip = L"停止后端服务并退出";
  makeMenuTip(hwnd, inst);

  NOTIFYICONDATAW& nid = t.icon;
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = 1;
  nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  nid.uCallbackMessage = kTrayMessage;
  // The icon group "APP" of the executable's resources holds the seven images; the system
  // picks the one for its small-icon size.
  nid.hIcon =
      static_cast<HICON>(::LoadImageW(inst, L"APP", IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                      ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  std::wstring tip = win::widen(std::string(kDisplayName) + " " + url);
  size_t room = sizeof nid.szTip / sizeof nid.szTip[0] - 1;
  tip.resize(std::min(tip.size(), room));
  std::copy(tip.begin(), tip.end(), nid.szTip);
  nid.szTip[tip.size()] = L'\0';
  ::Shell_NotifyIconW(NIM_ADD, &nid);
  logLine("托盘图标就绪: " + url);

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  ::Shell_NotifyIconW(NIM_DELETE, &nid);
  if (nid.hIcon) ::DestroyIcon(nid.hIcon);
  std::lock_guard lock(t.mu);
  if (t.menuTip) ::DestroyWindow(t.menuTip);
  ::DestroyWindow(hwnd);
  t.window = nullptr;
  t.menuTip = nullptr;
}

void quitTray() {
  std::lock_guard lock(tray().mu);
  tray().quitAsked = true;
  tray().quitCv.notify_all();
  // A window message reaches the loop even while the menu runs its own modal loop.
  if (tray().window) ::PostMessageW(tray().window, kQuitMessage, 0, 0);
}

namespace {

std::function<void(const char*)>& signalHandler() {
  static std::function<void(const char*)> h;
  return h;
}

BOOL WINAPI consoleEvent(DWORD type) {
  const char* name = type == CTRL_C_EVENT       ? "CTRL_C"
                     : type == CTRL_BREAK_EVENT ? "CTRL_BREAK"
                     : type == CTRL_CLOSE_EVENT ? "CTRL_CLOSE"
                                                : nullptr;
  if (!name) return FALSE;
  startDetachedThread([name] { guardThread("exit signal", [&] { signalHandler()(name); }); });
  // After a close event Windows ends the process as soon as this returns; holding on lets
  // the main thread stop the runs and end the process itself.
  if (type == CTRL_CLOSE_EVENT) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

namespace {

// An unexpected end (std::terminate) leaves a line in the log with the thread and the return
// addresses of its stack, as offsets from the executable's preferred base, so that the crash
// can be located with the symbols of the same build. Windows shows nothing of it otherwise.
[[noreturn]] void logTerminate() {
  void* frames[48];
  USHORT n = ::RtlCaptureStackBackTrace(0, 48, frames, nullptr);
  auto base = reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr));
  std::string line = "程序意外终止 (std::terminate)，线程 " + std::to_string(::GetCurrentThreadId()) +
                     "，调用栈（映像基址 0x140000000）:";
  for (USHORT i = 0; i < n; ++i) {
    auto at = reinterpret_cast<uintptr_t>(frames[i]);
    char buf[32];
    // Frames outside the executable (system libraries) keep their own address.
    unsigned long long shown = at >= base && at - base < (uintptr_t{1} << 32)
                                   ? at - base + 0x140000000ull
                                   : static_cast<unsigned long long>(at);
    std::snprintf(buf, sizeof buf, " 0x%llx", shown);
    line += buf;
  }
  logLine(line);
  flushLog();
  std::abort();
}

}  // namespace

void watchExitSignals(std::function<void(const char* name)> onSignal) {
  std::set_terminate(logTerminate);
  signalHandler() = std::move(onSignal);
  ::SetConsoleCtrlHandler(consoleEvent, TRUE);
}

// Windows has no per-process descriptor limit of this kind; handles are bounded by memory.
uint64_t raiseOpenFileLimit() { return 0; }

// The process heap gives large blocks back to the system by itself.
void returnFreedMemory() {}

}  // namespace tess
