#include <ctime>

#include "patchsig/openssl_util.h"
#include "patchsig/patchsig.h"

namespace {

bool Seconds(const ASN1_TIME* t, int64_t* out) {
  struct tm tm = {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *out = static_cast<int64_t>(timegm(&tm));
  return true;
}

}  // namespace

bool KESTKeyringAuthorities(const char* path, std::vector<KEST_AUTHORITY>* out, kest::Error* err) {
  KestInfos infos = KestKeyringRead(path, err);
  if (!infos) return false;
  std::vector<KEST_AUTHORITY> found;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* cert = sk_X509_INFO_value(infos.get(), i)->x509;
    if (!cert) continue;
    KEST_AUTHORITY a;
    a.subject = KestNameLine(X509_get_subject_name(cert));
    if (!Seconds(X509_get0_notBefore(cert), &a.notBefore) || !Seconds(X509_get0_notAfter(cert), &a.notAfter)) {
      *err = KestOpenSslError("the validity of " + a.subject + " in the keyring " + path + " cannot be read");
      return false;
    }
    found.push_back(std::move(a));
  }
  if (found.empty()) {
    *err = kest::CryptoError(0, std::string("the keyring ") + path + " holds no certificate");
    return false;
  }
  *out = std::move(found);
  return true;
}
