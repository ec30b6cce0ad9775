// The sfdisk listing line as RCPartitionConfigs reads it.
#include <gtest/gtest.h>

#include <cstdint>

#include "updater/stages/checks.h"

namespace {

TEST(SfdiskLine, FieldsAndRefusals) {
  constexpr uint64_t kUntouched = 0x5a5a;
  struct Case {
    const char* line;
    int64_t sectors;
    uint64_t start, type;
  } cases[] = {
      {"/dev/sda3 1333332 9999999 8666668 fd Linux raid autodetect\n", 8666668, 1333332, 0xfd},
      {"   2048 4982527 4980480 83 Linux\n", 4980480, 2048, 0x83},
      {"/dev/sda1 2048 4982527 4980480 fd", -1, kUntouched, kUntouched},
      {"/dev/sda1 2048 4982527\n", -1, kUntouched, kUntouched},
      // strtoull takes a sign and reads "-1" as 2^64-1: a negative start sector
      // would pass for a huge one, and a size of "-5" would come back as -5.
      {"/dev/sda1 -2048 4982527 4980480 fd Linux\n", -1, kUntouched, kUntouched},
      {"/dev/sda1 2048 4982527 -1 fd Linux\n", -1, kUntouched, kUntouched},
      {"/dev/sda1 2048 4982527 -5 fd Linux\n", -1, kUntouched, kUntouched},
      {"/dev/sda1 +2048 4982527 4980480 fd Linux\n", -1, kUntouched, kUntouched},
      {"/dev/sda1 2048 4982527 4980480 -fd Linux\n", -1, kUntouched, kUntouched},
      {"/dev/sda1 \v2048 4982527 4980480 fd Linux\n", -1, kUntouched, kUntouched},
      // A count beyond int64_t is no size, not a negative one.
      {"/dev/sda1 1 2 9223372036854775808 fd Linux\n", -1, kUntouched, kUntouched},
      {"/dev/sda1 1 2 9223372036854775807 fd Linux\n", INT64_MAX, 1, 0xfd},
      {"/dev/sda1 1 2 18446744073709551616 fd Linux\n", -1, kUntouched, kUntouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    uint64_t start = kUntouched, type = kUntouched;
    EXPECT_EQ(UPDTSfdiskLineParse(c.line, &start, &type), c.sectors);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(type, c.type);
  }
  EXPECT_EQ(UPDTSfdiskLineParse(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(UPDTSfdiskLineParse("/dev/sda1 1 2 3 83 Linux\n", nullptr, nullptr), 3);
}

}  // namespace
