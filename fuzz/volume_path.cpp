// Volume paths and roots: VolumePathParse and VolumeRootGet on any text.
#include <cstring>
#include <string>

#include "fuzz_env.h"
#include "storage/volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);  // C string: up to the first NUL
  // Left unset on purpose of the contract checked here: its fields are read only after a result of
  // 1.
  VOL_PATH_INFO info;
  int rc = VolumePathParse(path.c_str(), &info);
  if (rc != 0 && rc != 1) kestfuzz::Fail("VolumePathParse result");
  if (rc == 1) {
    if (info.number < 0) kestfuzz::Fail("negative volume number");
    if (info.kind != VOL_PATH_INTERNAL && info.kind != VOL_PATH_X && info.kind != VOL_PATH_USB &&
        info.kind != VOL_PATH_SATA && info.kind != VOL_PATH_GLUSTER)
      kestfuzz::Fail("volume path kind");
  }
  VOL_ROOT root;
  // With no zero byte in the fill, a root path written without its NUL runs to the array's end and
  // fails the strnlen check.
  memset(&root, 0x5a, sizeof root);
  rc = VolumeRootGet(path.c_str(), &root);
  if (rc != 0 && rc != -1) kestfuzz::Fail("VolumeRootGet result");
  if (rc == 0) {
    if (strnlen(root.path, sizeof root.path) >= sizeof root.path) kestfuzz::Fail("root not terminated");
    // Only the first seven characters are compared, so "/volume1" passes and "/tmp" fails; what
    // follows the prefix is not checked.
    if (strncmp(root.path, "/volume", 7) != 0) kestfuzz::Fail("root outside the volumes");
  }
  return 0;
}
