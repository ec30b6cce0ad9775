#include "appliance_test.h"

#include "kest_paths.h"

namespace kest::test {

kest::sandbox::Spec BaseSpec() {
  kest::sandbox::Spec spec;
  spec.visible.push_back(KEST_SOURCE_DIR);
  std::string bin = KEST_BINARY_DIR;
  std::string src = KEST_SOURCE_DIR;
  if (bin.compare(0, src.size() + 1, src + "/") != 0) spec.visible.push_back(bin);
  return spec;
}

}  // namespace kest::test
