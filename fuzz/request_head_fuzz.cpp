// Request heads as a client may send them: the request line and header block, parsed as a
// connection parses them, then taken apart as the router and the cross-site check do.
#include "fuzz/fuzz_util.h"
#include "http/connection.h"
#include "http/cross_site.h"
#include "http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto head = tess::http::parseRequestHead(tess::fuzz::asText(data, size));
  if (!head.ok()) {
    const std::string& why = head.error().message;
    if (why.empty()) tess::fuzz::fail("a refused head without a reason");
    return 0;
  }
  std::string host(head->base()[boost::beast::http::field::host]);
  tess::http::Request req(std::move(*head));
  req.setListenLoopback(true);
  if (req.path().size() + req.rawQuery().size() > req.target().size())
    tess::fuzz::fail("path and query longer than the target");
  (void)req.query("id");
  (void)req.query("name");
  (void)req.header("Origin");
  (void)req.hasHeader("Expect");
  (void)tess::http::isLoopbackHost(host);
  (void)tess::http::sameOrigin(req.header("Origin"), host);
  (void)tess::http::crossSiteRequest(req);
  auto body = req.body(1 << 20);
  if (!body.ok()) tess::fuzz::fail("a parsed head without a body to read");
  return 0;
}
