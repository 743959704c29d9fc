#pragma once

#include <functional>
#include <string>

namespace tess {

/// True when the graphical session offers an indicator host and the indicator library loads;
/// probed once, on the first call, which must come from the thread that later runs the tray.
bool indicatorTrayAvailable();

/// Shows the indicator for `url` and runs its loop until `quitIndicatorTray`; `open` opens the
/// page. Returns at once when no indicator is available.
void runIndicatorTray(const std::string& url, std::function<void()> shutdown,
                      std::function<void(const std::string&)> open);

/// Ends `runIndicatorTray` from any thread; harmless when repeated or when no tray runs.
void quitIndicatorTray();

}  // namespace tess
