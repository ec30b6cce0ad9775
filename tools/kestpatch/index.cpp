// kestpatch index: the signed list of the release files a download server
// offers, one per model, for appliances to take only the current one.
#include "patchsig/index.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <tuple>
#include <utility>

#include "core/raii.h"
#include "kestpatch.h"
#include "patchsig/pack.h"

namespace kestpatch {

namespace {

// The serial of the index OUTDIR holds already, when it holds one: read for
// its number only (its signature is not this run's concern); *found false
// when there is none.
bool PreviousSerial(const std::string& path, bool* found, uint64_t* serial, kest::Error* err) {
  *found = false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *err = kest::OsError(errno, path);
    return false;
  }
  std::string text;
  KEST_INDEX previous;
  if (!KESTReadSmallFile(path.c_str(), KEST_INDEX_LIMIT, &text, err)) return false;
  if (!KESTIndexParse(text, &previous, err)) {
    err->message = path + ": " + err->message + ": give --serial, above the serial it had";
    return false;
  }
  *found = true;
  *serial = previous.serial;
  return true;
}

// One release file: its manifest's model, version and build (and from, for a
// delta), its size and SHA-256.
bool ReadRelease(const std::string& file, const std::string& keyring, KEST_INDEX_RELEASE* r, std::string* from,
                 kest::Error* err) {
  const size_t slash = file.find_last_of('/');
  r->name = slash == std::string::npos ? file : file.substr(slash + 1);
  if (!KESTIndexNameOk(r->name) || r->name == UPDT_INDEX_FILE || r->name == UPDT_INDEX_SIGNATURE) {
    *err = kest::FormatError(file + ": the name " + r->name + " cannot stand in an index");
    return false;
  }
  UniqueFd fd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    *err = kest::OsError(errno, file);
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = kest::OsText(EINVAL, file + ": not a release file (a patch file, kestpatch pack)");
    return false;
  }
  KEST_MANIFEST m;
  KEST_SIGNER signer;
  if (!KESTPackReadHead(fd.get(), keyring.empty() ? nullptr : keyring.c_str(), &m, &signer, err)) {
    err->message = file + ": " + err->message;
    return false;
  }
  if (!KESTIndexFieldsOk(m.model, m.version, m.build)) {
    *err = kest::FormatError(file + ": its model, version or build (" + m.model + ", " + m.version + ", " + m.build +
                             ") cannot stand in an index: visible characters, no blank");
    return false;
  }
  if (!m.from.empty() && !KESTIndexFieldsOk(m.model, m.version, m.from)) {
    *err = kest::FormatError(file + ": the build it applies to (" + m.from + ") cannot stand in an index");
    return false;
  }
  r->model = m.model;
  r->version = m.version;
  r->build = m.build;
  *from = m.from;
  if (!KESTFdSha256(fd.get(), r->sha256, &r->size, err)) {
    err->message = file + err->message;
    return false;
  }
  return true;
}

// The serial and the expiry: above the serial of the index OUTDIR holds, or
// the one --serial gives.
bool SerialAndExpiry(const IndexRequest& q, const std::string& path, KEST_INDEX* index, kest::Error* err) {
  bool found = false;
  uint64_t previous = 0;
  if (!PreviousSerial(path, &found, &previous, err)) return false;
  const time_t now = time(nullptr);
  if (q.serialGiven) {
    // Each index gets a serial of its own: two of the same serial would let a mirror choose.
    if (found && q.serial <= previous) {
      *err = kest::UsageError("--serial " + std::to_string(q.serial) + " is not above the serial " +
                              std::to_string(previous) + " of " + path);
      return false;
    }
    index->serial = q.serial;
  } else if (found) {
    if (previous == UINT64_MAX) {
      *err = kest::FormatError(path + " has the highest serial there is");
      return false;
    }
    index->serial = previous + 1;
  } else {
    index->serial = static_cast<uint64_t>(now);
  }
  index->expires = static_cast<int64_t>(now) + q.expiresIn;
  if (index->expires > KEST_INDEX_LAST_TIME) {
    *err = kest::UsageError("--expires reaches past the year 9999");
    return false;
  }
  return true;
}

using FileByName = std::map<std::string, std::string>;  // the file each name came from

// The full releases, one per model, sorted by model.
bool AddReleases(const IndexRequest& q, KEST_INDEX* index, FileByName* byName, kest::Error* err) {
  std::map<std::string, std::string> byModel;  // the file each came from
  for (const std::string& file : q.releases) {
    KEST_INDEX_RELEASE r{};
    std::string from;
    if (!ReadRelease(file, q.keyring, &r, &from, err)) return false;
    if (!from.empty()) {
      *err = kest::UsageError(file + " is a delta release (for build " + from + "): give it with --delta");
      return false;
    }
    if (auto it = byModel.find(r.model); it != byModel.end()) {
      *err = kest::FormatError(it->second + " and " + file + " are both for the model " + r.model +
                               ": an index lists one release per model");
      return false;
    }
    if (auto it = byName->find(r.name); it != byName->end()) {
      *err = kest::FormatError(it->second + " and " + file + " have the same name: an index names each file once");
      return false;
    }
    byModel[r.model] = (*byName)[r.name] = file;
    index->releases.push_back(std::move(r));
  }
  std::sort(index->releases.begin(), index->releases.end(),
            [](const KEST_INDEX_RELEASE& a, const KEST_INDEX_RELEASE& b) { return a.model < b.model; });
  return true;
}

