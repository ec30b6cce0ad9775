#include <openssl/x509v3.h>

#include "patchsig/openssl_util.h"
#include "patchsig/patchsig.h"

namespace {

// The keyring's certificates are the trust anchors; its CRLs, when it has
// any, are checked for every certificate of the chain.
bool LoadKeyring(const char* path, X509_STORE* store, kest::Error* err) {
  KestInfos infos = KestKeyringRead(path, err);
  if (!infos) return false;
  int certs = 0, crls = 0;
  bool ok = true;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509) {
      ok = ok && X509_STORE_add_cert(store, info->x509) == 1;
      ++certs;
    }
    if (info->crl) {
      ok = ok && X509_STORE_add_crl(store, info->crl) == 1;
      ++crls;
    }
  }
  if (!ok || certs == 0) {
    *err = ok ? kest::CryptoError(0, std::string("the keyring ") + path + " holds no certificate")
              : KestOpenSslError(std::string("the keyring ") + path + " cannot be loaded");
    return false;
  }
  // A revocation list that could not be put to use would let a revoked key sign.
  if (crls > 0 && X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL) != 1) {
    *err = KestOpenSslError(std::string("the revocation lists of ") + path + " cannot be checked");
    return false;
  }
  return true;
}

// A certificate that names extended key usages must name code signing; one that
// names none may sign (as a plain CA-issued signing certificate does).
bool MaySign(X509* cert) {
  // The flag says the extension is present; without it there is no usage list to test.
  if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE)) return true;
  return (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) != 0;
}

// The format asks for SHA-256 or stronger: a signature over a SHA-1 or MD5
// digest of the manifest is refused, however well it chains.
bool DigestStrong(CMS_ContentInfo* cms, kest::Error* err) {
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  if (!infos || sk_CMS_SignerInfo_num(infos) == 0) {
    *err = kest::CryptoError(0, "the signature names no signer");
    return false;
  }
  // Every signer has to pass: one SHA-256 signer does not make up for a SHA-1 signer beside it.
  for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, i), nullptr, nullptr, &digest, nullptr);
    const ASN1_OBJECT* obj = nullptr;
    if (digest) X509_ALGOR_get0(&obj, nullptr, nullptr, digest);
    const int nid = obj ? OBJ_obj2nid(obj) : NID_undef;
    // A closed list, not a comparison of strength: SHA-224 is refused, and so is a digest OpenSSL
    // does not know, which arrives here as NID_undef.
    if (nid != NID_sha256 && nid != NID_sha384 && nid != NID_sha512) {
      *err = kest::CryptoError(0, std::string("the signature's digest is ") +
                                      (nid == NID_undef ? "unknown" : OBJ_nid2sn(nid)) +
                                      ": only SHA-256 or stronger is taken");
      return false;
    }
  }
  return true;
}

}  // namespace

bool KESTSignatureVerify(const std::string& data, const std::string& der, const char* keyringPath, KEST_SIGNER* signer,
                         kest::Error* err) {
  KestStore store(X509_STORE_new());
  if (!store || !LoadKeyring(keyringPath, store.get(), err)) return false;
  // Whether a certificate may sign patches is decided by MaySign below, not by
  // OpenSSL's S/MIME purpose (which asks for e-mail protection).
  if (X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1) {
    *err = KestOpenSslError("the certificates' purpose cannot be set");
    return false;
  }
  KestBio sigIn = KestMemBio(der);
  KestCms cms(d2i_CMS_bio(sigIn.get(), nullptr));
  if (!cms) {
    *err = KestOpenSslError("the signature is not a CMS signature");
    return false;
  }
  if (!CMS_is_detached(cms.get())) {
    *err = kest::CryptoError(0, "the signature carries its content: only a detached signature is taken");
    return false;
  }
  if (!DigestStrong(cms.get(), err)) return false;
  KestBio content = KestMemBio(data);
  if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
    *err = KestOpenSslError("the signature does not verify");
    return false;
  }
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  bool ok = signers && sk_X509_num(signers) > 0;
  for (int i = 0; ok && i < sk_X509_num(signers); ++i) {
    X509* s = sk_X509_value(signers, i);
    if (!MaySign(s)) {
      *err = kest::CryptoError(
          0, "the signing certificate " + KestNameLine(X509_get_subject_name(s)) + " is not for code signing");
      ok = false;
    } else if (i == 0 && signer) {
      signer->subject = KestNameLine(X509_get_subject_name(s));
      signer->issuer = KestNameLine(X509_get_issuer_name(s));
    }
  }
  if (!signers) *err = kest::CryptoError(0, "the signature names no signer");
  sk_X509_free(signers);
  return ok;
}

// Verifies nothing: the names are what the signature claims, not proof of who made it.
bool KESTSignatureSigner(const std::string& der, KEST_SIGNER* signer, kest::Error* err) {
  KestBio sigIn = KestMemBio(der);
  KestCms cms(d2i_CMS_bio(sigIn.get(), nullptr));
  if (!cms) {
    *err = KestOpenSslError("the signature is not a CMS signature");
    return false;
  }
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  bool found = false;
  // A signer entry refers to its certificate by issuer and serial number or by key identifier, so
  // each entry is compared with the certificates carried along; the first match ends both loops.
  for (int i = 0; !found && infos && i < sk_CMS_SignerInfo_num(infos); ++i)
    for (int j = 0; !found && certs && j < sk_X509_num(certs); ++j) {
      X509* c = sk_X509_value(certs, j);
      if (CMS_SignerInfo_cert_cmp(sk_CMS_SignerInfo_value(infos, i), c) == 0) {
        signer->subject = KestNameLine(X509_get_subject_name(c));
        signer->issuer = KestNameLine(X509_get_issuer_name(c));
        found = true;
      }
    }
  // CMS_get1_certs handed out references of its own, so here the certificates are released
  // together with the list.
  sk_X509_pop_free(certs, X509_free);
  if (!found) *err = kest::CryptoError(0, "the signature carries no signing certificate");
  return found;
}
