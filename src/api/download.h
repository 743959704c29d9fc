#pragma once

#include <string>
#include <string_view>

#include "http/response.h"
#include "transfer/zip_writer.h"

namespace tess {

/// A sink that streams into the answer: the first piece sends status and headers, each piece
/// goes out as it comes; an error once the client has gone.
ByteSink responseSink(http::Response& res);

/// Sets "Content-Disposition" to "attachment; filename=<name>", with control characters of
/// the name (which could end the header early) replaced by "_".
void setAttachment(http::Response& res, std::string_view name);

}  // namespace tess
