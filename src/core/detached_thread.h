#pragma once

#include <functional>

namespace tess {

/// Runs `work` on a new thread that nobody joins; the thread ends when `work` returns. Throws
/// std::system_error, as std::thread does, when no thread can be made. `work` must not let an
/// exception escape (wrap it in `guardThread`).
///
/// Every thread of the program that is not joined starts here rather than through
/// std::thread::detach: on Windows the standard library's threads come from MinGW's POSIX
/// thread layer, whose detach recycles the record of a thread that has ended while the end of
/// that thread still writes to it. A thread started right afterwards can then get the same
/// record, wiped, and end without running its work: on a loaded machine about one such thread
/// in a thousand was lost (the HTTP server's listening thread among them), and a thread's end
/// could fault in the layer's locks. Threads that are joined are not affected.
void startDetachedThread(std::function<void()> work);

/// Sets what runs on every thread `startDetachedThread` made, after its work, before the
/// thread ends (nothing when unset). Set once, before the first such thread starts.
void setDetachedThreadExitHook(void (*hook)());

}  // namespace tess
