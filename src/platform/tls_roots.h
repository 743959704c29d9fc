#pragma once

// Where TLS peers' certificates are checked against. Linux keeps its roots in files that
// OpenSSL finds by itself; Windows keeps them in the system's certificate store, which
// OpenSSL cannot read.

struct x509_store_st;

namespace tess {

/// Adds the system's trusted root certificates to an OpenSSL certificate store.
void addSystemRoots(x509_store_st* store);

/// Whether the HTTP client must ask curl for the system's certificate store
/// (CURLSSLOPT_NATIVE_CA) rather than a bundle file.
#ifdef _WIN32
inline constexpr bool kCurlUsesSystemStore = true;
#else
inline constexpr bool kCurlUsesSystemStore = false;
#endif

}  // namespace tess
