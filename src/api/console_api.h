#pragma once

#include "console/console_ws.h"
#include "http/request.h"
#include "http/response.h"

namespace tess {

class API;

/// GET /api/hosts/{id}/console with the given time limits: plain-text 404/400 answers for a
/// missing or non-Linux host, else the web terminal on the taken-over connection. The route
/// uses the default limits; tests shorten them.
void serveConsoleWS(API& api, http::Request& req, http::Response& res, const ConsoleLimits& limits);

}  // namespace tess
