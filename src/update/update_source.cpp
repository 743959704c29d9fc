/*
 * Chooses the update source, preferring the stored setting over the build's default, and checks
 * that an address has the rough shape of an http or https URL with a host.
 */
#include "update/update_source.h"

#include "core/text.h"
#include "store/store.h"
#include "update/build_settings.h"

namespace tess {

std::string builtinSource() { return kBuiltinUpdateSource; }

std::string effectiveSource(const Store& store) {
  std::string own(trimSpace(store.Config().updateSource));
  return own.empty() ? builtinSource() : own;
}

bool isHttpAddress(std::string_view address) {
  for (char c : address)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  // The scheme's letter case does not matter in an address.
  std::string_view rest;
  if (startsWithNoCase(address, "http://"))
    rest = address.substr(7);
  else if (startsWithNoCase(address, "https://"))
    rest = address.substr(8);
  else
    return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return !host.empty();
}

}  // namespace tess
