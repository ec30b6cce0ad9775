#include "patchsig/index.h"

bool KESTIndexSerialParse(const std::string& digits, uint64_t* serial) {
  if (digits.empty() || digits.size() > 20 || digits[0] == '0') return false;
  uint64_t n = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return false;
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  *serial = n;
  return true;
}
