// The disk filler: a volume left with exactly so much free space.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "session.h"

namespace kest::rehearsal {

using sandbox::Appliance;

// Resizes a filler file on the volume until its free space is about free_kib, then returns the
// free KiB measured last, or -1 if statvfs fails. Coarse rounds jump by the whole measured gap,
// then 1 KiB steps settle which side of the target it ends on. The filler stays in place after the
// close.
long LeaveFree(Appliance& app, const std::string& vol, long free_kib, bool below) {
  std::string filler = app.Path(vol + "/.kest-sandbox-filler");
  int fd = open(filler.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  auto avail = [&]() -> long {
    struct statvfs sv;
    if (statvfs(app.Path(vol).c_str(), &sv) != 0) return -1;
    return static_cast<long>((sv.f_bavail * sv.f_frsize) >> 10);
  };
  if (fd < 0) return avail();
  off_t size = 0;
  auto resize = [&](off_t want) {
    if (want < 0) want = 0;
    if (want < size) {
      if (ftruncate(fd, want) != 0) return false;
    } else if (fallocate(fd, 0, 0, want) != 0) {
      // No fallocate (ext2): write the zeros.
      static const char zeros[65536] = {};
      for (off_t at = size; at < want;) {
        ssize_t n = pwrite(fd, zeros, static_cast<size_t>(std::min<off_t>(sizeof zeros, want - at)), at);
        if (n <= 0) return false;
        at += n;
      }
    }
    size = want;
    return true;
  };
  // With 5000 KiB free and 1000 wanted, the file grows by 4000 KiB; filesystem overhead can shift
  // the outcome, hence the repeated measuring.
  for (int round = 0; round < 8; ++round) {
    long now = avail();
    if (now < 0 || now == free_kib || !resize(size + static_cast<off_t>(now - free_kib) * 1024)) break;
  }
  for (int step = 0; step < 64; ++step) {
    long now = avail();
    if (now < 0 || (below ? now <= free_kib : now >= free_kib)) break;
    if (!resize(size + (below ? 1024 : -1024))) break;
  }
  close(fd);
  return avail();
}

}  // namespace kest::rehearsal
