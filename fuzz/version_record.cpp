// VERSION records: UPDTGetPatchInfo on a patch directory and UPDTGetSysInfo on
// a system root whose "etc.defaults/VERSION" and "etc.defaults/kestinfo.conf"
// all hold the fuzzed bytes (so one input can carry every key both read).
#include <cstring>
#include <string>

#include "contract/version.h"
#include "fuzz_env.h"

namespace {

// Both are set once in LLVMFuzzerInitialize, and each input then writes its records under them.
std::string g_patch, g_root;

// N comes from the array's own type, so the scan stops at the field's end: a char[8] without a NUL
// gives 8 and fails, while seven characters and a NUL give 7 and pass.
template <size_t N>
void Terminated(const char (&text)[N], const char* what) {
  if (strnlen(text, N) >= N) kestfuzz::Fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kestfuzz::PrivateMounts(*argc, *argv, false);
  g_patch = kestfuzz::ScratchDir("patch");
  g_root = kestfuzz::ScratchDir("root");
  if (!kestfuzz::MkdirAll(g_root + "/etc.defaults")) kestfuzz::Fail("mkdir");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kestfuzz::WriteFile(g_patch + "/VERSION", data, size) ||
      !kestfuzz::WriteFile(g_root + UPDT_SYS_VERSION_PATH, data, size) ||
      !kestfuzz::WriteFile(g_root + UPDT_SYS_INFO_PATH, data, size))
    kestfuzz::Fail("write the records");

  PatchVersionRecord patch;
  // The fill holds no zero byte, so a text field that the call leaves untouched or unterminated is
  // caught by Terminated instead of passing by luck.
  memset(&patch, 0x5a, sizeof patch);
  int32_t result = 0;
  int rc = UPDTGetPatchInfo(g_patch.c_str(), &patch, &result);
  // The record is looked at only on success; a refusal must be -1 with one of the two patch codes
  // in result.
  if (rc == 0) {
    Terminated(patch.unique, "patch unique");
    Terminated(patch.productVersion, "patch product version");
    if (patch.buildNumber == 0 || patch.versionCode < 100) kestfuzz::Fail("an invalid patch record passed");
  } else if (rc != -1 || (result != UPDT_ERR_PATCH_VERSION && result != UPDT_ERR_PATCH_MODEL)) {
    kestfuzz::Fail("patch result code");
  }

  VersionRecord sys;
  memset(&sys, 0x5a, sizeof sys);
  // Cleared so that a code from the patch call cannot be taken for this one's.
  result = 0;
  rc = UPDTGetSysInfo(g_root.c_str(), &sys, &result);
  if (rc == 0) {
    Terminated(sys.unique, "system unique");
    Terminated(sys.productVersion, "system product version");
    Terminated(sys.osName, "os name");
    if (sys.buildNumber == 0 || sys.versionCode < 100) kestfuzz::Fail("an invalid system record passed");
  } else if (rc != -1 || (result != UPDT_ERR_SYS_VERSION && result != UPDT_ERR_SYS_MODEL)) {
    kestfuzz::Fail("system result code");
  }
  return 0;
}
