#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "boot/kestcksum.h"
#include "core/error.h"
#include "core/raii.h"

namespace {

// Fixed samples of files that have no bytes to read.
constexpr int64_t kBlockPosition = 117, kBlockSum = 2552;
constexpr int64_t kCharPosition = 130, kCharSum = 1814;
constexpr int64_t kFifoPosition = 51, kFifoSum = 1824;
constexpr int64_t kEmptySum = 2767;

uint64_t RandomWord() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof(v), GRND_NONBLOCK) == static_cast<ssize_t>(sizeof(v))) return v;
  // No entropy yet early at boot: the offset need not be secret, only spread.
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  v = static_cast<uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(ts.tv_sec) ^
      (static_cast<uint64_t>(getpid()) << 32);
  v ^= v >> 31;
  return v;
}

// Uniform in [0, n), n > 0.
int64_t RandomBelow(int64_t n) {
  uint64_t bound = static_cast<uint64_t>(n);
  uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t v;
  do {
    v = RandomWord();
  } while (v >= limit);
  return static_cast<int64_t>(v % bound);
}

// Reads up to len bytes at the current position; short only at the end or on an error.
size_t ReadFull(int fd, unsigned char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

int KestcksumSample(const char* path, int64_t* position, int64_t* sum, int64_t* size) {
  struct stat st;
  if (!path || !position || !sum || !size || lstat(path, &st) != 0) return VERR_STAT;

  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
    *size = 0;
    if (S_ISBLK(st.st_mode)) {
      *position = kBlockPosition;
      *sum = kBlockSum;
    } else if (S_ISCHR(st.st_mode)) {
      *position = kCharPosition;
      *sum = kCharSum;
    } else {
      *position = kFifoPosition;
      *sum = kFifoSum;
    }
    return 0;
  }

  // For a symbolic link this is the length of its text.
  int64_t s = st.st_size;
  if (s <= 0) {
    *size = 0;
    *position = 0;
    *sum = kEmptySum;
    return 0;
  }

  int64_t offset = *position < 0 ? RandomBelow(s) : *position - s;
  if (offset < 0) return VERR_BAD_OFFSET;

  if (S_ISLNK(st.st_mode)) {
    *size = s;
    *position = offset;
    *sum = offset;
    return 0;
  }

  // The status said a regular file: should it have been swapped since, a link is
  // still not followed and a pipe cannot stall us.
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return VERR_OPEN;
  if (offset > s - 4) {
    if (offset <= 3)
      offset = s < 4 ? 0 : s - 4;
    else
      offset -= 4;
  }
  if (lseek(fd.get(), offset, SEEK_SET) < 0) return VERR_SEEK;
  unsigned char bytes[4] = {0, 0, 0, 0};
  size_t want = s < 4 ? static_cast<size_t>(s) : 4;
  size_t got = ReadFull(fd.get(), bytes, want);
  fd.reset();
  if (got < want) return VERR_READ;

  *sum = static_cast<int64_t>(bytes[0]) + bytes[1] + bytes[2] + bytes[3];
  *size = s;
  *position = offset;
  return 0;
}
