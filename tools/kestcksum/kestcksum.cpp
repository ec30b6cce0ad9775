// kestcksum: makes "checksum.kest" for the files of a patch directory and
// verifies a directory against its list the way the updater does, with the
// checksum computed in-process so that it runs on any Linux machine.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include "boot/kestcksum.h"
#include "boot/kestcksum_field.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/raii.h"
#include "crc.h"

namespace {

void Usage() {
  fputs("usage: kestcksum make [--trailer] DIR [FILE...]\n"
        "       kestcksum verify DIR\n",
        stderr);
}

const char* CodeName(int code) {
  switch (code) {
    case 0: return "ok";
    case VERR_OPEN: return "VERR_OPEN";
    case VERR_READ: return "VERR_READ";
    case VERR_WRITE: return "VERR_WRITE";
    case VERR_SEEK: return "VERR_SEEK";
    case VERR_STAT: return "VERR_STAT";
    case VERR_NO_PATH: return "VERR_NO_PATH";
    case VERR_BAD_OFFSET: return "VERR_BAD_OFFSET";
    case VERR_CHECKSUM: return "VERR_CHECKSUM";
    case VERR_SYSTEM: return "VERR_SYSTEM";
    default: return "unknown";
  }
}

// Regular files of dir except the list itself, in byte order of their names.
bool DefaultNames(const std::string& dir, std::vector<std::string>* names) {
  UniqueDir d(opendir(dir.c_str()));
  if (!d) {
    fprintf(stderr, "kestcksum: %s: %s\n", dir.c_str(), strerror(errno));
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

// The line the checksum program would print for name in dir, or "" with a message.
std::string CksumFields(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    fprintf(stderr, "kestcksum: %s: %s\n", path.c_str(), strerror(errno));
    return "";
  }
  char fields[64];
  if (KestcksumStatusFields(&st, fields, sizeof(fields))) return std::string(fields) + " " + name;
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "kestcksum: %s: neither a regular file, a link, a device nor a pipe\n", path.c_str());
    return "";
  }
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  uint32_t crc = 0;
  uint64_t length = 0;
  int err = fd ? KestCrcFd(fd.get(), &crc, &length) : errno;
  if (err != 0) {
    fprintf(stderr, "kestcksum: %s: %s\n", path.c_str(), strerror(err));
    return "";
  }
  char line[KESTCKSUM_LINE_MAX];
  BufFormat(line, sizeof(line), "%" PRIu32 " %" PRIu64 " %s", crc, length, name.c_str());
  return line;
}

bool NameFits(const std::string& name) {
  return !name.empty() && name.size() <= KESTCKSUM_NAME_MAX && name.find_first_of(" \t\n") == std::string::npos &&
         name[0] != '/' && name != KESTCKSUM_LIST_NAME;
}

