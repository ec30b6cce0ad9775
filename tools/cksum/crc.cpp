#include "crc.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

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

inline uint32_t Byte(uint32_t crc, unsigned char b) {
  return (crc << 8) ^ kTables.t[0][(crc >> 24) ^ b];
}

uint32_t UpdateTables(uint32_t crc, const unsigned char* p, size_t len) {
  const auto& t = kTables.t;
  while (len >= kSlices) {
    uint32_t c = crc ^ LoadBe32(p);
    uint32_t w1 = LoadBe32(p + 4), w2 = LoadBe32(p + 8), w3 = LoadBe32(p + 12);
    crc = t[15][c >> 24] ^ t[14][(c >> 16) & 0xff] ^ t[13][(c >> 8) & 0xff] ^ t[12][c & 0xff] ^
          t[11][w1 >> 24] ^ t[10][(w1 >> 16) & 0xff] ^ t[9][(w1 >> 8) & 0xff] ^ t[8][w1 & 0xff] ^
          t[7][w2 >> 24] ^ t[6][(w2 >> 16) & 0xff] ^ t[5][(w2 >> 8) & 0xff] ^ t[4][w2 & 0xff] ^
          t[3][w3 >> 24] ^ t[2][(w3 >> 16) & 0xff] ^ t[1][(w3 >> 8) & 0xff] ^ t[0][w3 & 0xff];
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

// Carry-less multiplication folds 64 bytes per step, four 128-bit lanes at a
// time; the tables above top out far below what the disk and page cache deliver.
// A lane X followed by D more bits equals X.hi * (x^(D+64) mod P) + X.lo * (x^D mod P)
// modulo P, which fits in 96 bits again.
__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i LoadBe128(const unsigned char* p) {
  // Byte 0 becomes the highest coefficient, as the message is read.
  const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

// len is a multiple of 64, at least 64.
__attribute__((target("pclmul,ssse3"))) uint32_t UpdateClmul(uint32_t crc, const unsigned char* p, size_t len) {
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(XPowMod(512 + 64)), static_cast<long long>(XPowMod(512)));
  const __m128i k384 = _mm_set_epi64x(static_cast<long long>(XPowMod(384 + 64)), static_cast<long long>(XPowMod(384)));
  const __m128i k256 = _mm_set_epi64x(static_cast<long long>(XPowMod(256 + 64)), static_cast<long long>(XPowMod(256)));
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(XPowMod(128 + 64)), static_cast<long long>(XPowMod(128)));
  // The running CRC joins the first 32 bits of the message.
  __m128i x0 = _mm_xor_si128(LoadBe128(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i x1 = LoadBe128(p + 16), x2 = LoadBe128(p + 32), x3 = LoadBe128(p + 48);
  for (p += 64, len -= 64; len >= 64; p += 64, len -= 64) {
    x0 = _mm_xor_si128(Fold(x0, k512), LoadBe128(p));
    x1 = _mm_xor_si128(Fold(x1, k512), LoadBe128(p + 16));
    x2 = _mm_xor_si128(Fold(x2, k512), LoadBe128(p + 32));
    x3 = _mm_xor_si128(Fold(x3, k512), LoadBe128(p + 48));
  }
  __m128i x = _mm_xor_si128(_mm_xor_si128(Fold(x0, k384), Fold(x1, k256)), _mm_xor_si128(Fold(x2, k128), x3));
  // The last 128 bits, as bytes in message order, reduce through the tables.
  const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  alignas(16) unsigned char rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(x, swap));
  return UpdateTables(0, rest, sizeof rest);
}

bool HaveClmul() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return have;
}
#endif

}  // namespace

uint32_t KestCrcUpdate(uint32_t crc, const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
#if KEST_CRC_CLMUL
  if (len >= 256 && HaveClmul()) {
    size_t bulk = len & ~size_t{63};
    crc = UpdateClmul(crc, p, bulk);
    p += bulk;
    len -= bulk;
  }
#endif
  return UpdateTables(crc, p, len);
}

uint32_t KestCrcFinish(uint32_t crc, uint64_t length) {
  for (; length; length >>= 8) crc = Byte(crc, static_cast<unsigned char>(length & 0xff));
  return ~crc;
}

int KestCrcFd(int fd, uint32_t* crc, uint64_t* length) {
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kBlock]);
  if (!buf) return ENOMEM;
  // Only a hint: pipes and terminals refuse it.
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  uint32_t c = 0;
  uint64_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    c = KestCrcUpdate(c, buf.get(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  *crc = KestCrcFinish(c, total);
  *length = total;
  return 0;
}
