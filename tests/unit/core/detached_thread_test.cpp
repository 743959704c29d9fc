#include "core/detached_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tess {
namespace {

// Threads that start and end in quick succession, as at the program's start (the host probe and
// the removal of an upgrade's leftover end at once, the listening thread starts next): every
// one must run its work, and once. On Windows a detached thread of the standard library could
// get the wiped record of one that had just ended and end without running its work.
TEST(DetachedThread, EveryOneOfManyShortThreadsRunsItsWorkOnce) {
  constexpr int kThreads = 8000;
  constexpr int kAtOnce = 16;
  struct Shared {
    std::unique_ptr<std::atomic<int>[]> runs = std::make_unique<std::atomic<int>[]>(kThreads);
    std::mutex mu;
    std::condition_variable cv;
    int ended = 0;
  };
  // Held by the threads too: a thread that ran late must not reach a finished test's frame.
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < kThreads; ++i) {
    {
      // A few at a time, as the program has them: thousands of threads alive at once would
      // run out of descriptors under wine.
      std::unique_lock lock(shared->mu);
      shared->cv.wait_for(lock, std::chrono::seconds(10),
                          [&] { return i - shared->ended < kAtOnce; });
    }
    startDetachedThread([shared, i] {
      shared->runs[i].fetch_add(1);
      std::lock_guard lock(shared->mu);
      ++shared->ended;
      shared->cv.notify_all();
    });
  }
  {
    std::unique_lock lock(shared->mu);
    // A bound for a lost thread's sake only; the threads end within a few seconds.
    shared->cv.wait_for(lock, std::chrono::seconds(90), [&] { return shared->ended == kThreads; });
  }
  int never = 0, more = 0;
  for (int i = 0; i < kThreads; ++i) {
    int n = shared->runs[i].load();
    never += n == 0;
    more += n > 1;
  }
  EXPECT_EQ(never, 0) << "threads that never ran their work";
  EXPECT_EQ(more, 0) << "threads whose work ran more than once";
}

// What the hook saw, for the hook test below: a plain function pointer takes no state.
struct HookSeen {
  std::mutex mu;
  std::condition_variable cv;
  std::thread::id workThread;
  std::thread::id hookThread;
  bool workDoneFirst = false;
  bool hookRan = false;
};
HookSeen hookSeen;
// Set by the hook test's own work: a thread of the test before may still be on its way out
// when the hook is set, and its pass through the hook is not what is looked at.
thread_local bool hookTestThread = false;

void recordHook() {
  if (!hookTestThread) return;
  std::lock_guard lock(hookSeen.mu);
  hookSeen.hookThread = std::this_thread::get_id();
  hookSeen.workDoneFirst = hookSeen.workThread != std::thread::id();
  hookSeen.hookRan = true;
  hookSeen.cv.notify_all();
}

// The hook (on Windows the crypto library's release of a thread's state) runs on the thread
// itself, after its work: run anywhere else or before the work ends, it would free nothing of
// that thread's state, or free what the work still uses.
TEST(DetachedThread, TheExitHookRunsOnTheThreadAfterItsWork) {
  setDetachedThreadExitHook(recordHook);
  startDetachedThread([] {
    hookTestThread = true;
    std::lock_guard lock(hookSeen.mu);
    hookSeen.workThread = std::this_thread::get_id();
  });
  std::unique_lock lock(hookSeen.mu);
  bool ran = hookSeen.cv.wait_for(lock, std::chrono::seconds(30), [] { return hookSeen.hookRan; });
  // Before any other thread of this program could pick the hook up.
  setDetachedThreadExitHook(nullptr);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(hookSeen.workDoneFirst);
  EXPECT_EQ(hookSeen.hookThread, hookSeen.workThread);
}

}  // namespace
}  // namespace tess
