// Checksum lists as the patch's maker writes them: the crc and size the
// checksum program would print, computed in-process, and a new spot sample.
#include "list_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "boot/kestcksum.h"
#include "boot/kestcksum_field.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/raii.h"
#include "crc.h"

namespace kestlist {

namespace {

kest::Error Errno(const std::string& what) { return kest::OsError(errno, what); }

const char* SampleReason(int code) {
  switch (code) {
    case VERR_STAT:
      return "it cannot be examined";
    case VERR_BAD_OFFSET:
      return "it grew while it was read";
    case VERR_OPEN:
      return "it cannot be opened";
    case VERR_SEEK:
      return "it cannot be positioned";
    case VERR_READ:
      return "it could not be read at the sample position";
    case VERR_CHECKSUM:
      return "it changed while it was read";
    default:
      return "it cannot be sampled";
  }
}

// The line the checksum program would print for name in dir, or "" with err set.
std::string CksumFields(const std::string& dir, const std::string& name, kest::Error* err) {
  std::string path = dir + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *err = Errno(path);
    return "";
  }
  char fields[64];
  if (KestcksumStatusFields(&st, fields, sizeof(fields))) return std::string(fields) + " " + name;
  if (!S_ISREG(st.st_mode)) {
    *err = kest::FormatError(path + ": neither a regular file, a link, a device nor a pipe");
    return "";
  }
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  uint32_t crc = 0;
  uint64_t length = 0;
  if (!fd) {
    *err = kest::OsError(errno, path);
    return "";
  }
  if (!KestCrcFd(fd.get(), &crc, &length, err)) {
    err->message = path + ": " + err->message;
    return "";
  }
  char line[KESTCKSUM_LINE_MAX];
  BufFormat(line, sizeof(line), "%" PRIu32 " %" PRIu64 " %s", crc, length, name.c_str());
  return line;
}

}  // namespace

bool NameFits(const std::string& name) {
  return !name.empty() && name.size() <= KESTCKSUM_NAME_MAX && name.find_first_of(" \t\n") == std::string::npos &&
         name[0] != '/' && name != KESTCKSUM_LIST_NAME;
}

bool DefaultNames(const std::string& dir, std::vector<std::string>* names, kest::Error* err) {
  UniqueDir d(opendir(dir.c_str()));
  if (!d) {
    *err = Errno(dir);
    return false;
  }
  while (struct dirent* e = readdir(d.get())) {
    if (strcmp(e->d_name, KESTCKSUM_LIST_NAME) == 0) continue;
    struct stat st;
    std::string path = dir + "/" + e->d_name;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names->push_back(e->d_name);
  }
  std::sort(names->begin(), names->end());
  return true;
}

bool Write(const std::string& dir, const std::vector<std::string>& names, bool trailer, kest::Error* err) {
  if (names.empty()) {
    *err = kest::RecordError(VERR_NOT_FOUND, dir + ": no files to list");
    return false;
  }
  std::string text;
  int64_t totals[3] = {0, 0, 0};  // size, position code, sample sum
  for (const std::string& name : names) {
    if (!NameFits(name)) {
      *err = kest::FormatError("'" + name + "': a list cannot hold this name (empty, blanks, absolute, over " +
                               std::to_string(KESTCKSUM_NAME_MAX) + " characters, or the list itself)");
      return false;
    }
    std::string fields = CksumFields(dir, name, err);
    if (fields.empty()) return false;
    char line[KESTCKSUM_LINE_MAX];
    std::string path = dir + "/" + name;
    if (int rc = KestcksumLineFinish(path.c_str(), fields.c_str(), line, sizeof(line))) {
      char code[16];
      BufFormat(code, sizeof code, "0x%04X", rc);
      *err = kest::RecordError(rc, path + ": cannot sample it: " + SampleReason(rc) + " (result " + code + ")");
      return false;
    }
    std::string_view rest(line);
    std::string_view f[5];
    for (auto& x : f) x = kestcksum::NextField(rest, KESTCKSUM_NAME_MAX);
    const std::string_view counted[3] = {f[1], f[3], f[4]};
    for (int i = 0; i < 3; ++i) {
      int64_t v = 0;
      if (!kestcksum::ParseDecimal(counted[i], &v) || __builtin_add_overflow(totals[i], v, &totals[i])) {
        *err = kest::RecordError(VERR_OVERFLOW, path + ": the list's totals overflow");
        return false;
      }
    }
    text += line;
  }
  if (trailer) {
    char line[128];
    BufFormat(line, sizeof(line), "# Kestcksum %ld %ld %ld\n", static_cast<long>(totals[0]),
              static_cast<long>(totals[1]), static_cast<long>(totals[2]));
    text += line;
  }

  // Written beside the list and renamed into its place: a reader sees the old
  // list or the new one, never half of one.
  std::string listPath = dir + "/" KESTCKSUM_LIST_NAME;
  const char* temp = "." KESTCKSUM_LIST_NAME ".new";
  UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) {
    *err = Errno(dir);
    return false;
  }
  if (VLIBCFileReplaceAt(dirFd.get(), KESTCKSUM_LIST_NAME, temp, text.data(), text.size(), 0644) < 1) {
    *err = Errno(VLIBCErrorCode() == VERR_OPEN ? dir + "/" + temp : listPath);
    return false;
  }
  return true;
}

// What the appliance's "cksum -o 3" prints for a regular file, computed here:
// a build host's cksum lacks "-o 3". The verifier compares only crc and size.
bool InProcessSum(int fd, const char* path, kest::Error* err) {
  UniqueFd file(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  uint32_t crc = 0;
  uint64_t length = 0;
  kest::Error unread;
  if (!file || !KestCrcFd(file.get(), &crc, &length, &unread)) {
    *err = kest::RecordError(VERR_SYSTEM, "cannot read the file to checksum it");
    return false;
  }
  char line[KESTCKSUM_LINE_MAX];
  // A path too long for the line is cut: only the two numbers before it count.
  BufFormat(line, sizeof(line), "%" PRIu32 " %" PRIu64 " %s\n", crc, length, path);
  if (!VLIBCFileWriteAll(fd, line, strlen(line))) {
    *err = kest::RecordError(VERR_WRITE, "cannot write the scratch file");
    return false;
  }
  return true;
}

}  // namespace kestlist
