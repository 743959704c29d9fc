#pragma once

#include <span>
#include <string_view>

namespace tess {

/// One row of the API's route table: "METHOD /path" (or "/" for any method) and the name of
/// the handler that answers it.
struct RouteEntry {
  std::string_view pattern;
  std::string_view handler;
};

/// Every route of the API in registration order; the last, "/", catches all other requests.
std::span<const RouteEntry> routeTable();

}  // namespace tess
