#pragma once

#include <string_view>

#include "core/embedded.h"
#include "http/request.h"
#include "http/response.h"

namespace tess::http {

/// The content type for a file name by its extension ("application/octet-stream" if unknown).
std::string_view contentTypeFor(std::string_view name);

/// Serves `tree` as a static file server does: folders answer their index.html, ".../index.html"
/// redirects to "./", a folder without its final "/" redirects to the name with it, byte
/// ranges give 206 (416 when none can be met), anything else answers 404 "404 page not found".
/// The method is not looked at; HEAD drops the body through the Response.
void serveTree(const EmbeddedTree& tree, Request& req, Response& res);

}  // namespace tess::http
