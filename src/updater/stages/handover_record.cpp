#include "updater/stages/handover_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "contract/handover_record.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/raii.h"

namespace {

bool HasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool VolumeOk(const std::string& v) { return !v.empty() && v[0] == '/' && !HasControl(v); }

kest::Error LineError(size_t n, const std::string& why) {
  return kest::FormatError("line " + std::to_string(n) + " of the hand-over record: " + why);
}

// A decimal count as written: digits only, no leading zero but for 0 itself.
bool ParseSize(const std::string& s, int64_t* size) {
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *size = v;
  return true;
}

}  // namespace

bool UPDTHandoverRecordFormat(const UPDTHandoverRecord& r, std::string* text, kest::Error* err) {
  if (!VolumeOk(r.volume)) {
    *err = kest::FormatError("the volume " + r.volume + " cannot stand in the hand-over record");
    return false;
  }
  std::string out = UPDT_HANDOVER_RECORD_MAGIC " ";
  out.append(r.volume).append("\n");
  for (const UPDTHandoverFile& f : r.files) {
    if (!KESTManifestPathOk(f.path) || f.size < 0) {
      *err = kest::FormatError(f.path + " cannot stand in the hand-over record");
      return false;
    }
    out.append(KESTSha256Hex(f.sha256))
        .append(" ")
        .append(std::to_string(f.size))
        .append(" ")
        .append(f.path)
        .append("\n");
  }
  *text = std::move(out);
  return true;
}

bool UPDTHandoverRecordParse(const std::string& text, UPDTHandoverRecord* r, kest::Error* err) {
  UPDTHandoverRecord out;
  std::set<std::string> seen;
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    ++n;
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      *err = LineError(n, "it does not end in a newline");
      return false;
    }
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (n == 1) {
      const std::string magic = UPDT_HANDOVER_RECORD_MAGIC " ";
      if (line.compare(0, magic.size(), magic) != 0 || !VolumeOk(line.substr(magic.size()))) {
        *err = LineError(n, "not \"" UPDT_HANDOVER_RECORD_MAGIC " VOLUME\"");
        return false;
      }
      out.volume = line.substr(magic.size());
      continue;
    }
    const size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
    UPDTHandoverFile f;
    if (b == std::string::npos || !KESTSha256HexParse(std::string_view(line).substr(0, a), f.sha256) ||
        !ParseSize(line.substr(a + 1, b - a - 1), &f.size) || !KESTManifestPathOk(line.substr(b + 1))) {
      *err = LineError(n, "not \"SHA256 SIZE PATH\"");
      return false;
    }
    f.path = line.substr(b + 1);
    if (!seen.insert(f.path).second) {
      *err = LineError(n, f.path + " is listed twice");
      return false;
    }
    out.files.push_back(std::move(f));
  }
  if (n == 0) {
    *err = kest::FormatError("the hand-over record is empty");
    return false;
  }
  *r = std::move(out);
  return true;
}

namespace {

// dir, made when missing, ours, a folder (never a link) and closed to others.
bool RecordDir(const char* dir) {
  char parent[4096];
  if (BufCopy(parent, dir) >= sizeof parent) {
    KLOG_ERR("the hand-over record's folder %s is too long", dir);
    return false;
  }
  char* slash = strrchr(parent, '/');
  if (slash && slash != parent) {
    *slash = '\0';
    if (mkdir(parent, 0755) != 0 && errno != EEXIST) {
      KLOG_ERR("failed to make %s [%m]", parent);
      return false;
    }
  }
  if (mkdir(dir, UPDT_HANDOVER_RECORD_DIR_MODE) != 0 && errno != EEXIST) {
    KLOG_ERR("failed to make %s [%m]", dir);
    return false;
  }
  struct stat st;
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    KLOG_ERR("%s is not a folder of our own", dir);
    return false;
  }
  if ((st.st_mode & 07777) != UPDT_HANDOVER_RECORD_DIR_MODE && chmod(dir, UPDT_HANDOVER_RECORD_DIR_MODE) != 0) {
    KLOG_ERR("failed to close %s to other users [%m]", dir);
    return false;
  }
  return true;
}

}  // namespace

int UPDTHandoverRecordWrite(const char* dir, const UPDTHandoverRecord& r) {
  std::string text;
  kest::Error err;
  if (!UPDTHandoverRecordFormat(r, &text, &err)) {
    KLOG_ERR("failed to write the hand-over record: %s", err.message.c_str());
    return -1;
  }
  if (!RecordDir(dir)) return -1;
  char path[4096];
  BufFormat(path, sizeof path, "%s/%s", dir, UPDT_HANDOVER_RECORD_NAME);
  // A reader finds the old record or the new one whole, never a part; the
  // temporary name is ours alone, in a folder of our own.
  UniqueFd dirFd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int replaced =
      dirFd ? VLIBCFileReplaceAt(dirFd.get(), UPDT_HANDOVER_RECORD_NAME, "." UPDT_HANDOVER_RECORD_NAME ".new",
                                 text.data(), text.size(), UPDT_HANDOVER_RECORD_MODE)
            : -1;
  if (replaced < 0) {
    KLOG_ERR("failed to write the hand-over record %s [%m]", path);
    return -1;
  }
  if (replaced == 0) {
    KLOG_ERR("failed to flush %s [%m]", dir);
    return -1;
  }
  return 0;
}

int UPDTHandoverRecordRemove(const char* dir) {
  char path[4096];
  BufFormat(path, sizeof path, "%s/%s", dir, UPDT_HANDOVER_RECORD_NAME);
  if (unlink(path) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    KLOG_ERR("failed to remove the hand-over record %s [%m]", path);
    return -1;
  }
  if (VLIBCFileSync(dir) < 0) {
    KLOG_ERR("failed to flush %s [%m]", dir);
    return -1;
  }
  return 0;
}
