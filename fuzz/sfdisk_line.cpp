// The sfdisk listing line: UPDTSfdiskLineParse on what RCPartitionConfigs reads
// (one line of at most 255 bytes with its line feed).
#include <cstring>
#include <memory>

#include "fuzz_env.h"
#include "updater/stages/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t len = 0;
  while (len < size && len < 255 && data[len] != '\n') ++len;
  if (len < size && len < 255) ++len;  // the line feed comes along
  std::unique_ptr<char[]> line(new char[len + 1]);
  memcpy(line.get(), data, len);
  line[len] = '\0';

  uint64_t start = 0x5a5a, type = 0x5a5a;
  int64_t sectors = UPDTSfdiskLineParse(line.get(), &start, &type);
  if (sectors == -1 && (start != 0x5a5a || type != 0x5a5a)) kestfuzz::Fail("a refused line set its results");
  return 0;
}
