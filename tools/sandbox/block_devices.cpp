// The appliance's block devices: sparse images, disks with a partition table and
// ext volumes, each on a loop device that detaches itself when the appliance goes.
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "appliance_init.h"

namespace kest::sandbox {

using namespace internal;

namespace {

// The name the loop device carries, or "" when it is free or gone.
std::string LoopTag(int number) {
  int fd = open(("/dev/loop" + std::to_string(number)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct loop_info64 info;
  memset(&info, 0, sizeof info);
  int rc = ioctl(fd, LOOP_GET_STATUS64, &info);
  close(fd);
  if (rc != 0) return {};
  info.lo_file_name[LO_NAME_SIZE - 1] = 0;
  return reinterpret_cast<const char*>(info.lo_file_name);
}

}  // namespace

bool LoopAttached(const LoopHandle& loop) { return !loop.tag.empty() && LoopTag(loop.number) == loop.tag; }

int64_t VolumeBlockBytes(const Volume& v) {
  return v.fs == "tmpfs" ? static_cast<int64_t>(sysconf(_SC_PAGESIZE)) : static_cast<int64_t>(kVolumeBlockBytes);
}

namespace internal {

std::set<int> LoopNumbers() {
  std::set<int> nums;
  if (DIR* d = opendir("/sys/block")) {
    while (struct dirent* e = readdir(d)) {
      int n;
      if (sscanf(e->d_name, "loop%d", &n) == 1) nums.insert(n);
    }
    closedir(d);
  }
  return nums;
}

// Attaches a file to a free loop device; the device detaches itself once the
// last descriptor closes, so a killed appliance leaks nothing.
bool Init::Attach(const std::string& file, uint64_t offset, uint64_t size, dev_t* rdev, kest::Error* err) {
  int ffd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (ffd < 0) return Fail(err, "open " + file);
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::set<int> before = LoopNumbers();
    int n = ioctl(loop_ctl_, LOOP_CTL_GET_FREE);
    if (n < 0) {
      close(ffd);
      return Fail(err, "LOOP_CTL_GET_FREE");
    }
    std::string dev = "/dev/loop" + std::to_string(n);
    int lfd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (lfd < 0 && (errno == ENOENT || errno == ENXIO)) continue;  // another run removed the free device
    if (lfd < 0) {
      close(ffd);
      return Fail(err, "open " + dev);
    }
    struct loop_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.fd = static_cast<__u32>(ffd);
    cfg.info.lo_offset = offset;
    cfg.info.lo_sizelimit = size;
    cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    // The scratch folder's unique name and the image's: the handle outside tells
    // this device from one another run attaches under the same number later.
    std::string tag = s_.scratch.substr(s_.scratch.rfind('/') + 1) + "/" + file.substr(file.rfind('/') + 1);
    for (char& ch : tag)
      if (isspace(static_cast<unsigned char>(ch)) || ch == ',') ch = '_';
    tag.resize(std::min<size_t>(tag.size(), LO_NAME_SIZE - 1));
    memcpy(cfg.info.lo_file_name, tag.c_str(), tag.size() + 1);
    if (ioctl(lfd, LOOP_CONFIGURE, &cfg) != 0) {
      int e = errno;
      close(lfd);
      if (e == EBUSY) continue;  // somebody else took it first
      close(ffd);
      errno = e;
      return Fail(err, "LOOP_CONFIGURE " + dev);
    }
    loops_.push_back({n, tag, !before.count(n)});
    struct stat st;
    fstat(lfd, &st);
    *rdev = st.st_rdev;
    loop_fds_.push_back(lfd);
    close(ffd);
    return true;
  }
  close(ffd);
  *err = kest::OsText(EBUSY, "no free loop device");
  return false;
}

bool Init::MakeSparse(const std::string& file, uint64_t size_kib, kest::Error* err) {
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(err, "create " + file);
  bool ok = ftruncate(fd, static_cast<off_t>(size_kib * 1024)) == 0;
  close(fd);
  return ok || Fail(err, "size " + file);
}

// The image's own small store, shrunk to what the image holds once it is made:
// the sparse file's holes then can never be filled.
bool Init::FreezeStore(const std::string& store, kest::Error* err) {
  struct statfs sf;
  if (statfs(store.c_str(), &sf) != 0) return Fail(err, "statfs " + store);
  uint64_t used = static_cast<uint64_t>(sf.f_blocks - sf.f_bfree) * static_cast<uint64_t>(sf.f_bsize);
  std::string size = "size=" + std::to_string(used > 0 ? used : 4096);
  if (mount("kest-sandbox", store.c_str(), "tmpfs", MS_REMOUNT, size.c_str()) != 0)
    return Fail(err, "shrink the store " + store);
  return true;
}

bool Init::MakeImages(kest::Error* err) {
  for (auto& im : plan_.images) {
    std::string dir = work_;
    if (im.fail_writes) {
      dir = work_ + "/" + im.name + ".store";
      if (mkdir(dir.c_str(), 0700) != 0 || mount("kest-sandbox", dir.c_str(), "tmpfs", 0, "mode=0700") != 0)
        return Fail(err, "store " + dir);
    }
    std::string file = dir + "/" + im.name + ".img";
    if (!MakeSparse(file, im.size_kib, err)) return false;
    if (!im.fs.empty()) {
      std::string stage = work_ + "/" + im.name + ".stage";
      if (!Stage(stage, im.from_dir, im.files, err)) return false;
      if (!MakeFs(im.fs, file, stage, 0, im.size_kib, err)) return false;
    }
    if (im.fail_writes && !FreezeStore(dir, err)) return false;
    dev_t rdev;
    if (!Attach(file, 0, 0, &rdev, err)) return false;
    nodes_.push_back({"/dev/" + im.name, rdev});
  }
  return true;
}

bool Init::MakeDisks(kest::Error* err) {
  for (auto& d : plan_.disks) {
    std::string file = work_ + "/" + d.name + ".img";
    if (!MakeSparse(file, d.size_kib, err)) return false;
    unsigned char mbr[512] = {};
    for (size_t i = 0; i < d.partitions.size() && i < 4; ++i) {
      auto& p = d.partitions[i];
      unsigned char* e = mbr + 446 + 16 * i;
      e[1] = 0xFE;  // CHS fields are not used by anybody here
      e[2] = 0xFF;
      e[3] = 0xFF;
      e[4] = static_cast<unsigned char>(p.type);
      e[5] = 0xFE;
      e[6] = 0xFF;
      e[7] = 0xFF;
      uint32_t start = static_cast<uint32_t>(p.start), n = static_cast<uint32_t>(p.sectors);
      memcpy(e + 8, &start, 4);
      memcpy(e + 12, &n, 4);
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, mbr, sizeof mbr, 0) != static_cast<ssize_t>(sizeof mbr)) {
      if (fd >= 0) close(fd);
      return Fail(err, "write MBR " + file);
    }
    close(fd);
    dev_t rdev;
    if (!Attach(file, 0, 0, &rdev, err)) return false;
    nodes_.push_back({"/dev/" + d.name, rdev});
    for (size_t i = 0; i < d.partitions.size(); ++i) {
      auto& p = d.partitions[i];
      std::string name = d.name + std::to_string(i + 1);
      if (!p.fs.empty()) {
        std::string stage;
        if (!p.from_dir.empty()) {
          stage = work_ + "/" + name + ".stage";
          if (!Stage(stage, p.from_dir, {}, err)) return false;
        }
        if (!MakeFs(p.fs, file, stage, p.start * 512, p.sectors / 2, err)) return false;
      }
      if (!Attach(file, p.start * 512, p.sectors * 512, &rdev, err)) return false;
      nodes_.push_back({"/dev/" + name, rdev});
    }
  }
  return true;
}

bool Init::MakeVolumeImages(kest::Error* err) {
  for (size_t i = 0; i < plan_.volumes.size(); ++i) {
    auto& v = plan_.volumes[i];
    if (v.fs == "tmpfs") continue;
    std::string file = work_ + "/volume" + std::to_string(i) + ".img";
    // Room for the file system's own metadata above the space asked for.
    uint64_t kib = v.size_kib + v.size_kib / 8 + 4096;
    if (!MakeSparse(file, kib, err)) return false;
    if (!MakeFs(v.fs, file, "", 0, kib, err, kVolumeBlockBytes)) return false;
    dev_t rdev;
    if (!Attach(file, 0, 0, &rdev, err)) return false;
    nodes_.push_back({VolumeSource(i), rdev});
  }
  return true;
}

std::string Init::VolumeSource(size_t i) const {
  auto& v = plan_.volumes[i];
  if (!v.source.empty()) return v.source;
  if (v.fs == "tmpfs") return "tmpfs";
  return "/dev/vg1/volume_" + std::to_string(i + 1);
}

void RemoveCreatedLoops(const std::vector<LoopHandle>& loops) {
  int lc = -1;
  for (auto& l : loops) {
    if (!l.created) continue;
    if (lc < 0) lc = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    for (int i = 0; lc >= 0 && i < 200; ++i) {
      if (ioctl(lc, LOOP_CTL_REMOVE, l.number) == 0 || errno != EBUSY) break;
      std::string now = LoopTag(l.number);
      if (!now.empty() && now != l.tag) break;  // another run's image now: the number is theirs
      usleep(5000);
    }
  }
  if (lc >= 0) close(lc);
}

}  // namespace internal

}  // namespace kest::sandbox
