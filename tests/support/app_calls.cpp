/*
 * Helpers for tests that drive a running program over HTTP: one polls until the program answers,
 * and one posts JSON and returns the parsed reply.
 */
#include "support/app_calls.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/http_call.h"

namespace tess::test {

using namespace std::chrono_literals;

bool waitForMeta(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // A limit of zero or less returns false without any request; refused connections just count as
  // not ready yet.
  while (std::chrono::steady_clock::now() < end) {
    auto r = httpRequest(port, "GET", "/api/meta");
    if (r.ok() && r->status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

Json postJson(int port, const std::string& target, const Json& body) {
  auto r = httpRequest(port, "POST", target, {{"Content-Type", "application/json"}}, dumpJson(body));
  EXPECT_TRUE(r.ok() && r->status == 200) << target << ": " << (r.ok() ? r->body : r.error().message);
  if (!r.ok()) return Json();
  auto j = parseJson(r->body);
  // A 200 reply whose body does not parse yields an empty value without a further failure.
  return j.ok() ? *j : Json();
}

}  // namespace tess::test
