// The notification-area icon on Linux desktops: an application indicator (the
// StatusNotifierItem protocol) through libayatana-appindicator, loaded at run time so that the
// program runs without it. Used only when the graphical session's bus has an indicator host;
// otherwise the program runs without an icon until it is signalled to end.
#include "platform/linux/tray_indicator.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/log.h"
#include "core/version.h"

namespace tess {
namespace {

// The few GTK, GLib and indicator calls the tray needs, looked up in the loaded libraries.
struct Indicator {
  void* lib = nullptr;
  int (*gtk_init_check)(int*, char***) = nullptr;
  void* (*gtk_menu_new)() = nullptr;
  void* (*gtk_menu_item_new_with_label)(const char*) = nullptr;
  void* (*gtk_separator_menu_item_new)() = nullptr;
  void (*gtk_menu_shell_append)(void*, void*) = nullptr;
  void (*gtk_widget_show_all)(void*) = nullptr;
  void (*gtk_widget_set_tooltip_text)(void*, const char*) = nullptr;
  void (*gtk_main)() = nullptr;
  void (*gtk_main_quit)() = nullptr;
  unsigned long (*g_signal_connect_data)(void*, const char*, void (*)(), void*, void*,
                                         int) = nullptr;
  unsigned (*g_idle_add)(int (*)(void*), void*) = nullptr;
  void* (*g_bus_get_sync)(int, void*, void**) = nullptr;
  int (*g_dbus_connection_flush_sync)(void*, void*, void**) = nullptr;
  void* (*g_dbus_connection_call_sync)(void*, const char*, const char*, const char*, const char*,
                                       void*, const void*, int, int, void*, void**) = nullptr;
  void* (*g_variant_new)(const char*, ...) = nullptr;
  void (*g_variant_get)(void*, const char*, ...) = nullptr;
  void (*g_variant_unref)(void*) = nullptr;
  void (*g_object_unref)(void*) = nullptr;
  void (*g_error_free)(void*) = nullptr;
  void* (*app_indicator_new)(const char*, const char*, int) = nullptr;
  void (*app_indicator_set_status)(void*, int) = nullptr;
  void (*app_indicator_set_menu)(void*, void*) = nullptr;
  void (*app_indicator_set_title)(void*, const char*) = nullptr;
  void (*app_indicator_set_secondary_activate_target)(void*, void*) = nullptr;
};

template <typename F>
bool bind(void* lib, F& fn, const char* name) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

bool load(Indicator& in) {
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    in.lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (in.lib) break;
  }
  if (!in.lib) return false;
  // dlsym on the indicator's handle also searches the libraries it pulled in (GTK, GLib).
  void* l = in.lib;
  return bind(l, in.gtk_init_check, "gtk_init_check") && bind(l, in.gtk_menu_new, "gtk_menu_new") &&
         bind(l, in.gtk_menu_item_new_with_label, "gtk_menu_item_new_with_label") &&
         bind(l, in.gtk_separator_menu_item_new, "gtk_separator_menu_item_new") &&
         bind(l, in.gtk_menu_shell_append, "gtk_menu_shell_append") &&
         bind(l, in.gtk_widget_show_all, "gtk_widget_show_all") &&
         bind(l, in.gtk_widget_set_tooltip_text, "gtk_widget_set_tooltip_text") &&
         bind(l, in.gtk_main, "gtk_main") && bind(l, in.gtk_main_quit, "gtk_main_quit") &&
         bind(l, in.g_signal_connect_data, "g_signal_connect_data") &&
         bind(l, in.g_idle_add, "g_idle_add") && bind(l, in.g_bus_get_sync, "g_bus_get_sync") &&
         bind(l, in.g_dbus_connection_flush_sync, "g_dbus_connection_flush_sync") &&
         bind(l, in.g_dbus_connection_call_sync, "g_dbus_connection_call_sync") &&
         bind(l, in.g_variant_new, "g_variant_new") && bind(l, in.g_variant_get, "g_variant_get") &&
         bind(l, in.g_variant_unref, "g_variant_unref") &&
         bind(l, in.g_object_unref, "g_object_unref") && bind(l, in.g_error_free, "g_error_free") &&
         bind(l, in.app_indicator_new, "app_indicator_new") &&
         bind(l, in.app_indicator_set_status, "app_indicator_set_status") &&
         bind(l, in.app_indicator_set_menu, "app_indicator_set_menu") &&
         bind(l, in.app_indicator_set_title, "app_indicator_set_title") &&
         bind(l, in.app_indicator_set_secondary_activate_target,
              "app_indicator_set_secondary_activate_target");
}

// True when some program on the session bus shows indicators (a StatusNotifierWatcher).
bool hostOnBus(Indicator& in) {
  constexpr int kSessionBus = 2;  // G_BUS_TYPE_SESSION
  void* err = nullptr;
  void* bus = in.g_bus_get_sync(kSessionBus, nullptr, &err);
  if (!bus) {
    if (err) in.g_error_free(err);
    return false;
  }
  bool found = false;
  for (const char* name : {"org.kde.StatusNotifierWatcher", "org.ayatana.StatusNotifierWatcher"}) {
    void* reply = in.g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", in.g_variant_new("(s)", name), nullptr, 0, 2000, nullptr, &err);
    if (!reply) {
      if (err) in.g_error_free(err);
      err = nullptr;
      continue;
    }
    int has = 0;  // gboolean
    in.g_variant_get(reply, "(b)", &has);
    in.g_variant_unref(reply);
    if (has) {
      found = true;
      break;
    }
  }
  in.g_object_unref(bus);
  return found;
}

// Writes out what the indicator queued on the session bus. The answer to the host's click on
// "退出" is still queued when the loop ends, and the process ends right after; without it the
// host sees the program leave the bus without replying.
void flushSessionBus(Indicator& in) {
  constexpr int kSessionBus = 2;  // G_BUS_TYPE_SESSION
  void* err = nullptr;
  void* bus = in.g_bus_get_sync(kSessionBus, nullptr, &err);
  if (!bus) {
    if (err) in.g_error_free(err);
    return;
  }
  if (!in.g_dbus_connection_flush_sync(bus, nullptr, &err) && err) in.g_error_free(err);
  in.g_object_unref(bus);
}

struct TrayState {
  std::once_flag probed;
  bool usable = false;
  Indicator in;
  std::mutex mu;
  bool running = false;
  bool quitAsked = false;
  std::string url;
  std::function<void()> shutdown;
  std::function<void(const std::string&)> open;
};

TrayState& state() {
  static TrayState s;
  return s;
}

bool haveSession() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return (set("DISPLAY") || set("WAYLAND_DISPLAY")) && set("DBUS_SESSION_BUS_ADDRESS");
}

