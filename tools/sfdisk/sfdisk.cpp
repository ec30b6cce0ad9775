// Stand-in for the appliance's sfdisk: "sfdisk -l -uS -N<n> DEVICE" prints, as its
// first line, the classic listing line of primary partition n of the disk's MBR.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/buf.h"
#include "core/raii.h"

namespace {

// Parses the options, reads the first sector of the device, decodes one of its four table entries
// and prints that entry as columns. Every stage must succeed before the next one runs: a failure
// reports to stderr and exits with 1, so stdout gets nothing unless the entry was found. An
// extended partition is printed as an entry of its own and not followed.
constexpr size_t kSector = 512;
constexpr size_t kTableOffset = 0x1BE;
constexpr size_t kEntrySize = 16;

const char* TypeName(unsigned type) {
  switch (type) {
    case 0x05:
      return "Extended";
    case 0x07:
      return "HPFS/NTFS/exFAT";
    case 0x0c:
      return "W95 FAT32 (LBA)";
    case 0x0f:
      return "W95 Ext'd (LBA)";
    case 0x82:
      return "Linux swap / Solaris";
    case 0x83:
      return "Linux";
    case 0x8e:
      return "Linux LVM";
    case 0xee:
      return "GPT";
    case 0xfd:
      return "Linux raid autodetect";
    // Types not listed here still print, with their hex code in the column before the name.
    default:
      return "Unknown";
  }
}

// Assembling byte by byte works at any alignment and on any host byte order: 00 08 00 00 gives
// 2048.
uint32_t LoadLe32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void Usage() { fputs("usage: sfdisk -l -uS -N<n> device\n", stderr); }

// The first sector of dev, a partition table's; false (said on stderr) when it holds none.
bool ReadMbr(const char* dev, unsigned char mbr[kSector]) {
  UniqueFd fd(open(dev, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    fprintf(stderr, "sfdisk: cannot open %s: %s\n", dev, strerror(errno));
    return false;
  }
  size_t got = 0;
  while (got < kSector) {
    ssize_t n = pread(fd.get(), mbr + got, kSector - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fprintf(stderr, "sfdisk: %s: read failed: %s\n", dev, strerror(errno));
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < kSector || mbr[510] != 0x55 || mbr[511] != 0xAA) {
    fprintf(stderr, "sfdisk: %s: does not contain a recognized partition table\n", dev);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool list = false;
  long part = -1;
  int opt;
  while ((opt = getopt(argc, argv, "lu:N:")) != -1) {
    switch (opt) {
      case 'l':
        list = true;
        break;
      case 'u':
        // Only sector units are listed.
        if (strcmp(optarg, "S") != 0) {
          fprintf(stderr, "sfdisk: unsupported unit: %s\n", optarg);
          return 1;
        }
        break;
      case 'N': {
        char* end = nullptr;
        errno = 0;
        part = strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || !isdigit(static_cast<unsigned char>(*optarg))) {
          fprintf(stderr, "sfdisk: invalid partition number: %s\n", optarg);
          return 1;
        }
        break;
      }
      default:
        Usage();
        return 1;
    }
  }
  if (!list || part < 0 || optind + 1 != argc) {
    Usage();
    return 1;
  }
  const char* dev = argv[optind];
  if (part < 1 || part > 4) {
    fprintf(stderr, "sfdisk: %s: partition %ld: only primary partitions 1-4 are listed\n", dev, part);
    return 1;
  }

  unsigned char mbr[kSector];
  if (!ReadMbr(dev, mbr)) return 1;

  const unsigned char* e = mbr + kTableOffset + static_cast<size_t>(part - 1) * kEntrySize;
  unsigned type = e[4];
  uint64_t start = LoadLe32(e + 8);
  uint64_t size = LoadLe32(e + 12);
  if (type == 0 || size == 0) {
    fprintf(stderr, "sfdisk: %s: partition %ld: no such partition\n", dev, part);
    return 1;
  }

  // Partition nodes of disks whose name ends in a digit take a "p" (loop0p1).
  size_t len = strlen(dev);
  const char* sep = (len > 0 && isdigit(static_cast<unsigned char>(dev[len - 1]))) ? "p" : "";
  char name[PATH_MAX + 8];
  BufFormat(name, sizeof name, "%s%s%ld", dev, sep, part);
  // Readers split this line on blanks: every column is separated by at least one.
  printf("%-11s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %3x  %s\n", name, start, start + size - 1, size, type,
         TypeName(type));
  if (fflush(stdout) != 0) {
    fprintf(stderr, "sfdisk: write error: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}
