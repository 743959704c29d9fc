/*
 * Gets anonymous, zero-filled, private memory straight from the kernel and gives it back.
 */
#include "platform/page_memory.h"

#include <sys/mman.h>

#include <new>

namespace tess {

void* mapPages(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed mapping throws bad_alloc, as operator new does.
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmapPages(void* p, size_t bytes) noexcept {
  if (p) ::munmap(p, bytes);
}

}  // namespace tess
