// Stand-in for the appliance's cksum: "cksum -o 3 FILE..." prints the POSIX CRC,
// the size and the name of each file, like POSIX cksum without options.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/raii.h"
#include "crc.h"

namespace {

void Usage() { fputs("usage: cksum [-o 3] [file ...]\n", stderr); }

// Prints one line; name is null for standard input. Returns false on a read error.
bool Sum(int fd, const char* name) {
  uint32_t crc = 0;
  uint64_t size = 0;
  kest::Error err;
  if (!KestCrcFd(fd, &crc, &size, &err)) {
    fprintf(stderr, "cksum: %s: %s\n", name ? name : "-", err.message.c_str());
    return false;
  }
  if (name)
    printf("%" PRIu32 " %" PRIu64 " %s\n", crc, size, name);
  else
    printf("%" PRIu32 " %" PRIu64 "\n", crc, size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int opt;
  // "+": options end at the first file name, as POSIX utilities do.
  while ((opt = getopt(argc, argv, "+o:")) != -1) {
    if (opt != 'o') {
      Usage();
      return 1;
    }
    // Only the POSIX algorithm (3) is spoken; the historic BSD sums are not.
    if (strcmp(optarg, "3") != 0) {
      fprintf(stderr, "cksum: unsupported algorithm: %s\n", optarg);
      return 1;
    }
  }

  int status = 0;
  if (optind == argc) {
    if (!Sum(STDIN_FILENO, nullptr)) status = 1;
  }
  for (int i = optind; i < argc; i++) {
    const char* name = argv[i];
    if (strcmp(name, "-") == 0) {
      if (!Sum(STDIN_FILENO, name)) status = 1;
      continue;
    }
    UniqueFd fd(open(name, O_RDONLY | O_CLOEXEC));
    if (!fd) {
      fprintf(stderr, "cksum: %s: %s\n", name, strerror(errno));
      status = 1;
      continue;
    }
    if (!Sum(fd.get(), name)) status = 1;
  }

  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "cksum: write error: %s\n", strerror(errno));
    return 1;
  }
  return status;
}
