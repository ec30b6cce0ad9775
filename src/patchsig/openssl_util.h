// OpenSSL's holders and error text, for the signature operations.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "core/error_value.h"

struct KestBioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KestCmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct KestX509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KestStoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct KestKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct KestCertsFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using KestBio = std::unique_ptr<BIO, KestBioFree>;
using KestCms = std::unique_ptr<CMS_ContentInfo, KestCmsFree>;
using KestX509 = std::unique_ptr<X509, KestX509Free>;
using KestStore = std::unique_ptr<X509_STORE, KestStoreFree>;
using KestKey = std::unique_ptr<EVP_PKEY, KestKeyFree>;
using KestCerts = std::unique_ptr<STACK_OF(X509), KestCertsFree>;
struct KestInfosFree {
  void operator()(STACK_OF(X509_INFO) * s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};
using KestInfos = std::unique_ptr<STACK_OF(X509_INFO), KestInfosFree>;

// what, then OpenSSL's reason for the last failure (and its detail, such as
// the certificate verification error); the error queue is emptied.
kest::Error KestOpenSslError(const std::string& what);

// A memory BIO reading bytes that outlive it.
inline KestBio KestMemBio(const std::string& bytes) {
  return KestBio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// A certificate name on one line.
std::string KestNameLine(const X509_NAME* name);

// The entries (certificates, CRLs) of the keyring at path (PEM), read whole
// first: a FIFO or a device in its place is refused at once, never waited on.
// nullptr, with *err, when it cannot be read or is not PEM.
KestInfos KestKeyringRead(const char* path, kest::Error* err);
