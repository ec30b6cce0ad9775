// The appliance's files seen from outside: through its first process's root.
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "appliance_init.h"
#include "core/file.h"
#include "crc.h"

namespace kest::sandbox {

using namespace internal;

std::string Appliance::Path(const std::string& path) const { return "/proc/" + std::to_string(init_) + "/root" + path; }

bool Appliance::Exists(const std::string& path) const {
  struct stat st;
  return lstat(Path(path).c_str(), &st) == 0;
}

std::string Appliance::Read(const std::string& path) const {
  int fd = open(Path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string s = ReadFd(fd);
  close(fd);
  return s;
}

bool Appliance::Write(const std::string& path, const std::string& data, mode_t mode) const {
  return WriteFile(Path(path), data, mode);
}

std::vector<std::string> Appliance::Sleeps() const {
  std::vector<std::string> v;
  std::stringstream ss(Read(kSleepLog));
  std::string line;
  while (std::getline(ss, line))
    if (!line.empty()) v.push_back(line);
  return v;
}

namespace {

// nftw has no closure: the walk of one child at a time writes here.
int g_walkOut = -1;
size_t g_walkPrefix = 0;

int WalkOne(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DP) return 0;
  std::string rel = path + std::min(g_walkPrefix, strlen(path));
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  FileEntry e;
  e.size = static_cast<uint64_t>(st->st_size);
  if (type == FTW_SL || type == FTW_SLN) {
    char t[4096];
    ssize_t n = readlink(path, t, sizeof t - 1);
    e.link = n > 0 ? std::string(t, static_cast<size_t>(n)) : "";
  } else if (S_ISREG(st->st_mode)) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    uint64_t len = 0;
    if (fd >= 0) {
      kest::Error unread;
      // One that cannot be read keeps crc 0: listed, not compared by content.
      (void)KestCrcFd(fd, &e.crc, &len, &unread);
      close(fd);
    }
  }
  // NUL ends each field: names may hold tabs and newlines.
  std::string rec = rel + '\0' + std::to_string(e.size) + '\0' + std::to_string(e.crc) + '\0' + e.link + '\0';
  // a record cut short is a walk the parent reads as failed
  (void)VLIBCFileWriteAll(g_walkOut, rec.data(), rec.size());
  return 0;
}

}  // namespace

FileMap Appliance::Files(const std::string& where) {
  FileMap files;
  int out = memfd_create("kest-files", MFD_CLOEXEC);
  if (out < 0) return files;
  RunFn([&] {
    std::string dir = where;
    bool device = where.rfind("/dev/", 0) == 0;
    if (device) {
      dir = "/dev/.sandbox/peek";
      mkdir(dir.c_str(), 0755);
      if (mount(where.c_str(), dir.c_str(), "ext4", MS_RDONLY | MS_SILENT, nullptr) != 0 &&
          mount(where.c_str(), dir.c_str(), "ext2", MS_RDONLY | MS_SILENT, nullptr) != 0)
        return 1;
    }
    g_walkOut = out;
    g_walkPrefix = dir.size();
    // One file system only: a host tree shown inside (the build, say) is not the appliance's.
    nftw(dir.c_str(), WalkOne, 16, FTW_PHYS | FTW_MOUNT);
    if (device) umount(dir.c_str());
    return 0;
  });
  std::stringstream ss(ReadFd(out));
  close(out);
  std::string rel, size, crc, link;
  while (std::getline(ss, rel, '\0') && std::getline(ss, size, '\0') && std::getline(ss, crc, '\0') &&
         std::getline(ss, link, '\0'))
    files[rel] = {std::stoull(size), static_cast<uint32_t>(std::stoul(crc)), link};
  return files;
}

std::string Appliance::Mounts() const {
  // Through the first process: /proc/self inside would be our own process.
  int fd = open(("/proc/" + std::to_string(init_) + "/mounts").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string s = ReadFd(fd);
  close(fd);
  return s;
}

}  // namespace kest::sandbox
