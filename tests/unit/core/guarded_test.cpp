#include "core/guarded.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tess {
namespace {

// Every change goes through the lock: concurrent read-modify-writes lose nothing, and a value
// of several parts is never seen half changed.
TEST(Guarded, ChangesUnderTheLockAreNeverLostOrTorn) {
  struct Pair {
    long a = 0;
    long b = 0;
  };
  Guarded<Pair> pair;
  constexpr int kThreads = 4, kEach = 20'000;
  std::vector<std::thread> threads;
  bool torn = false;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto p = pair.lock();
        if (p->a != p->b) torn = true;
        ++p->a;
        ++p->b;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  auto p = pair.lock();
  EXPECT_EQ(p->a, long{kThreads} * kEach);
  EXPECT_EQ(p->b, p->a);
  EXPECT_FALSE(torn);
}

TEST(Guarded, BuildsItsValueInPlaceAndWaitsOnItsLock) {
  Guarded<std::map<std::string, int>> counts;
  Guarded<std::string> text(3, 'x');
  EXPECT_EQ(*text.lock(), "xxx");

  std::condition_variable cv;
  std::thread writer([&] {
    (*counts.lock())["done"] = 1;
    cv.notify_all();
  });
  {
    auto c = counts.lock();
    // The handle's lock serves a condition variable: the wait lets it go and takes it back.
    cv.wait(c.unique_lock(), [&] { return c->count("done") == 1; });
    EXPECT_EQ(c->at("done"), 1);
  }
  writer.join();
}

}  // namespace
}  // namespace tess
