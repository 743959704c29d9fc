#pragma once

#include <chrono>
#include <string>

#include "core/json.h"

namespace tess::test {

/// Waits up to `limit` for the program on `port` to answer GET /api/meta with 200.
bool waitForMeta(int port, std::chrono::milliseconds limit);

/// POSTs `body` as JSON to `target` and returns the parsed answer; a failure or a status
/// other than 200 fails the test and gives an empty value.
Json postJson(int port, const std::string& target, const Json& body);

}  // namespace tess::test
