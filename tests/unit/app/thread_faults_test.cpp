// An exception thrown by the work of a background thread ends that work only, with a log
// line: it never leaves the thread, which would end the whole program.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/background_tasks.h"
#include "core/log.h"
#include "core/task_group.h"
#include "support/log_capture.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

TEST(ThreadFaults, AFailingTickEndsThatTickOnly) {
  test::LogCapture log;
  // The ticker's thread lives as long as the process, so what it uses does too.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int ticks = 0;
  };
  static State& st = *new State;
  // The delay returns at once for three ticks, then holds the ticker for good.
  auto delay = [](std::chrono::milliseconds) {
    std::unique_lock lock(st.mu);
    st.cv.wait(lock, [] { return st.ticks < 3; });
  };
  startTicker(
      1ms,
      [] {
        std::lock_guard lock(st.mu);
        ++st.ticks;
        st.cv.notify_all();
        if (st.ticks < 3) throw std::runtime_error("tick broke");
      },
      delay);
  std::unique_lock lock(st.mu);
  EXPECT_TRUE(st.cv.wait_for(lock, 10s, [] { return st.ticks == 3; }));
  lock.unlock();
  EXPECT_TRUE(log.waitFor("tick broke"));
}

TEST(ThreadFaults, FailingBackgroundWorkStillCountsAsEnded) {
  test::LogCapture log;
  TaskGroup work;
  work.spawn("background work", [] { throw std::runtime_error("probe broke"); });
  work.spawn("background work", [] { throw 42; });
  work.wait();
  EXPECT_TRUE(log.waitFor("probe broke"));
  EXPECT_TRUE(log.waitFor("unknown exception"));
}

}  // namespace
}  // namespace tess
