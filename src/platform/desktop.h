#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"

namespace tess {

/// The system the program runs on, as the page knows it: "linux" or "windows".
const char* localOS();

/// The absolute path of the running executable.
Result<std::filesystem::path> exePath();

/// Shows a fatal start-up message: on standard error and, where the desktop offers one, in an
/// error dialog titled "Tessaline 青梭". Returns when the dialog is closed.
void fatalBox(const std::string& message);

/// Opens `url` in the desktop's browser without waiting; failures are ignored.
void openBrowser(const std::string& url);

/// True when this platform shows a notification-area icon (`runTray` blocks in it): always on
/// Windows; on Linux when the graphical session has an indicator host and the indicator
/// library loads. Call it from the thread that runs `runTray`.
bool hasTray();

/// Shows the notification-area icon for `url` and blocks until `quitTray`. Its "退出" item
/// calls `shutdown` first, as does the end of the user's session where the system ends the
/// process itself right after. Returns at once where there is no tray (`hasTray` false).
void runTray(const std::string& url, std::function<void()> shutdown);

/// Asks `runTray` to return; harmless when repeated or when no tray runs.
void quitTray();

/// Calls `onSignal` with the signal's name, on a thread of its own, when the process is asked
/// to end (SIGINT, SIGTERM; console close on Windows). Call once, before any other thread starts,
/// so that every thread leaves those signals to it.
void watchExitSignals(std::function<void(const char* name)> onSignal);

/// Raises this process's limit of open descriptors (files, sockets, pipes) to the most it may
/// have, and returns the limit now in force; 0 where the system sets no such limit.
uint64_t raiseOpenFileLimit();

/// Hands memory that the program freed back to the system, where the allocator keeps it
/// otherwise (after a request that needed much of it for a moment).
void returnFreedMemory();

}  // namespace tess
