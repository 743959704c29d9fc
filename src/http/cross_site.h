#pragma once

#include <string_view>

#include "http/request.h"

namespace tess::http {

/// True when the Host header value `host` names this machine's loopback interface:
/// "localhost", an address in 127.0.0.0/8 or "[::1]", with or without a port.
bool isLoopbackHost(std::string_view host);

/// True when the Origin header value `origin` is the origin of a plain-HTTP request sent to
/// the Host header value `host`: same scheme, host (any letter case) and port.
bool sameOrigin(std::string_view origin, std::string_view host);

/// True when the request must be refused as cross-site: it carries an Origin other than its
/// own, or the server listens on loopback and the Host header is not a loopback name (a page
/// of another site reaching us through a rebound DNS name).
bool crossSiteRequest(const Request& req);

}  // namespace tess::http
