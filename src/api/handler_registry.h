#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace tess {

class API;

/// An API handler: the operation named in the route table.
using ApiHandler = void (*)(API& api, http::Request& req, http::Response& res);

/// Registers `handler` under its route-table `name`; returns true so that a file-scope
/// constant can run it at start (see TESS_API_HANDLER). For a name registered twice the
/// first one counts; `registeredApiHandlers` lists both so that a test catches it.
bool registerApiHandler(std::string_view name, ApiHandler handler);
/// The handler registered under `name`, or nullptr.
ApiHandler findApiHandler(std::string_view name);
/// The names of every registered handler, in registration order (duplicates kept).
std::vector<std::string> registeredApiHandlers();

}  // namespace tess

#define TESS_API_CONCAT_(a, b) a##b
#define TESS_API_CONCAT(a, b) TESS_API_CONCAT_(a, b)

/// Registers `fn` (a function of the ApiHandler kind) as the handler named `name` in the route
/// table, e.g. TESS_API_HANDLER("listScripts", listScripts); at file scope of a src/api file.
/// tess_api is linked whole, so a handler file needs no other reference to be kept.
#define TESS_API_HANDLER(name, fn)                                                   \
  [[maybe_unused]] static const bool TESS_API_CONCAT(tessApiRegistered_, __LINE__) = \
      ::tess::registerApiHandler(name, &fn)
