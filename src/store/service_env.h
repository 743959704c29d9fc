#pragma once

#include <string>

#include "store/records.h"

namespace tess {

/// The service's address: protocol "://" host, ":" port unless 0 or the protocol's default
/// (80 for http, 443 for https), then the path with a leading "/" ("http://10.0.0.5/api").
std::string serviceURL(const Service& svc);

/// The six SERVICE_* variables handed to a run (SERVICE_NAME, _PROTOCOL, _HOST, _PORT, _PATH,
/// _URL), values possibly empty (SERVICE_PORT when the port is 0).
StrMap serviceEnv(const Service& svc);

}  // namespace tess
