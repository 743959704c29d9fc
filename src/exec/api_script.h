#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "store/records.h"

namespace tess {

/// What a response must satisfy; every part is optional.
struct ApiExpect {
  /// Expected status; 0 means no check.
  int64_t status = 0;
  /// Text the body must contain, placeholders not yet replaced.
  std::string contains;
  /// Path into the response's JSON → expected value.
  std::vector<std::pair<std::string, Json>> json;
};

/// One request of an API-test document.
struct ApiRequest {
  std::string name;
  std::string method;
  std::string url;
  StrMap headers;
  std::string body;
  ApiExpect expect;
  /// Variable name → path into the response's JSON.
  StrMap save;
};

/// An API-test document (a catalog file ending in ".api.json").
struct ApiScript {
  StrMap vars;
  std::vector<ApiRequest> requests;
};

/// Decodes a document strictly by type: keys match their names without regard to letter case
/// (an exact match first), unknown keys are ignored, a value of the wrong kind fails the whole
/// document with the decoder's message.
Result<ApiScript> decodeAPIScript(std::string_view text);

/// The run's variables: the document's `vars`, then every non-empty entry of the run's `env`.
StrMap apiVariables(const ApiScript& doc, const StrMap& env);

/// `text` with every "{{name}}" whose name is a variable replaced by its value; other
/// placeholders stay as written. Replaced values are not scanned again.
std::string replacePlaceholders(std::string_view text, const StrMap& vars);

/// A header name in canonical form ("content-type" → "Content-Type"); a name that is not a
/// valid header token is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

/// True when `name` is a non-empty header token.
bool validHeaderName(std::string_view name);

/// True when `value` holds no control byte but tab: a value that could end the header line
/// must never reach the wire.
bool validHeaderValue(std::string_view value);

}  // namespace tess
