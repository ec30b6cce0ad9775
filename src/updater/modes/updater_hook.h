// Version hooks: actions that run before (-k pre) or after (-k post) the upgrade
// flow on systems up to a given build.
#pragma once

#include <cstdint>

constexpr int32_t HOOK_TYPE_HARD = 2;

struct UPDT_HOOK {
  uint32_t version;  // highest build the hook runs on; 0: every build
  int (*action)();   // exit status of the child that runs it
  int32_t type;      // HOOK_TYPE_HARD: a failing pre-hook stops the upgrade
};

constexpr int UPDT_HOOK_PRE = 1;

[[nodiscard]] int UPDTRunHooks(int kind);
[[nodiscard]] int UPDTRunHookAction(const UPDT_HOOK* row, uint32_t buildNumber);
[[nodiscard]] int UPDTForkAction(const UPDT_HOOK* row);

// Runs one table (ended by a row without action) for a system of this build.
[[nodiscard]] int UPDTRunHookTable(const UPDT_HOOK* table, int kind, uint32_t buildNumber);
