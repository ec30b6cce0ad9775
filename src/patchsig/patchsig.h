// The signed manifest of a patch: every file of the patch directory with its
// size and SHA-256, and the patch's version fields, signed with a detached CMS
// signature that must chain to a certificate authority of the appliance's
// keyring. Written by kestpatch, checked by the updater before and while it
// uses the patch. The cryptography is OpenSSL's.
//
// Failures are told in *err (core/error_value.h; its message one line, no
// trailing period); the callers log it or print it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contract/patch_layout.h"  // the manifest's and the signature's names
#include "core/error_value.h"

// The manifest's first line.
#define KEST_MANIFEST_MAGIC "kest-manifest 1"

enum : int { KEST_SHA256_SIZE = 32 };
// The largest manifest and signature read.
enum : size_t { KEST_MANIFEST_LIMIT = 16 << 20, KEST_SIGNATURE_LIMIT = 1 << 20 };

struct KEST_MANIFEST_FILE {
  std::string path;  // relative to the patch directory, '/' between folders
  int64_t size;
  unsigned char sha256[KEST_SHA256_SIZE];
};

struct KEST_MANIFEST {
  std::string version;                    // VERSION's productversion
  std::string build;                      // VERSION's buildnumber
  std::string model;                      // VERSION's unique
  std::string from;                       // a delta release: the build it applies to; empty for a full release
  std::vector<KEST_MANIFEST_FILE> files;  // sorted by path, each once
};

// Whether a relative path may stand in a manifest: no empty, "." or ".."
// part, no leading '/', no control character, in at most
// UPDT_PATCH_MAX_DEPTH folders.
[[nodiscard]] bool KESTManifestPathOk(const std::string& path);

// Parses a manifest's text. False, with the line at fault in *err, for anything
// that is not exactly the format (docs/patch-format.md).
[[nodiscard]] bool KESTManifestParse(const std::string& text, KEST_MANIFEST* m, kest::Error* err);

// The manifest's text; files must be sorted and unique (as KESTManifestScan makes them).
[[nodiscard]] std::string KESTManifestFormat(const KEST_MANIFEST& m);

// Every regular file below dir except the manifest and its signature, hashed,
// into m->files. False for a link, device, FIFO or socket anywhere below dir,
// or a file that cannot be read.
[[nodiscard]] bool KESTManifestScan(const char* dir, KEST_MANIFEST* m, kest::Error* err);

// The entry for a relative path, or nullptr.
const KEST_MANIFEST_FILE* KESTManifestFind(const KEST_MANIFEST& m, const std::string& path);

// SHA-256 and size of the regular file at path (a link is not followed).
[[nodiscard]] bool KESTFileSha256(const char* path, unsigned char digest[KEST_SHA256_SIZE], int64_t* size,
                                  kest::Error* err);

// A SHA-256 as the manifest, the release index and the hand-over record
// spell it: 64 lower-case hex digits. The parse takes exactly that form.
[[nodiscard]] std::string KESTSha256Hex(const unsigned char digest[KEST_SHA256_SIZE]);
[[nodiscard]] bool KESTSha256HexParse(std::string_view hex, unsigned char digest[KEST_SHA256_SIZE]);

// The same of the regular file open at fd, read from its start; err's message
// starts with ": " or " is", to follow the file's name.
[[nodiscard]] bool KESTFdSha256(int fd, unsigned char digest[KEST_SHA256_SIZE], int64_t* size, kest::Error* err);

// SHA-256 of bytes fed as they pass (OpenSSL's EVP), with their count.
typedef struct evp_md_ctx_st EVP_MD_CTX;
class KestSha256 {
 public:
  KestSha256();
  ~KestSha256();
  KestSha256(const KestSha256&) = delete;
  KestSha256& operator=(const KestSha256&) = delete;
  // False when OpenSSL could not start a digest.
  bool Ready() const { return !failed_; }
  void Update(const void* bytes, size_t len);
  // False when OpenSSL failed at any point.
  [[nodiscard]] bool Final(unsigned char digest[KEST_SHA256_SIZE]);
  // Takes other's state (bytes hashed so far, size), so that a hash can be put
  // back to where it stood; false when OpenSSL cannot copy it.
  [[nodiscard]] bool CopyFrom(const KestSha256& other);
  int64_t Size() const { return size_; }

