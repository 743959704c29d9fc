#pragma once

#include <functional>

#include "http/request.h"
#include "http/response.h"

namespace tess::http {

/// Answers one request. Runs on the connection's own thread; many run at the same time.
using Handler = std::function<void(Request&, Response&)>;

}  // namespace tess::http
