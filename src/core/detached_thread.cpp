#include "core/detached_thread.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <process.h>
#endif

namespace tess {
namespace {

std::atomic<void (*)()> exitHook{nullptr};

}  // namespace

void setDetachedThreadExitHook(void (*hook)()) { exitHook.store(hook); }

#ifdef _WIN32

namespace {

// The entry of a thread made by the C runtime: runs the work it was handed and frees it. The
// runtime closes the thread's handle when the thread ends.
void __cdecl detachedThreadEntry(void* arg) {
  {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
    (*work)();
  }
  if (auto hook = exitHook.load()) hook();
}

}  // namespace

void startDetachedThread(std::function<void()> work) {
  auto held = std::make_unique<std::function<void()>>(std::move(work));
  // The C runtime's own threads, not those of the POSIX layer (see the header).
  if (::_beginthread(detachedThreadEntry, 0, held.get()) == static_cast<uintptr_t>(-1)) {
    int err = errno;
    throw std::system_error(err ? err : EAGAIN, std::generic_category(), "_beginthread");
  }
  (void)held.release();  // the thread owns it now
}

#else

void startDetachedThread(std::function<void()> work) {
  std::thread([work = std::move(work)] {
    work();
    if (auto hook = exitHook.load()) hook();
  }).detach();
}

#endif

}  // namespace tess
