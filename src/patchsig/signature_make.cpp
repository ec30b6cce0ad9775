// OpenSSL 3 marks the engine API deprecated; its PKCS#11 engine
// (libengine-pkcs11-openssl) is still Debian's way to keys held in a token.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/ui.h>

#include <cstring>
#include <memory>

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

bool LoadCerts(const char* path, STACK_OF(X509) * certs, kest::Error* err) {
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
    *err = kest::CryptoError(0, std::string(path) + " holds no certificate");
    return false;
  }
  return true;
}

// A UI that never asks: the PIN comes from the caller (the engine's "PIN"), and
// a token that wants one and has none fails instead of prompting.
int NoPrompt(UI*, UI_STRING*) { return 0; }

struct EngineRelease {
  void operator()(ENGINE* e) const {
    ENGINE_finish(e);
    ENGINE_free(e);
  }
};
struct UiMethodFree {
  void operator()(UI_METHOD* m) const { UI_destroy_method(m); }
};

// The key of a PKCS#11 URI ("pkcs11:token=...;object=..."), through OpenSSL's
// PKCS#11 engine: the key stays in its token, which signs. The engine finds the
// token's module through p11-kit; pin may be nullptr for a token without one.
// *engine keeps the engine for as long as the key is used.
KestKey TokenKey(const char* uri, const char* pin, std::unique_ptr<ENGINE, EngineRelease>* engine, kest::Error* err) {
  ENGINE_load_dynamic();
  ENGINE* e = ENGINE_by_id("pkcs11");
  if (!e) {
    *err = KestOpenSslError("OpenSSL's PKCS#11 engine cannot be loaded (Debian's libengine-pkcs11-openssl)");
    return nullptr;
  }
  if (!ENGINE_init(e)) {
    ENGINE_free(e);
    *err = KestOpenSslError("OpenSSL's PKCS#11 engine cannot be started");
    return nullptr;
  }
  engine->reset(e);
  std::unique_ptr<UI_METHOD, UiMethodFree> ui(UI_create_method("kestpatch"));
  if (!ui || UI_method_set_reader(ui.get(), NoPrompt) != 0 || (pin && !ENGINE_ctrl_cmd_string(e, "PIN", pin, 0))) {
    *err = KestOpenSslError("the PKCS#11 engine takes no PIN");
    return nullptr;
  }
  KestKey key(ENGINE_load_private_key(e, uri, ui.get(), nullptr));
  if (!key)
    *err =
        KestOpenSslError(std::string("the key ") + uri + " cannot be loaded from its token (a PIN missing or wrong?)");
  return key;
}

}  // namespace

bool KESTSignatureMake(const std::string& data, const char* certPath, const char* keyPath, const char* chainPath,
                       const char* passphrase, std::string* der, kest::Error* err) {
  KestCerts certs(sk_X509_new_null());
  if (!certs || !LoadCerts(certPath, certs.get(), err)) return false;
  KestX509 cert(sk_X509_shift(certs.get()));
  KestCerts chain(sk_X509_new_null());
  if (!chain || (chainPath && !LoadCerts(chainPath, chain.get(), err))) return false;

  // The engine outlives the key it holds.
  std::unique_ptr<ENGINE, EngineRelease> engine;
  KestKey key;
  if (strncmp(keyPath, "pkcs11:", 7) == 0) {
    key = TokenKey(keyPath, passphrase, &engine, err);
    if (!key) return false;
  } else {
    KestBio keyIn(BIO_new_file(keyPath, "r"));
    if (!keyIn) {
      *err = KestOpenSslError(std::string(keyPath) + " cannot be read");
      return false;
    }
    key.reset(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, Passphrase, const_cast<char*>(passphrase)));
    if (!key) {
      *err = KestOpenSslError(std::string("the key ") + keyPath + " cannot be loaded (a passphrase missing or wrong?)");
      return false;
    }
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    *err = kest::CryptoError(0, std::string("the key ") + keyPath + " is not the key of the certificate " + certPath);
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
