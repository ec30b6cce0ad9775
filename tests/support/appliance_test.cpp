#include "appliance_test.h"

#include "kest_paths.h"

namespace kest::test {

kest::sandbox::Plan BasePlan() {
  kest::sandbox::Plan plan;
  plan.visible.push_back(KEST_SOURCE_DIR);
  std::string bin = KEST_BINARY_DIR;
  std::string src = KEST_SOURCE_DIR;
  if (bin.compare(0, src.size() + 1, src + "/") != 0) plan.visible.push_back(bin);
  return plan;
}

}  // namespace kest::test
