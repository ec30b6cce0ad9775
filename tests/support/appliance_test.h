// GoogleTest glue for tests that run inside a throw-away appliance.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "kest_paths.h"
#include "sandbox.h"

namespace kest::test {

// A spec with the build and source trees visible, nothing else set.
kest::sandbox::Spec BaseSpec();

// Starts an appliance or skips the test with one clear line.
#define KEST_START_APPLIANCE(var, spec)                                  \
  std::unique_ptr<kest::sandbox::Appliance> var;                         \
  do {                                                                   \
    std::string why_;                                                    \
    if (!kest::sandbox::Available(&why_)) GTEST_SKIP() << why_;          \
    var = kest::sandbox::Appliance::Start((spec), &why_);                \
    ASSERT_TRUE(var) << "appliance did not start: " << why_;             \
  } while (0)

// Runs body in a child inside the appliance. Expectations that fail there fail
// the test here: the child's exit status carries them.
inline void InAppliance(kest::sandbox::Appliance& a, const std::function<void()>& body) {
  int rc = a.RunFn([&] {
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the part of the test run inside the appliance failed (see above)";
}

}  // namespace kest::test
