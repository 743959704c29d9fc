#include "platform/page_memory.h"

#include <windows.h>

#include <new>

namespace tess {

void* mapPages(size_t bytes) {
  void* p = ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!p) throw std::bad_alloc();
  return p;
}

void unmapPages(void* p, size_t) noexcept {
  // A release takes the whole reservation; its size must be given as 0.
  if (p) ::VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace tess
