/*
 * Runs the real API for tests. A store is opened through the fixture, the API is built over that
 * store, and its routes are served by a ServedHandler on loopback. call() sends requests to that
 * handler's port. The file also has small test helpers: percent-encoding a path segment, listing
 * the files under a folder, and a seed library with an empty catalog.
 */
#include "support/api_server.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>

#include "store/store.h"
#include "support/test_tree.h"

namespace tess::test {

ApiServer::ApiServer(const SeedLibrary* seed) {
  store_ = fixture_.mustOpen(seed);
  // Throwing stops construction, so no test ever reaches a null store.
  if (!store_) throw std::runtime_error("the test store did not open");
  api_ = std::make_unique<API>(*store_);
  served_ = std::make_unique<ServedHandler>(
      [router = api_->Routes()](http::Request& req, http::Response& res) {
        router.serve(req, res);
      });
}

// The resets free the handler, the API and then the store, in that order and before fixture_ is
// destroyed.
ApiServer::~ApiServer() {
  served_.reset();  // no request may still run when the store goes
  api_.reset();
  store_.reset();
}

ApiReply ApiServer::call(const std::string& method, const std::string& target,
                         const std::string& body,
                         const std::map<std::string, std::string>& headers) {
  ApiReply out;
  Result<HttpReply> r = httpRequest(port(), method, target, headers, body);
  // ADD_FAILURE is non-fatal, so the caller gets a reply with status 0 and empty fields and the
  // test goes on.
  if (!r) {
    ADD_FAILURE() << method << " " << target << ": " << r.error().message;
    return out;
  }
  out.status = r->status;
  out.contentType = r->header("Content-Type");
  out.body = r->body;
  // A body that does not parse leaves json at its default value.
  if (Result<Json> j = parseJson(r->body)) out.json = std::move(*j);
  return out;
}

ApiReply ApiServer::call(const std::string& method, const std::string& target, const Json& body) {
  return call(method, target, dumpJson(body), {{"Content-Type", "application/json"}});
}

// Unreserved characters stay as they are. Every other byte, including each byte of a multi-byte
// UTF-8 character, becomes %XX with upper-case hex; for example '/' (0x2F) gives kHex[2] and
// kHex[15], which makes "%2F".
std::string pathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::set<std::string> filesBelow(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // The error_code overloads do not throw. A missing folder sets ec and yields an empty set, and
  // an error during the walk ends the loop with the paths collected so far.
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_regular_file())
      out.insert(std::filesystem::relative(it->path(), dir).generic_string());
  return out;
}

const SeedLibrary& emptySeed() {
  // The function-local statics are built on the first call and shared by all later callers in the
  // process. The library is built from the tree, and being constructed later it is destroyed
  // first.
  static TestTree tree({{"catalog.json", R"({"scripts":[],"docs":[]})"}});
  static SeedLibrary lib(tree.tree());
  return lib;
}

}  // namespace tess::test
