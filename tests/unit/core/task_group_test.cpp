#include "core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/log_capture.h"

namespace tess {
namespace {

using Clock = std::chrono::steady_clock;

TEST(TaskGroup, WaitReturnsOnceEveryPieceEnded) {
  TaskGroup group;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> finished{0};
  constexpr int kPieces = 5;
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(group.spawn("test piece", [open, &finished] {
      open.wait();
      ++finished;
    }));
  }
  EXPECT_EQ(group.running(), kPieces);
  // A deadline already past: the pieces are all still held at the gate.
  EXPECT_EQ(group.waitUntil(Clock::now()), kPieces);
  gate.set_value();
  group.wait();
  EXPECT_EQ(finished.load(), kPieces);
  EXPECT_EQ(group.running(), 0);
  EXPECT_EQ(group.waitUntil(Clock::now()), 0);
}

// Pieces that start further pieces while the owner waits: the wait covers all of them, and
// each piece's work (with what it holds) is gone by the time the wait returns.
TEST(TaskGroup, WaitCoversPiecesStartedDuringIt) {
  TaskGroup group;
  constexpr int kChain = 40;
  std::atomic<int> finished{0};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::function<void(int)> link = [&](int k) {
    if (k == 0) open.wait();
    if (k + 1 < kChain) {
      EXPECT_TRUE(group.spawn("test chain", [&link, k, held] { link(k + 1); }));
    }
    ++finished;
  };
  ASSERT_TRUE(group.spawn("test chain", [&link, held] { link(0); }));
  held.reset();
  // The gate opens from another thread once this one is waiting (or about to): every later
  // link of the chain starts while the wait is in progress.
  std::thread opener([&gate] { gate.set_value(); });
  group.wait();
  EXPECT_EQ(finished.load(), kChain);
  EXPECT_EQ(group.running(), 0);
  EXPECT_TRUE(watch.expired()) << "a piece's work outlived the wait";
  opener.join();
}

TEST(TaskGroup, AnExceptionEndsItsPieceOnlyAndIsLogged) {
  test::LogCapture log;
  TaskGroup group;
  std::atomic<bool> after{false};
  ASSERT_TRUE(group.spawn("test thrower", [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(group.spawn("test other", [] { throw 42; }));
  group.wait();
  ASSERT_TRUE(group.spawn("test after", [&after] { after = true; }));
  group.wait();
  EXPECT_TRUE(after.load());
  EXPECT_TRUE(log.waitFor("test thrower: unexpected error, this work ended: boom"));
  EXPECT_TRUE(log.waitFor("test other: unexpected error, this work ended: unknown exception"));
}

TEST(TaskGroup, SpawnOrRunDoesTheWork) {
  TaskGroup group;
  std::promise<std::thread::id> ran;
  std::future<std::thread::id> where = ran.get_future();
  group.spawnOrRun("test piece", [&ran] { ran.set_value(std::this_thread::get_id()); });
  group.wait();
  ASSERT_EQ(where.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id()) << "threads are available here";
}

// The group's end waits for its pieces: what they use stays valid until they are done.
TEST(TaskGroup, DestructionWaitsForThePieces) {
  std::atomic<int> finished{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::thread opener;
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(group.spawn("test piece", [open, &finished] {
        open.wait();
        ++finished;
      }));
    opener = std::thread([&gate] { gate.set_value(); });
  }
  EXPECT_EQ(finished.load(), 3);
  opener.join();
}

}  // namespace
}  // namespace tess
