#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/tls_roots.h"

namespace tess {

void addSystemRoots(x509_store_st* store) {
  // The current user's ROOT store, which includes the machine's trusted roots.
  HCERTSTORE sys = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!sys) return;
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(sys, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x) continue;
    X509_STORE_add_cert(store, x);  // a duplicate is refused, which is fine
    X509_free(x);
  }
  ::CertCloseStore(sys, 0);
}

}  // namespace tess
