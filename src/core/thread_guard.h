#pragma once

#include <exception>
#include <string>
#include <utility>

#include "core/log.h"

namespace tess {

/// Logs that a thread's piece of work ended with an exception. Never throws.
inline void logThreadFault(const char* what, const char* message) noexcept {
  try {
    logLine(std::string(what) + ": unexpected error, this work ended: " + message);
  } catch (...) {
    // Even the log line could not be built (out of memory): nothing more can be told.
  }
}

/// Runs `work` as the body of a thread (or one round of a thread's loop). An exception that
/// escapes it is logged and ends only this piece of work: an exception leaving a thread's
/// entry would end the whole program, with every live run and connection.
template <typename F>
void guardThread(const char* what, F&& work) noexcept {
  try {
    std::forward<F>(work)();
  } catch (const std::exception& e) {
    logThreadFault(what, e.what());
  } catch (...) {
    logThreadFault(what, "unknown exception");
  }
}

}  // namespace tess
