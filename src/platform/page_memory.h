#pragma once

#include <cstddef>

namespace tess {

/// Memory straight from the system, in whole pages of its own, given back to the system by
/// unmapPages. Memory made by one thread and let go by another stays with the process when it
/// comes from the C library's per-thread heaps; these pages do not. Throws std::bad_alloc when
/// the system has none to give.
void* mapPages(size_t bytes);
/// Gives back what mapPages(bytes) returned, with the same byte count.
void unmapPages(void* p, size_t bytes) noexcept;

}  // namespace tess
