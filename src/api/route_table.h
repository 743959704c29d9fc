#pragma once

#include <span>
#include <string_view>

#include "api/handlers.h"

namespace tess {

/// One row of the API's route table: "METHOD /path" (or "/" for any method), the name of the
/// handler that answers it, and that handler.
struct RouteEntry {
  std::string_view pattern;
  std::string_view handler;
  ApiHandler fn;
};

/// Every route of the API in binding order; the last, "/", catches all other requests.
std::span<const RouteEntry> routeTable();

}  // namespace tess
