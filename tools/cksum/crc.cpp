#include "crc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#define KEST_CRC_CLMUL 1
#endif

namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;
constexpr int kSlices = 16;
constexpr size_t kBlock = 256 * 1024;

struct Tables {
  uint32_t t[kSlices][256];
};

// t[k][b] is the CRC of byte b followed by k zero bytes, so sixteen bytes are
// folded with sixteen independent look-ups.
constexpr Tables MakeTables() {
  Tables tb{};
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t c = b << 24;
    for (int i = 0; i < 8; i++) c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
    tb.t[0][b] = c;
  }
  for (int k = 1; k < kSlices; k++)
    for (int b = 0; b < 256; b++) {
      uint32_t prev = tb.t[k - 1][b];
      tb.t[k][b] = (prev << 8) ^ tb.t[0][prev >> 24];
    }
  return tb;
}

constexpr Tables kTables = MakeTables();

inline uint32_t LoadBe32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint32_t Byte(uint32_t crc, unsigned char b) { return (crc << 8) ^ kTables.t[0][(crc >> 24) ^ b]; }

uint32_t UpdateTables(uint32_t crc, const unsigned char* p, size_t len) {
  const auto& t = kTables.t;
  while (len >= kSlices) {
    uint32_t c = crc ^ LoadBe32(p);
    uint32_t w1 = LoadBe32(p + 4), w2 = LoadBe32(p + 8), w3 = LoadBe32(p + 12);
    crc = t[15][c >> 24] ^ t[14][(c >> 16) & 0xff] ^ t[13][(c >> 8) & 0xff] ^ t[12][c & 0xff] ^ t[11][w1 >> 24] ^
          t[10][(w1 >> 16) & 0xff] ^ t[9][(w1 >> 8) & 0xff] ^ t[8][w1 & 0xff] ^ t[7][w2 >> 24] ^
          t[6][(w2 >> 16) & 0xff] ^ t[5][(w2 >> 8) & 0xff] ^ t[4][w2 & 0xff] ^ t[3][w3 >> 24] ^
          t[2][(w3 >> 16) & 0xff] ^ t[1][(w3 >> 8) & 0xff] ^ t[0][w3 & 0xff];
    p += kSlices;
    len -= kSlices;
  }
  while (len--) crc = Byte(crc, *p++);
  return crc;
}

#if KEST_CRC_CLMUL
// x^n mod P: the factor that moves a bit n places further down the message.
constexpr uint64_t XPowMod(unsigned n) {
  uint32_t r = 1;
  for (unsigned i = 0; i < n; i++) r = (r & 0x80000000u) ? (r << 1) ^ kPoly : r << 1;
  return r;
}

// Folding constants for a distance of D bits: (x^(D+64) mod P, x^D mod P).
struct FoldKey {
  uint64_t hi, lo;
};
constexpr FoldKey Key(unsigned bits) { return {XPowMod(bits + 64), XPowMod(bits)}; }
// Made at compile time: a run-time loop per call would cost more than the folding.
constexpr FoldKey k128 = Key(128), k256 = Key(256), k384 = Key(384), k512 = Key(512);
constexpr FoldKey k1024 = Key(1024), k1536 = Key(1536), k2048 = Key(2048);

__attribute__((target("pclmul,ssse3"))) inline __m128i Key128(FoldKey k) {
  return _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}

// Carry-less multiplication folds 64 bytes per step, four 128-bit lanes at a
// time; the tables above top out far below what the disk and page cache deliver.
// A lane X followed by D more bits equals X.hi * (x^(D+64) mod P) + X.lo * (x^D mod P)
// modulo P, which fits in 96 bits again.
__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// Byte 0 becomes the highest coefficient, as the message is read.
__attribute__((target("pclmul,ssse3"))) inline __m128i SwapMask() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

__attribute__((target("pclmul,ssse3"))) inline __m128i LoadBe128(const unsigned char* p) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), SwapMask());
}

// Four lanes holding the last 64 bytes, first lane first, reduced to the CRC
// register through the tables.
__attribute__((target("pclmul,ssse3"))) uint32_t Reduce(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
  __m128i x = _mm_xor_si128(_mm_xor_si128(Fold(x0, Key128(k384)), Fold(x1, Key128(k256))),
                            _mm_xor_si128(Fold(x2, Key128(k128)), x3));
  alignas(16) unsigned char rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(x, SwapMask()));
  return UpdateTables(0, rest, sizeof rest);
}

// len is a multiple of 64, at least 64.
__attribute__((target("pclmul,ssse3"))) uint32_t UpdateClmul(uint32_t crc, const unsigned char* p, size_t len) {
  const __m128i k = Key128(k512);
  // The running CRC joins the first 32 bits of the message.
  __m128i x0 = _mm_xor_si128(LoadBe128(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i x1 = LoadBe128(p + 16), x2 = LoadBe128(p + 32), x3 = LoadBe128(p + 48);
  for (p += 64, len -= 64; len >= 64; p += 64, len -= 64) {
    x0 = _mm_xor_si128(Fold(x0, k), LoadBe128(p));
    x1 = _mm_xor_si128(Fold(x1, k), LoadBe128(p + 16));
    x2 = _mm_xor_si128(Fold(x2, k), LoadBe128(p + 32));
    x3 = _mm_xor_si128(Fold(x3, k), LoadBe128(p + 48));
  }
  return Reduce(x0, x1, x2, x3);
}

#define KEST_WIDE_TARGET __attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,ssse3")))

// The same folding on 512-bit registers: sixteen lanes, 256 bytes a step, where
// the CPU has it. Every lane of a register moves by the same distance.
KEST_WIDE_TARGET inline __m512i Fold512(__m512i x, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x11), _mm512_clmulepi64_epi128(x, k, 0x00));
}

