#include "updater/arrival/release_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "contract/admission.h"
#include "contract/result.h"
#include "core/file.h"
#include "core/raii.h"

namespace {

// A path under root as the messages show it, "/" standing for the running system's.
std::string Shown(const char* root, const std::string& path) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + path;
}

// A folder of the record's path is ours and nobody else may change it; the
// record's own folder nobody else may even enter.
bool Trusted(int fd, bool last, const std::string& shown, kest::Error* err) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = kest::OsError(errno, shown);
    return false;
  }
  if (st.st_uid != geteuid()) {
    *err = kest::OsText(EPERM, shown + " is not root's");
    return false;
  }
  if ((st.st_mode & (last ? 077 : 022)) != 0) {
    *err = kest::OsText(EPERM, shown + (last ? " is open to other users" : " is writable by other users"));
    return false;
  }
  return true;
}

// The record's folder under root, opened a part at a time, never through a
// link. With make, a part that is missing is made (its parent flushed);
// without, a missing part gives no descriptor and *missing.
UniqueFd StateDir(const char* root, bool make, bool* missing, kest::Error* err) {
  *missing = false;
  UniqueFd dir(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    *err = kest::OsError(errno, root);
    return UniqueFd();
  }
  const std::string path = UPDT_INDEX_STATE_DIR;
  for (size_t start = path.find_first_not_of('/'); start < path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start), shown = Shown(root, path.substr(0, slash));
    const bool last = slash == path.size();
    auto openPart = [&] {
      return UniqueFd(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    UniqueFd next = openPart();
    if (!next && errno == ENOENT && make) {
      if ((mkdirat(dir.get(), part.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) || fsync(dir.get()) != 0) {
        *err = kest::OsError(errno, shown + " cannot be made");
        return UniqueFd();
      }
      next = openPart();
    }
    if (!next) {
      if (errno == ENOENT) {
        *missing = true;
      } else {
        *err = errno == ELOOP || errno == ENOTDIR ? kest::OsText(errno, shown + " is a link or not a folder")
                                                  : kest::OsError(errno, shown);
      }
      return UniqueFd();
    }
    if (!Trusted(next.get(), last, shown, err)) return UniqueFd();
    dir = std::move(next);
    start = slash + 1;
  }
  return dir;
}

// The record in its folder dirFd; 0 when it is not there.
bool ReadRecord(int dirFd, const std::string& shown, uint64_t* serial, kest::Error* err) {
  UniqueFd fd(openat(dirFd, UPDT_INDEX_SERIAL_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      *serial = 0;
      return true;
    }
    *err = errno == ELOOP ? kest::OsText(errno, shown + " is a link") : kest::OsError(errno, shown);
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *err = kest::OsError(errno, shown);
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    *err = kest::OsText(EPERM, shown + " is not a file of root's alone (mode 0600, one link)");
    return false;
  }
  std::string text;
  if (!KESTReadSmallFd(fd.get(), shown.c_str(), 32, &text, err)) return false;
  if (text.empty() || text.back() != '\n' || !KESTIndexSerialParse(text.substr(0, text.size() - 1), serial)) {
    *err = kest::FormatError(shown + " does not hold a serial");
    return false;
  }
  return true;
}

}  // namespace

bool UPDTIndexSerialRead(const char* root, uint64_t* serial, kest::Error* err) {
  bool missing = false;
  UniqueFd dir = StateDir(root, false, &missing, err);
  if (!dir) {
    *serial = 0;
    return missing;
  }
  return ReadRecord(dir.get(), Shown(root, UPDT_INDEX_SERIAL_PATH), serial, err);
}

bool UPDTIndexRecordSerial(const char* root, uint64_t serial, kest::Error* err) {
  bool missing = false;
  UniqueFd dir = StateDir(root, true, &missing, err);
  if (!dir) return false;
  const std::string shown = Shown(root, UPDT_INDEX_SERIAL_PATH);
  uint64_t recorded = 0;
  if (!ReadRecord(dir.get(), shown, &recorded, err)) return false;
  if (serial <= recorded) return true;
  // A fixed name in a folder only root enters: one left by a power cut is ours to replace.
  const std::string text = std::to_string(serial) + "\n";
  const int replaced = VLIBCFileReplaceAt(dir.get(), UPDT_INDEX_SERIAL_NAME, UPDT_INDEX_SERIAL_NAME ".new", text.data(),
                                          text.size(), 0600);
  if (replaced < 1) {
    *err = kest::OsError(errno, shown + (replaced < 0 ? " cannot be written" : " cannot be flushed"));
    return false;
  }
  return true;
}

int UPDTIndexAdmit(const std::string& text, const std::string& der, const char* keyringPath, const char* model,
                   int64_t now, const char* root, UPDTIndexChoice* chosen, kest::Error* err) {
  *chosen = UPDTIndexChoice();
  if (text.size() > KEST_INDEX_LIMIT || der.size() > KEST_SIGNATURE_LIMIT) {
    *err = kest::FormatError(UPDT_INDEX_FILE " or its signature is too large");
    return UPDT_ERR_NOT_AUTHENTIC;
  }
  // Nothing of the text is read before its signature is checked.
  KEST_SIGNER signer;
  if (!KESTSignatureVerify(text, der, keyringPath, &signer, err)) {
    err->message = UPDT_INDEX_FILE " is not authentic: " + err->message;
    return UPDT_ERR_NOT_AUTHENTIC;
  }
  KEST_INDEX index;
  if (!KESTIndexParse(text, &index, err)) {
    err->message = UPDT_INDEX_FILE ": " + err->message;
    return UPDT_ERR_NOT_AUTHENTIC;
  }
  const std::string serial = std::to_string(index.serial);
  if (now >= index.expires) {
    *err = kest::FormatError(UPDT_INDEX_FILE " (serial " + serial + ") expired at " +
                             KESTIndexTimeFormat(index.expires) + "; the appliance's clock says " +
                             (KESTIndexTimeFormat(now).empty() ? std::to_string(now) : KESTIndexTimeFormat(now)));
    return UPDT_ERR_INDEX_STALE;
  }
  uint64_t highest = 0;
  if (!UPDTIndexSerialRead(root, &highest, err)) {
    err->message = "the highest serial taken cannot be read: " + err->message;
    return UPDT_ERR_INDEX_STALE;
  }
  if (index.serial < highest) {
    *err = kest::FormatError(UPDT_INDEX_FILE " has serial " + serial + ", below the serial " + std::to_string(highest) +
                             " of an index taken before: an older index served again");
    return UPDT_ERR_INDEX_STALE;
  }
  for (const KEST_INDEX_RELEASE& r : index.releases) {
    if (!UPDTSameModel(model, r.model.c_str())) continue;
    chosen->release = r;
    chosen->serial = index.serial;
    chosen->expires = index.expires;
    chosen->deltas.clear();
    for (const KEST_INDEX_DELTA& d : index.deltas)
      if (d.model == r.model) chosen->deltas.push_back(d);
    return 0;
  }
  *err = kest::FormatError(UPDT_INDEX_FILE " (serial " + serial + ") has no release for the model " + model);
  return UPDT_ERR_INDEX_NO_RELEASE;
}
