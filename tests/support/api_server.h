#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "api/api.h"
#include "core/json.h"
#include "support/http_call.h"
#include "support/served_handler.h"
#include "support/store_fixture.h"

namespace tess::test {

/// An answer of the API with its body parsed as JSON (null when it is not JSON).
struct ApiReply {
  int status = 0;
  std::string contentType;
  std::string body;
  Json json;
};

/// The real API (API::Routes) over a store in a temporary folder, served by the project's HTTP
/// server on 127.0.0.1 and a free port for one test.
class ApiServer {
 public:
  /// Opens the store with `seed` as its built-in library (null: the real one).
  explicit ApiServer(const SeedLibrary* seed = nullptr);
  ~ApiServer();

  Store& store() { return *store_; }
  API& api() { return *api_; }
  int port() const { return served_->port(); }
  /// The data directory.
  std::filesystem::path dataDir() const { return fixture_.dataDir(); }

  /// Sends one request on a fresh connection; a transport failure fails the calling test and
  /// gives status 0.
  ApiReply call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::map<std::string, std::string>& headers = {});
  /// The same with a JSON body.
  ApiReply call(const std::string& method, const std::string& target, const Json& body);

 private:
  StoreFixture fixture_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<API> api_;
  std::unique_ptr<ServedHandler> served_;
};

/// `text` percent-encoded for use as one path segment ("/" becomes %2F, "\\" %5C).
std::string pathSegment(std::string_view text);

/// Every regular file below `dir` as "/"-separated paths relative to it; empty when `dir` is
/// missing.
std::set<std::string> filesBelow(const std::filesystem::path& dir);

/// A built-in library with an empty catalog, for tests that want a store without seed scripts.
const SeedLibrary& emptySeed();

}  // namespace tess::test
