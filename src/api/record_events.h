#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

/// Fans the store's record-list changes out to the pages that follow GET /api/events. Each
/// follower has its own set of changed list names, so a burst of saves of one list reaches it
/// as one change and nothing ever waits on a slow reader.
class RecordEvents {
 public:
  class Follower {
   public:
    /// Waits up to `timeout` for changes and takes them, in name order; empty when none came.
    std::vector<std::string> take(std::chrono::milliseconds timeout);

   private:
    friend class RecordEvents;
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> pending_;
  };

  /// Tells every follower that `list` changed. Never blocks on a follower.
  void publish(std::string_view list);
  /// A new follower, told of every change from now on until it is dropped.
  std::shared_ptr<Follower> follow();
  void drop(const std::shared_ptr<Follower>& f);
  /// How many followers there are (a connection that went away has been dropped).
  size_t followers() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Follower>> followers_;
};

}  // namespace tess