int Make(const std::string& dir, bool trailer, std::vector<std::string> names) {
  if (names.empty() && !DefaultNames(dir, &names)) return 1;
  if (names.empty()) {
    fprintf(stderr, "kestcksum: %s: no files to list\n", dir.c_str());
    return 1;
  }
  std::string text;
  int64_t totals[3] = {0, 0, 0};  // size, position code, sample sum
  for (const std::string& name : names) {
    if (!NameFits(name)) {
      fprintf(stderr, "kestcksum: '%s': a list cannot hold this name (empty, blanks, absolute, over %d characters, or the list itself)\n",
              name.c_str(), static_cast<int>(KESTCKSUM_NAME_MAX));
      return 1;
    }
    std::string fields = CksumFields(dir, name);
    if (fields.empty()) return 1;
    char line[KESTCKSUM_LINE_MAX];
    std::string path = dir + "/" + name;
    int rc = KestcksumLineFinish(path.c_str(), fields.c_str(), line, sizeof(line));
    if (rc != 0) {
      fprintf(stderr, "kestcksum: %s: cannot sample it (changed while read?), result 0x%04X %s\n", path.c_str(), rc,
              CodeName(rc));
      return 1;
    }
    std::string_view rest(line);
    std::string_view f[5];
    for (auto& x : f) x = kestcksum::NextField(rest, KESTCKSUM_NAME_MAX);
    const std::string_view counted[3] = {f[1], f[3], f[4]};
    for (int i = 0; i < 3; ++i) {
      int64_t v = 0;
      if (!kestcksum::ParseDecimal(counted[i], &v) || __builtin_add_overflow(totals[i], v, &totals[i])) {
        fprintf(stderr, "kestcksum: %s: totals overflow\n", path.c_str());
        return 1;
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
  std::string tmpl = listPath + ".XXXXXX";
  UniqueFd fd(mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) {
    fprintf(stderr, "kestcksum: %s: %s\n", tmpl.c_str(), strerror(errno));
    return 1;
  }
  bool ok = VLIBCFileWriteAll(fd.get(), text.data(), text.size()) && fchmod(fd.get(), 0644) == 0 &&
            fsync(fd.get()) == 0;
  int closed = close(fd.release());
  if (!ok || closed != 0 || rename(tmpl.c_str(), listPath.c_str()) != 0) {
    fprintf(stderr, "kestcksum: %s: %s\n", listPath.c_str(), strerror(errno));
    unlink(tmpl.c_str());
    return 1;
  }
  printf("%s: %zu file line%s%s\n", listPath.c_str(), names.size(), names.size() == 1 ? "" : "s",
         trailer ? " and a trailer" : "");
  return 0;
}

// What the appliance's "cksum -o 3" prints for a regular file, computed here:
// a build host's cksum lacks "-o 3". The verifier compares only crc and size.
int InProcessSum(int fd, const char* path, const char** reason) {
  UniqueFd file(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  uint32_t crc = 0;
  uint64_t length = 0;
  if (!file || KestCrcFd(file.get(), &crc, &length) != 0) {
    *reason = "cannot read the file to checksum it";
    return VERR_SYSTEM;
  }
  char line[KESTCKSUM_LINE_MAX];
  // A path too long for the line is cut: only the two numbers before it count.
  BufFormat(line, sizeof(line), "%" PRIu32 " %" PRIu64 " %s\n", crc, length, path);
  if (!VLIBCFileWriteAll(fd, line, strlen(line))) {
    *reason = "cannot write the scratch file";
    return VERR_WRITE;
  }
  return 0;
}

int Verify(const std::string& dir) {
  KESTCKSUM_FAILURE failure;
  int rc = KestcksumVerifyWith(dir.c_str(), &failure, InProcessSum);
  if (rc == 0) {
    printf("%s: verified\nresult 0x%04X %s\n", dir.c_str(), rc, CodeName(rc));
    return 0;
  }
  if (failure.line > 0 && failure.name[0])
    printf("%s/%s line %d (%s): %s\n", dir.c_str(), KESTCKSUM_LIST_NAME, failure.line, failure.name, failure.reason);
  else if (failure.line > 0)
    printf("%s/%s line %d: %s\n", dir.c_str(), KESTCKSUM_LIST_NAME, failure.line, failure.reason);
  else
    printf("%s/%s: %s\n", dir.c_str(), KESTCKSUM_LIST_NAME, failure.reason);
  printf("result 0x%04X %s\n", rc, CodeName(rc));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    Usage();
    return 2;
  }
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "verify" && args.size() == 1) return Verify(args[0]);
  if (cmd != "make") {
    Usage();
    return 2;
  }
  // "--trailer" may stand anywhere before "--"; everything else is DIR, then files.
  bool trailer = false, optionsDone = false;
  std::vector<std::string> positional;
  for (const std::string& a : args) {
    if (!optionsDone && a == "--") {
      optionsDone = true;
    } else if (!optionsDone && a == "--trailer") {
      trailer = true;
    } else if (!optionsDone && a.rfind("--", 0) == 0) {
      Usage();
      return 2;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty()) {
    Usage();
    return 2;
  }
  std::string dir = positional[0];
  return Make(dir, trailer, std::vector<std::string>(positional.begin() + 1, positional.end()));
}