int quitLoop(void*) {
  state().in.gtk_main_quit();
  return 0;  // G_SOURCE_REMOVE
}

void onOpen(void*, void*) { state().open(state().url); }

void onExit(void*, void*) {
  logLine("托盘菜单退出");
  if (state().shutdown) state().shutdown();
  quitIndicatorTray();
}

// The themed icon when the package installed one, otherwise a stock icon every theme has.
const char* iconName() {
  for (const char* dir : {"/usr/share/icons/hicolor/scalable/apps/tessaline.svg",
                          "/usr/local/share/icons/hicolor/scalable/apps/tessaline.svg"}) {
    std::error_code ec;
    if (std::filesystem::exists(dir, ec)) return "tessaline";
  }
  return "utilities-terminal";
}

}  // namespace

bool indicatorTrayAvailable() {
  TrayState& s = state();
  std::call_once(s.probed, [&s] {
    if (!haveSession() || !load(s.in)) return;
    if (!s.in.gtk_init_check(nullptr, nullptr)) return;
    s.usable = hostOnBus(s.in);
  });
  return s.usable;
}

void runIndicatorTray(const std::string& url, std::function<void()> shutdown,
                      std::function<void(const std::string&)> open) {
  TrayState& s = state();
  if (!indicatorTrayAvailable()) return;
  {
    std::lock_guard lock(s.mu);
    if (s.quitAsked) return;
    s.running = true;
    s.url = url;
    s.shutdown = std::move(shutdown);
    s.open = std::move(open);
  }
  Indicator& in = s.in;
  constexpr int kApplicationStatus = 0, kActive = 1;
  void* indicator = in.app_indicator_new("tessaline", iconName(), kApplicationStatus);
  // Indicators have no tooltip of their own; hosts show the title in its place.
  in.app_indicator_set_title(indicator, (std::string(kDisplayName) + " " + url).c_str());
  void* menu = in.gtk_menu_new();
  void* openItem = in.gtk_menu_item_new_with_label("打开青梭界面");
  in.gtk_widget_set_tooltip_text(openItem, ("浏览器打开 " + url).c_str());
  void* exitItem = in.gtk_menu_item_new_with_label("退出");
  in.gtk_widget_set_tooltip_text(exitItem, "停止后端服务并退出");
  in.g_signal_connect_data(openItem, "activate", reinterpret_cast<void (*)()>(&onOpen), nullptr,
                           nullptr, 0);
  in.g_signal_connect_data(exitItem, "activate", reinterpret_cast<void (*)()>(&onExit), nullptr,
                           nullptr, 0);
  in.gtk_menu_shell_append(menu, openItem);
  in.gtk_menu_shell_append(menu, in.gtk_separator_menu_item_new());
  in.gtk_menu_shell_append(menu, exitItem);
  in.gtk_widget_show_all(menu);
  in.app_indicator_set_menu(indicator, menu);
  // The indicator's middle click stands in for the double click of other trays.
  in.app_indicator_set_secondary_activate_target(indicator, openItem);
  in.app_indicator_set_status(indicator, kActive);
  logLine("托盘图标就绪: " + url);
  in.gtk_main();
  flushSessionBus(in);
  std::lock_guard lock(s.mu);
  s.running = false;
}

void quitIndicatorTray() {
  TrayState& s = state();
  std::lock_guard lock(s.mu);
  s.quitAsked = true;
  // GTK belongs to the tray's thread: the quit goes through its main loop, which also runs a
  // request made before the loop started.
  if (s.running) s.in.g_idle_add(&quitLoop, nullptr);
}

}  // namespace tess
