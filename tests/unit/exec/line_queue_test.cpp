// A follower's queue fed in packed batches: lines kept byte for byte, room and drops, the end.
#include "exec/line_queue.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

using namespace std::chrono_literals;

PackedLines pack(const std::vector<std::string>& lines) {
  PackedLines p;
  for (const auto& l : lines) p.add(l);
  return p;
}

TEST(LineQueue, BatchesKeepLinesWholeAndDropWhatFindsNoRoom) {
  LineQueue q(4);
  // Empty lines, engine lines with line feeds of their own and a carriage return stay as they are.
  std::vector<std::string> first = {"", "two\nparts", "a\rb"};
  EXPECT_EQ(q.offerAll(pack(first)), 3u);
  EXPECT_EQ(q.offerAll(pack({"x", "y", "z"})), 1u);  // one place left
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_FALSE(q.offer("late"));
  EXPECT_EQ(q.dropped(), 3u);

  std::vector<std::string> got;
  ASSERT_EQ(q.take(got, 0ms), LineQueue::Take::Lines);
  EXPECT_EQ(got, (std::vector<std::string>{"", "two\nparts", "a\rb", "x"}));
  // Room again after the take; a batch into an ended queue is refused.
  EXPECT_EQ(q.offerAll(pack({"again"})), 1u);
  q.end();
  EXPECT_EQ(q.offerAll(pack({"after end"})), 0u);
  EXPECT_FALSE(q.offer("after end"));
  got.clear();
  ASSERT_EQ(q.take(got, 0ms), LineQueue::Take::Lines);
  EXPECT_EQ(got, (std::vector<std::string>{"again"}));
  EXPECT_EQ(q.take(got, 0ms), LineQueue::Take::Ended);
  EXPECT_EQ(q.dropped(), 3u);  // the ended queue's refusals are not drops
}

TEST(LineQueue, EmptyQueueTimesOut) {
  LineQueue q(2);
  std::vector<std::string> got;
  EXPECT_EQ(q.take(got, 5ms), LineQueue::Take::Timeout);
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace tess