// One 128-bit value in every lane, built from 64-bit halves: g++ 12 warns
// falsely inside the broadcast and extract intrinsics.
KEST_WIDE_TARGET inline __m512i Repeat128(uint64_t hi, uint64_t lo) {
  const auto h = static_cast<long long>(hi), l = static_cast<long long>(lo);
  return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

KEST_WIDE_TARGET inline __m512i Key512(FoldKey k) { return Repeat128(k.hi, k.lo); }

KEST_WIDE_TARGET inline __m512i LoadBe512(const unsigned char* p, __m512i swap) {
  return _mm512_shuffle_epi8(_mm512_loadu_si512(p), swap);
}

// len is a multiple of 256, at least 256.
KEST_WIDE_TARGET uint32_t UpdateVclmul(uint32_t crc, const unsigned char* p, size_t len) {
  // SwapMask() in every lane.
  const __m512i swap = Repeat128(0x0001020304050607u, 0x08090A0B0C0D0E0Fu);
  const __m512i k = Key512(k2048);
  const __m512i first = _mm512_set_epi64(0, 0, 0, 0, 0, 0, static_cast<long long>(uint64_t{crc} << 32), 0);
  __m512i x0 = _mm512_xor_si512(LoadBe512(p, swap), first);
  __m512i x1 = LoadBe512(p + 64, swap), x2 = LoadBe512(p + 128, swap), x3 = LoadBe512(p + 192, swap);
  for (p += 256, len -= 256; len >= 256; p += 256, len -= 256) {
    x0 = _mm512_xor_si512(Fold512(x0, k), LoadBe512(p, swap));
    x1 = _mm512_xor_si512(Fold512(x1, k), LoadBe512(p + 64, swap));
    x2 = _mm512_xor_si512(Fold512(x2, k), LoadBe512(p + 128, swap));
    x3 = _mm512_xor_si512(Fold512(x3, k), LoadBe512(p + 192, swap));
  }
  __m512i x = _mm512_xor_si512(_mm512_xor_si512(Fold512(x0, Key512(k1536)), Fold512(x1, Key512(k1024))),
                               _mm512_xor_si512(Fold512(x2, Key512(k512)), x3));
  alignas(64) __m128i lane[4];
  _mm512_store_si512(lane, x);
  return Reduce(lane[0], lane[1], lane[2], lane[3]);
}

bool HaveClmul() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return have;
}

bool HaveVclmul() {
  static const bool have = HaveClmul() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("vpclmulqdq");
  return have;
}
#endif

}  // namespace

bool KestCrcHas(KestCrcWay way) {
  switch (way) {
    case KestCrcWay::kTables:
      return true;
#if KEST_CRC_CLMUL
    case KestCrcWay::kClmul:
      return HaveClmul();
    case KestCrcWay::kVclmul:
      return HaveVclmul();
#endif
    default:
      return false;
  }
}

uint32_t KestCrcUpdateWay(KestCrcWay way, uint32_t crc, const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
#if KEST_CRC_CLMUL
  if (way == KestCrcWay::kVclmul && len >= 512 && HaveVclmul()) {
    size_t bulk = len & ~size_t{255};
    crc = UpdateVclmul(crc, p, bulk);
    p += bulk;
    len -= bulk;
  }
  if (way != KestCrcWay::kTables && len >= 256 && HaveClmul()) {
    size_t bulk = len & ~size_t{63};
    crc = UpdateClmul(crc, p, bulk);
    p += bulk;
    len -= bulk;
  }
#else
  (void)way;
#endif
  return UpdateTables(crc, p, len);
}

uint32_t KestCrcUpdate(uint32_t crc, const void* data, size_t len) {
  return KestCrcUpdateWay(KestCrcWay::kVclmul, crc, data, len);
}

uint32_t KestCrcFinish(uint32_t crc, uint64_t length) {
  for (; length; length >>= 8) crc = Byte(crc, static_cast<unsigned char>(length & 0xff));
  return ~crc;
}

bool KestCrcFd(int fd, uint32_t* crc, uint64_t* length, kest::Error* err) {
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kBlock]);
  if (!buf) return *err = kest::OsText(ENOMEM, strerror(ENOMEM)), false;
  // Only a hint: pipes and terminals refuse it.
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  uint32_t c = 0;
  uint64_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return *err = kest::OsText(errno, strerror(errno)), false;
    }
    if (n == 0) break;
    c = KestCrcUpdate(c, buf.get(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  *crc = KestCrcFinish(c, total);
  *length = total;
  return true;
}
