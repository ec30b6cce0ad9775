#include "patchsig/patchsig.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

int Nibble(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

}  // namespace

std::string KESTSha256Hex(const unsigned char digest[KEST_SHA256_SIZE]) {
  std::string s;
  s.reserve(2 * KEST_SHA256_SIZE);
  for (int b = 0; b < KEST_SHA256_SIZE; ++b) {
    s += kHex[digest[b] >> 4];
    s += kHex[digest[b] & 15];
  }
  return s;
}

bool KESTSha256HexParse(std::string_view hex, unsigned char digest[KEST_SHA256_SIZE]) {
  if (hex.size() != 2 * KEST_SHA256_SIZE) return false;
  for (int b = 0; b < KEST_SHA256_SIZE; ++b) {
    const int hi = Nibble(hex[2 * b]), lo = Nibble(hex[2 * b + 1]);
    if (hi < 0 || lo < 0) return false;
    digest[b] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}