 private:
  EVP_MD_CTX* ctx_;
  bool failed_ = false;
  int64_t size_ = 0;
};

// The digest and size match the manifest's entry for rel; otherwise *err says
// "<shown> is not the <rel> of the manifest" (or that rel is not listed).
[[nodiscard]] bool KESTManifestDigestMatches(const KEST_MANIFEST& m, const std::string& rel,
                                             const unsigned char* digest, int64_t size, const std::string& shown,
                                             kest::Error* err);

// The file at path is the one the manifest lists as rel: same size, same hash.
[[nodiscard]] bool KESTManifestFileMatches(const KEST_MANIFEST& m, const std::string& rel, const char* path,
                                           kest::Error* err);

// The tree at dir holds exactly the manifest's files (relative to prefix, "" for
// the whole patch), each intact. An unlisted file fails, as does a listed one missing.
[[nodiscard]] bool KESTManifestTreeMatches(const KEST_MANIFEST& m, const char* dir, const std::string& prefix,
                                           kest::Error* err);

// A detached CMS signature (DER) of data, made with the signing certificate and
// key (PEM), with the certificates of chainPath (PEM, may be nullptr) included.
// passphrase may be nullptr for a key that has none.
[[nodiscard]] bool KESTSignatureMake(const std::string& data, const char* certPath, const char* keyPath,
                                     const char* chainPath, const char* passphrase, std::string* der, kest::Error* err);

// Who signed: the signing certificate's subject and issuer, one line each.
struct KEST_SIGNER {
  std::string subject;
  std::string issuer;
};

// The signature der is a valid signature of data by a certificate that chains
// to a certificate authority of the keyring (PEM; CRLs in it are checked).
[[nodiscard]] bool KESTSignatureVerify(const std::string& data, const std::string& der, const char* keyringPath,
                                       KEST_SIGNER* signer, kest::Error* err);

// A certificate authority of a keyring, as a report shows it.
struct KEST_AUTHORITY {
  std::string subject;    // one line
  int64_t notBefore = 0;  // its validity, seconds since 1970 (UTC)
  int64_t notAfter = 0;
};

// The certificates of the keyring at path (PEM), in its order (its CRLs are
// left out). False when it cannot be read, is not PEM or holds no certificate.
[[nodiscard]] bool KESTKeyringAuthorities(const char* path, std::vector<KEST_AUTHORITY>* out, kest::Error* err);

// The signer of der without any check (for reports).
[[nodiscard]] bool KESTSignatureSigner(const std::string& der, KEST_SIGNER* signer, kest::Error* err);

// Reads a whole (small) file into *text.
[[nodiscard]] bool KESTReadSmallFile(const char* path, size_t limit, std::string* text, kest::Error* err);

// The same of the regular file open at fd (read from its start); *err names shown.
[[nodiscard]] bool KESTReadSmallFd(int fd, const char* shown, size_t limit, std::string* text, kest::Error* err);

// The manifest's version fields are those of the VERSION file at path.
[[nodiscard]] bool KESTManifestVersionMatches(const KEST_MANIFEST& m, const char* path, kest::Error* err);

// The check of a recovery copy, which holds some of a patch's files with the
// manifest and its signature: the signature, the version fields, and each file
// it holds but its own checksum list, which must be listed and intact; *held
// counts them.
[[nodiscard]] bool KESTPatchVerifyCopy(const char* dir, const char* keyringPath, KEST_MANIFEST* m, KEST_SIGNER* signer,
                                       size_t* held, kest::Error* err);

// The whole check of a patch directory against a keyring: the signature, the
// version fields against VERSION, every file. Fills m for checks at the point of use.
[[nodiscard]] bool KESTPatchVerify(const char* dir, const char* keyringPath, KEST_MANIFEST* m, KEST_SIGNER* signer,
                                   kest::Error* err);
