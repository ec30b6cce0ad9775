/*
 * Turns OpenSSL's error queue and X.509 names into readable text.
 */
#include "patchsig/openssl_util.h"

// Empties the thread's error queue, so a later call does not report these entries again. With an
// empty queue the text is just what and the code 0.
kest::Error KestOpenSslError(const std::string& what) {
  std::string text = what;
  const char* data = nullptr;
  int flags = 0;
  unsigned long last = 0;
  std::string detail;
  // The last entry is the most specific; its data names a verification error.
  while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    last = e;
    // Copied at once, since the data belongs to the queue; it is text only when ERR_TXT_STRING is
    // set.
    detail = (flags & ERR_TXT_STRING) && data ? data : "";
  }
  if (last) {
    const char* reason = ERR_reason_error_string(last);
    text += std::string(": ") + (reason ? reason : "error " + std::to_string(ERR_GET_REASON(last)));
    if (!detail.empty()) text += " (" + detail + ")";
  }
  return kest::CryptoError(static_cast<int>(last), text);
}

std::string KestNameLine(const X509_NAME* name) {
  KestBio out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* p = nullptr;
  // The BIO keeps ownership of p, and the bytes have no terminating zero, so the length must be
  // passed on.
  long n = BIO_get_mem_data(out.get(), &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : "";
}
