/*
 * Fills an OpenSSL certificate store from the system's default certificate locations.
 */
#include <openssl/x509_vfy.h>

#include "platform/tls_roots.h"

namespace tess {

void addSystemRoots(x509_store_st* store) { X509_STORE_set_default_paths(store); }

}  // namespace tess
