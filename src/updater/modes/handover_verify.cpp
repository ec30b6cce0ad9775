// The hand-over record read back and each of its files compared with the
// volume: what --handover-check and --status tell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "contract/handover_record.h"
#include "core/raii.h"
#include "patchsig/patchsig.h"
#include "updater/stages/handover_record.h"

namespace {

// Root's and writable by no one else: what only root can have put there.
std::string NotRoots(const struct stat& st) {
  if (st.st_uid != 0) return "owned by uid " + std::to_string(st.st_uid);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
  return "";
}

}  // namespace

bool UPDTHandoverRecordRead(UPDTHandoverRecord* r, kest::Error* err) {
  UniqueFd dir(open(UPDT_HANDOVER_RECORD_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!dir || fstat(dir.get(), &st) != 0) {
    *err = kest::OsError(errno, UPDT_HANDOVER_RECORD_DIR);
    return false;
  }
  if (std::string n = NotRoots(st); !n.empty()) {
    *err = kest::FormatError(UPDT_HANDOVER_RECORD_DIR " is " + n);
    return false;
  }
  UniqueFd fd(openat(dir.get(), UPDT_HANDOVER_RECORD_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || fstat(fd.get(), &st) != 0) {
    *err = kest::OsError(errno, UPDT_HANDOVER_RECORD_PATH);
    return false;
  }
  if (std::string n = NotRoots(st); !n.empty()) {
    *err = kest::FormatError(UPDT_HANDOVER_RECORD_PATH " is " + n);
    return false;
  }
  std::string text;
  return KESTReadSmallFd(fd.get(), UPDT_HANDOVER_RECORD_PATH, KEST_MANIFEST_LIMIT, &text, err) &&
         UPDTHandoverRecordParse(text, r, err);
}

std::string UPDTHandoverFileMismatch(int volume, const UPDTHandoverFile& f) {
  UniqueFd dir(fcntl(volume, F_DUPFD_CLOEXEC, 0));
  std::string rest = f.path, walked;
  struct stat st;
  for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest.erase(0, slash + 1)) {
    const std::string part = rest.substr(0, slash);
    walked += (walked.empty() ? "" : "/") + part;
    dir.reset(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || fstat(dir.get(), &st) != 0)
      return errno == ENOENT ? "missing" : walked + ": " + std::string(strerror(errno));
    if (std::string n = NotRoots(st); !n.empty()) return "the folder " + walked + " is " + n;
  }
  UniqueFd fd(openat(dir.get(), rest.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return "missing";
    if (errno == ELOOP) return "a symbolic link";
    return strerror(errno);
  }
  if (fstat(fd.get(), &st) != 0) return strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (std::string n = NotRoots(st); !n.empty()) return n;
  if (st.st_nlink != 1) return std::to_string(st.st_nlink) + " links";
  if (st.st_size != f.size) return "size " + std::to_string(st.st_size) + ", recorded " + std::to_string(f.size);
  unsigned char digest[KEST_SHA256_SIZE];
  int64_t size = 0;
  kest::Error err;
  if (!KESTFdSha256(fd.get(), digest, &size, &err)) return "cannot be read" + err.message;
  if (size != f.size) return "size " + std::to_string(size) + ", recorded " + std::to_string(f.size);
  if (memcmp(digest, f.sha256, sizeof digest) != 0) return "SHA-256 differs from the record";
  return "";
}
