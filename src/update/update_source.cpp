#include "update/update_source.h"

#include <cctype>

#include "store/store.h"
#include "update/build_settings.h"

namespace tess {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool startsWithFolded(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string builtinSource() { return kBuiltinUpdateSource; }

std::string effectiveSource(const Store& store) {
  std::string own = trimSpace(store.Config().updateSource);
  return own.empty() ? builtinSource() : own;
}

bool isHttpAddress(std::string_view address) {
  for (char c : address)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  // The scheme's letter case does not matter in an address.
  std::string_view rest;
  if (startsWithFolded(address, "http://"))
    rest = address.substr(7);
  else if (startsWithFolded(address, "https://"))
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
