/*
 * Checks that newID returns the prefix, a dash and a decimal count no smaller than the clock's
 * Unix nanoseconds at the call, strictly rising within a thread and never repeated across threads.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/time.h"

namespace tess {
namespace {

// Fails the test unless id starts with prefix and a dash, then parses the digits after the dash;
// stoll throws when no digits follow.
int64_t number(const std::string& id, std::string_view prefix) {
  EXPECT_EQ(id.rfind(std::string(prefix) + "-", 0), 0u) << id;
  return std::stoll(id.substr(prefix.size() + 1));
}

TEST(NewID, PrefixAndClockTime) {
  int64_t before = Time::now().unixNano();
  std::string id = newID("sc");
  int64_t n = number(id, "sc");
  EXPECT_GE(n, before);
  EXPECT_EQ(id, "sc-" + std::to_string(n));
  // Two ids in a row always differ, the second greater, whatever the clock's resolution.
  int64_t prev = n;
  for (int i = 0; i < 1000; ++i) {
    int64_t next = number(newID("run"), "run");
    ASSERT_GT(next, prev);
    prev = next;
  }
}

TEST(NewID, UniqueAndIncreasingAcrossThreads) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(number(newID("host"), "host"));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int64_t> all;
  for (const auto& list : got) {
    // Sorted with no equal neighbours means each thread's ids rise strictly; the merged sort below
    // then finds repeats between threads.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace tess