// The deltas, each rebuilding the release the index offers its model, one
// per model and running build.
bool AddDeltas(const IndexRequest& q, KEST_INDEX* index, FileByName* byName, kest::Error* err) {
  std::map<std::pair<std::string, std::string>, std::string> byPair;
  for (const std::string& file : q.deltas) {
    KEST_INDEX_RELEASE r{};
    KEST_INDEX_DELTA d{};
    if (!ReadRelease(file, q.keyring, &r, &d.from, err)) return false;
    if (d.from.empty()) {
      *err = kest::UsageError(file + " is a full release, not a delta: give it without --delta");
      return false;
    }
    // It rebuilds the release the index offers its model, none other.
    auto release = std::find_if(index->releases.begin(), index->releases.end(),
                                [&](const KEST_INDEX_RELEASE& x) { return x.model == r.model; });
    if (release == index->releases.end() || release->build != r.build) {
      *err =
          kest::FormatError(file + " makes build " + r.build + " for " + r.model + ", which the index does not offer" +
                            (release == index->releases.end() ? "" : " (it offers build " + release->build + ")"));
      return false;
    }
    if (auto it = byPair.find({r.model, d.from}); it != byPair.end()) {
      *err = kest::FormatError(it->second + " and " + file + " are both for " + r.model + " running build " + d.from +
                               ": an index lists one delta for each");
      return false;
    }
    if (auto it = byName->find(r.name); it != byName->end()) {
      *err = kest::FormatError(it->second + " and " + file + " have the same name: an index names each file once");
      return false;
    }
    byPair[{r.model, d.from}] = (*byName)[r.name] = file;
    d.model = r.model;
    d.size = r.size;
    memcpy(d.sha256, r.sha256, sizeof d.sha256);
    d.name = r.name;
    index->deltas.push_back(std::move(d));
  }
  std::sort(index->deltas.begin(), index->deltas.end(), [](const KEST_INDEX_DELTA& a, const KEST_INDEX_DELTA& b) {
    return std::tie(a.model, a.from) < std::tie(b.model, b.from);
  });
  return true;
}

// The index's signature, checked under the keyring when one is given: an
// index the appliances with this keyring would refuse is not written.
bool SignIndex(const IndexRequest& q, const std::string& text, std::string* der, kest::Error* err) {
  std::string pass;
  if (!ReadPassphrase(q.keys, &pass, err)) return false;
  bool signedOk = KESTSignatureMake(
      text, q.keys.cert.c_str(), q.keys.key.c_str(), q.keys.chain.empty() ? nullptr : q.keys.chain.c_str(),
      q.keys.passFile.empty() && q.keys.passEnv.empty() ? nullptr : pass.c_str(), der, err);
  OPENSSL_cleanse(pass.data(), pass.size());
  if (!signedOk) return false;
  KEST_SIGNER signer;
  if (!q.keyring.empty() && !KESTSignatureVerify(text, *der, q.keyring.c_str(), &signer, err)) {
    err->message = "the index's signature does not verify under " + q.keyring + ": " + err->message;
    return false;
  }
  return true;
}

void PrintIndex(const std::string& path, const KEST_INDEX& index) {
  printf("%s: serial %llu, expires %s, %zu release%s\n", path.c_str(), static_cast<unsigned long long>(index.serial),
         KESTIndexTimeFormat(index.expires).c_str(), index.releases.size(), index.releases.size() == 1 ? "" : "s");
  for (const KEST_INDEX_RELEASE& r : index.releases)
    printf("  %s: %s (KestOS %s build %s, %lld bytes)\n", r.model.c_str(), r.name.c_str(), r.version.c_str(),
           r.build.c_str(), static_cast<long long>(r.size));
  for (const KEST_INDEX_DELTA& d : index.deltas)
    printf("  %s from build %s: %s (a delta, %lld bytes)\n", d.model.c_str(), d.from.c_str(), d.name.c_str(),
           static_cast<long long>(d.size));
}

}  // namespace

bool ParseDuration(const std::string& text, int64_t* seconds) {
  if (text.size() < 2 || text.size() > 7 || text[0] < '1' || text[0] > '9') return false;
  int64_t n = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + (text[i] - '0');
  }
  const char unit = text.back();
  const int64_t scale = unit == 'd' ? 86400 : unit == 'h' ? 3600 : unit == 'm' ? 60 : 0;
  if (scale == 0) return false;
  *seconds = n * scale;
  return true;
}

bool WriteIndex(const IndexRequest& q, kest::Error* err) {
  const std::string path = q.outdir + "/" UPDT_INDEX_FILE, sigPath = q.outdir + "/" UPDT_INDEX_SIGNATURE;
  KEST_INDEX index;
  FileByName byName;
  if (!SerialAndExpiry(q, path, &index, err) || !AddReleases(q, &index, &byName, err) ||
      !AddDeltas(q, &index, &byName, err))
    return false;
  const std::string text = KESTIndexFormat(index);
  std::string der;
  if (!SignIndex(q, text, &der, err)) return false;
  if (!WriteNew(path, text, err) || !WriteNew(sigPath, der, err)) return false;
  PrintIndex(path, index);
  return true;
}

}  // namespace kestpatch
