#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tess {

/// Pieces of work that each run on a detached thread of their own, counted so that their owner
/// can wait for them: an owner waits before it goes away, so that no piece outlives what it
/// works on. Every piece runs through `guardThread`, so an exception ends that piece only.
class TaskGroup {
 public:
  TaskGroup() = default;
  /// Waits for every piece still running.
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Starts `work` on a new thread; `what` names it in the log line of an exception. False
  /// when no thread could be made: the work then has not run, and the caller decides whether
  /// to do it at once, report it or drop it.
  bool spawn(const char* what, std::function<void()> work);
  /// Starts `work` as `spawn` does, or runs it on the calling thread (through `guardThread`
  /// too) when no thread can be made, for work that must not be dropped.
  void spawnOrRun(const char* what, std::function<void()> work);
  /// Waits until no piece is running, pieces started meanwhile included.
  void wait();
  /// Waits as `wait` does, at most until `deadline`; returns how many pieces still run.
  int waitUntil(std::chrono::steady_clock::time_point deadline);
  /// How many pieces are running now.
  int running() const;

 private:
  // Starts `work` on a detached thread and takes it; leaves it in place and returns false
  // when no thread could be made.
  bool start(const char* what, std::function<void()>& work);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace tess
