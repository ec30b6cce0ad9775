// gen-data: the benchmarks' generated input.
#include "bench.h"

namespace kest::bench {

// Text-like blocks (words drawn from a fixed vocabulary) mixed with zero
// blocks; deterministic for a seed. xz packs it about five to one.
int GenData(int argc, char** argv) {
  if (argc < 5) return 2;
  uint64_t s = strtoull(argv[2], nullptr, 10) * 0x9E3779B97F4A7C15ull + 1;
  uint64_t bytes = strtoull(argv[3], nullptr, 10);
  unsigned zero_share = static_cast<unsigned>(atoi(argv[4]));
  auto next = [&s]() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  std::vector<std::string> vocab;
  uint64_t v = 88172645463325252ull;
  for (int i = 0; i < 4096; ++i) {
    v ^= v << 13, v ^= v >> 7, v ^= v << 17;
    std::string w;
    int len = 2 + static_cast<int>(v % 9);
    for (int k = 0; k < len; ++k) w.push_back(static_cast<char>('a' + (v >> (8 + 5 * k)) % 26));
    vocab.push_back(w);
  }
  constexpr size_t kBlock = 65536;
  std::string block;
  while (bytes > 0) {
    size_t n = bytes < kBlock ? static_cast<size_t>(bytes) : kBlock;
    block.clear();
    if (next() % 100 < zero_share) {
      block.assign(n, '\0');
    } else {
      while (block.size() < n) {
        uint64_t x = next();
        block += vocab[x % vocab.size()];
        block += (x >> 20) % 12 == 0 ? '\n' : ' ';
      }
      block.resize(n);
    }
    if (fwrite(block.data(), 1, n, stdout) != n) return 1;
    bytes -= n;
  }
  return 0;
}

}  // namespace kest::bench
