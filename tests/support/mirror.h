// The download tests' mirror and fault proxy: the rehearsal's own
// (tools/mirror), under the tests' names.
#pragma once

#include "release_mirror.h"

namespace kest::test {

using kest::mirror::FaultProxy;
using kest::mirror::MakeTestCa;
using kest::mirror::Mirror;

}  // namespace kest::test
