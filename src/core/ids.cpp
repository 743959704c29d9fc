#include "core/ids.h"

#include <mutex>

#include "core/time.h"

namespace tess {

std::string newID(std::string_view prefix) {
  // The last number sits behind a lock of its own so no caller needs the store's lock.
  static std::mutex mu;
  static int64_t last = 0;
  int64_t n = Time::now().unixNano();
  {
    std::lock_guard<std::mutex> lock(mu);
    if (n <= last) n = last + 1;
    last = n;
  }
  std::string id(prefix);
  id += '-';
  id += std::to_string(n);
  return id;
}

}  // namespace tess
