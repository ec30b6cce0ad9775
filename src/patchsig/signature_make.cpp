#include <openssl/crypto.h>

#include <cstring>

#include "patchsig/openssl_util.h"
#include "patchsig/patchsig.h"

namespace {

// The passphrase comes from the caller only: never a prompt on the terminal,
// and a key that needs one and has none fails.
int Passphrase(char* buf, int size, int, void* u) {
  const char* pass = static_cast<const char*>(u);
  if (!pass) return -1;
  size_t len = strlen(pass);
  if (len > static_cast<size_t>(size)) return -1;
  memcpy(buf, pass, len);
  return static_cast<int>(len);
}

bool LoadCerts(const char* path, STACK_OF(X509) * certs, std::string* err) {
  KestBio in(BIO_new_file(path, "r"));
  if (!in) {
    *err = KestOpenSslError(std::string(path) + " cannot be read");
    return false;
  }
  int n = 0;
  while (X509* x = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(certs, x);
    ++n;
  }
  ERR_clear_error();  // the end of the file
  if (n == 0) {
    *err = std::string(path) + " holds no certificate";
    return false;
  }
  return true;
}

}  // namespace

bool KESTSignatureMake(const std::string& data, const char* certPath, const char* keyPath, const char* chainPath,
                       const char* passphrase, std::string* der, std::string* err) {
  KestCerts certs(sk_X509_new_null());
  if (!certs || !LoadCerts(certPath, certs.get(), err)) return false;
  KestX509 cert(sk_X509_shift(certs.get()));
  KestCerts chain(sk_X509_new_null());
  if (!chain || (chainPath && !LoadCerts(chainPath, chain.get(), err))) return false;

  KestBio keyIn(BIO_new_file(keyPath, "r"));
  if (!keyIn) {
    *err = KestOpenSslError(std::string(keyPath) + " cannot be read");
    return false;
  }
  KestKey key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, Passphrase, const_cast<char*>(passphrase)));
  if (!key) {
    *err = KestOpenSslError(std::string("the key ") + keyPath + " cannot be loaded (a passphrase missing or wrong?)");
    return false;
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    *err = std::string("the key ") + keyPath + " is not the key of the certificate " + certPath;
    return false;
  }
  KestBio in = KestMemBio(data);
  KestCms cms(CMS_sign(cert.get(), key.get(), chain.get(), in.get(), CMS_DETACHED | CMS_BINARY));
  if (!cms) {
    *err = KestOpenSslError("signing failed");
    return false;
  }
  KestBio out(BIO_new(BIO_s_mem()));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) {
    *err = KestOpenSslError("the signature cannot be written");
    return false;
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  der->assign(p, static_cast<size_t>(n));
  return true;
}
