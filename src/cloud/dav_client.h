#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "net/http_client.h"
#include "store/records.h"

namespace tess {

/// Pauses the calling thread between attempts; tests pass one that records instead of sleeping.
using DavPause = std::function<void(std::chrono::milliseconds)>;

/// How WebDAV requests are sent; the defaults are the production ones.
struct DavOptions {
  /// Limit of one attempt: connecting, sending, redirects and reading the whole answer.
  std::chrono::milliseconds timeout{120'000};
  /// Attempts for failures without an answer that are worth repeating.
  int attempts = 3;
  /// The pause before attempt n+1 is n times this.
  std::chrono::milliseconds pauseStep{600};
  /// Empty means sleeping.
  DavPause pause;
};

/// One backup file on the server, as the page lists it.
struct CloudItem {
  std::string name;
  int64_t size = 0;
  Time modified;
};

/// CloudItem in its answer form: name, size, modified.
Json toJson(const CloudItem& v);

/// The PROPFIND body of the connection test and the listing (137 bytes).
extern const std::string_view kPropfindBody;
/// Largest listing read: 8 MiB.
inline constexpr int64_t kMaxDavListing = 8ll << 20;

/// The address of `elems` below the settings' base address: every element trimmed of "/" and
/// joined with one "/"; with no elements the base address without its trailing "/". Characters
/// a request path cannot carry are percent-encoded by the HTTP client when sending.
std::string davURL(const std::vector<std::string>& elems, const CloudBackup& c);

/// True when a failure without an answer may pass on a new attempt, by its kind: refused,
/// reset, timed out, unresolved or unreachable; never certificate or TLS failures.
bool transientNetErr(const NetError& e);

/// The failure as the operator's message: the client's text, a line feed and a hint at what
/// to check (local firewall, time-out, refused port, broken connection, DNS, TLS); the text
/// alone when no hint fits. Ok for a NetError of kind None. The errno stays in the error.
Status netErrHint(const NetError& e);

/// The error of an unexpected status: the authentication message for 401 and 403.
Error davErr(const HttpResponse& r);

/// The WebDAV conversations of the cloud backup. Keeps nothing between calls but its options;
/// every request uses an HTTP client of its own, so any thread may call it.
class DavClient {
 public:
  explicit DavClient(DavOptions opts = {}) : opts_(std::move(opts)) {}

  /// Sends one WebDAV request: Basic authentication when a user or password is set, the Depth
  /// header when `depth` is not empty, the XML content type for PROPFIND. Any HTTP answer,
  /// whatever its status, is returned; failures without an answer are tried again (at most
  /// `attempts` times in all) when transientNetErr says so, and the last one comes back
  /// through netErrHint. At most `maxBody` bytes of the answer are kept (<0: all). The body is
  /// taken by value so that a large package can be moved in rather than copied.
  Result<HttpResponse> dav(const std::string& method, const std::string& url, std::string body,
                           std::string_view depth, const CloudBackup& c,
                           int64_t maxBody = 1 << 20) const;

  /// Creates the remote folder `c.dir` level by level with MKCOL; existing levels pass.
  Status ensureDir(const CloudBackup& c) const;

  /// PROPFIND with depth 0 on the base address: ok for 207, 200 and 204.
  Status test(const CloudBackup& c) const;

  /// The backups in the remote folder (names "tessaline-*.zip", folders left out), newest first.
  Result<std::vector<CloudItem>> list(const CloudBackup& c) const;

 private:
  DavOptions opts_;
};

/// Reads a multistatus document into the backups it lists, newest first; the error is the
/// XML reader's or the size field's message.
Result<std::vector<CloudItem>> parseDavListing(std::string_view xml);

/// An HTTP date in any of the three forms HTTP/1.1 allows (RFC 1123, RFC 850, asctime).
std::optional<Time> parseHTTPDate(std::string_view text);

}  // namespace tess
