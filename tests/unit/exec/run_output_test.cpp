#include "exec/run_output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include <sys/mman.h>
#include <unistd.h>

namespace tess {
namespace {

// Whether the page holding `p` is still mapped into the process.
bool mapped(const void* p) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
  unsigned char resident = 0;
  if (::mincore(start, page, &resident) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

TEST(EncodedTextTest, LargeOutputGoesBackToTheSystemWhenLetGo) {
  // 100 KiB is below the size from which the heap maps memory of its own: from the heap, a
  // block let go by another thread than its maker's stays in that thread's arena.
  const void* at = nullptr;
  std::unique_ptr<char[]> after;  // made later and still held: the block is not the heap's top
  {
    EncodedText text;
    text.reserve(100 * 1024 + 64);
    after = std::make_unique<char[]>(32 * 1024);
    text.assign(100 * 1024, 'x');
    text += "data: end\n\n";
    EXPECT_EQ(text.size(), 100u * 1024 + 11);
    EXPECT_EQ(text.substr(text.size() - 11), "data: end\n\n");
    at = text.data();
    EXPECT_TRUE(mapped(at));
  }
  EXPECT_FALSE(mapped(at)) << "the memory of a let-go block stayed with the process";

  // Small output still comes from the heap and works as any string.
  EncodedText small("data: a\n\n");
  small += "data: b\n\n";
  EXPECT_EQ(small, "data: a\n\ndata: b\n\n");
}

}  // namespace
}  // namespace tess
