#include "updater/stages/xz_threads.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/buf.h"
#include "core/proc.h"
#include "core/raii.h"

namespace {

// xz --robot --version: "XZ_VERSION=50040012" (5.4.1 stable) and the library's.
constexpr unsigned long kThreadedDecoder = 50040002;  // 5.4.0 stable

// Before 5.4 xz has no --memlimit-mt-decompress and would refuse to start at all.
bool XzDecodesThreaded() {
  FILE* out = VLIBCProcPopen("/usr/bin/xz", "r", "--robot", "--version", nullptr);
  if (!out) return false;
  unsigned long lowest = 0;
  bool seen = false;
  char line[128];
  while (VLIBCProcFgets(line, sizeof line, out)) {
    const char* eq = strstr(line, "_VERSION=");
    if (!eq) continue;
    unsigned long v = strtoul(eq + 9, nullptr, 10);
    lowest = seen && lowest < v ? lowest : v;
    seen = true;
  }
  return VLIBCProcPclose(out) == 0 && seen && lowest >= kThreadedDecoder;
}

}  // namespace

uint64_t UPDTXzThreadsLimitKiB(const char* meminfo) {
  UniqueFile f(fopen(meminfo, "re"));
  if (!f) return 0;
  char line[128];
  while (fgets(line, sizeof line, f.get())) {
    unsigned long long kib = 0;
    if (sscanf(line, "MemAvailable: %llu kB", &kib) != 1) continue;
    // 0 would mean xz's own default (a quarter of all memory, busy or not).
    return kib / 4 > 0 ? kib / 4 : 1;
  }
  return 0;
}

void UPDTXzThreadsSet() {
  uint64_t limit = UPDTXzThreadsLimitKiB();
  if (limit == 0 || !XzDecodesThreaded()) return;
  // Threads only while their buffers fit the limit; one thread never fails on it.
  char value[96];
  BufFormat(value, sizeof value, "-T0 --memlimit-mt-decompress=%" PRIu64 "KiB", limit);
  setenv("XZ_DEFAULTS", value, 1);
}
