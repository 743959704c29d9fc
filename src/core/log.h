#pragma once

#include <functional>
#include <string>

namespace tess {

/// Receives each log line without its time stamp; the sink adds the stamp and picks the outputs.
using LogSink = std::function<void(const std::string& line)>;

/// Replaces the sink (the shell points it at logs/app.log and standard output); an empty
/// function restores the default, which writes stamped lines to standard error.
void setLogSink(LogSink sink);

/// Logs one line through the current sink. Safe from any thread.
void logLine(const std::string& line);

}  // namespace tess
