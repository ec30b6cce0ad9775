// Every way of computing the POSIX CRC gives the bit-by-bit result, at every
// length around its block steps, at unaligned starts and when fed in pieces.
#include "crc.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

uint32_t BitByBit(uint32_t crc, const unsigned char* p, size_t len) {
  for (size_t i = 0; i < len; i++) {
    crc ^= uint32_t{p[i]} << 24;
    for (int b = 0; b < 8; b++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

const KestCrcWay kWays[] = {KestCrcWay::kTables, KestCrcWay::kClmul, KestCrcWay::kVclmul};

TEST(Crc, EveryWayMatchesTheBitByBitCrc) {
  std::mt19937 rng(7);
  std::vector<unsigned char> data(2200);
  for (auto& c : data) c = static_cast<unsigned char>(rng());
  for (KestCrcWay way : kWays) {
    if (!KestCrcHas(way)) continue;  // the CPU lacks it; the fallback is what runs there
    SCOPED_TRACE("way " + std::to_string(static_cast<int>(way)));
    for (size_t len = 0; len <= 2100; len++) {
      const unsigned char* p = data.data() + len % 13;
      uint32_t start = static_cast<uint32_t>(rng());
      ASSERT_EQ(KestCrcUpdateWay(way, start, p, len), BitByBit(start, p, len)) << len << " bytes";
    }
  }
}

TEST(Crc, PiecesGiveTheWholeAndTheFinishAddsTheLength) {
  std::mt19937 rng(11);
  std::vector<unsigned char> data(5000);
  for (auto& c : data) c = static_cast<unsigned char>(rng());
  const uint32_t whole = KestCrcUpdate(0, data.data(), data.size());
  for (size_t cut : {1u, 63u, 256u, 511u, 512u, 1000u, 4999u}) {
    uint32_t c = KestCrcUpdate(0, data.data(), cut);
    EXPECT_EQ(KestCrcUpdate(c, data.data() + cut, data.size() - cut), whole) << "cut at " << cut;
  }
  // What cksum prints for "123456789".
  const char digits[] = "123456789";
  EXPECT_EQ(KestCrcFinish(KestCrcUpdate(0, digits, 9), 9), 930766865u);
}

}  // namespace
