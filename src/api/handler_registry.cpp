/*
 * Keeps one process-wide, mutex-guarded list of named API handlers, which static initialisers fill
 * and which is looked up by name.
 */
#include "api/handler_registry.h"

#include <mutex>
#include <utility>

namespace tess {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::pair<std::string, ApiHandler>> entries;
};

// Built on first use, so registrations from other files' static initialisers find it ready.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

bool registerApiHandler(std::string_view name, ApiHandler handler) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Duplicates are appended, not rejected.
  r.entries.emplace_back(std::string(name), handler);
  return true;
}

ApiHandler findApiHandler(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // A linear scan returns the earliest entry, so the first registration of a duplicate name wins.
  for (const auto& [n, h] : r.entries)
    if (n == name) return h;
  return nullptr;
}

std::vector<std::string> registeredApiHandlers() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  // Names are copied out, so the caller holds no lock.
  for (const auto& e : r.entries) out.push_back(e.first);
  return out;
}

}  // namespace tess
