/*
 * Cuts a path down to the root directory of its volume and tells the volume's kind. The patterns
 * are tried in turn and the first match wins, so the narrower form of a path has to stand before
 * the wider one. The root is rebuilt from the parsed parts, and root is written only on a match; a
 * path that fits no pattern gives -1.
 */
#include <cstdio>
#include <cstring>

#include "core/buf.h"
#include "core/error.h"
#include "storage/volume.h"

namespace {

// The text after the volume directory up to the next "/".
bool SecondComponent(const char* path, const char* fmt, int* n, char (&comp)[4096]) {
  comp[0] = '\0';
  return sscanf(path, fmt, n, comp) == 2;
}

}  // namespace

int VolumeRootGet(const char* path, VOL_ROOT* root) {
  if (!path || !root) {
    VERR_RECORD(VERR_BAD_PARAM);
    return -1;
  }
  int n = 0, m = 0, a = 0, b = 0;
  char comp[4096];
  auto found = [root](int32_t kind) {
    root->kind = kind;
    return 0;
  };

  // Has to precede the plain form, which would also match and lose the snapshot:
  // "/volume1.snap_2/x" gives n = 1, m = 2 and the root "/volume1.snap_2".
  if (sscanf(path, "/volume%d.snap_%d/%*s", &n, &m) == 2) {
    BufFormat(root->path, sizeof(root->path), "%s%d.snap_%d", "/volume", n, m);
    return found(VOL_PATH_INTERNAL);
  }
  // sscanf counts only stored values, so "/volume1" without a slash matches as well as
  // "/volume1/x". "/volumeX1" gives 0 here, since %d cannot read the "X", and goes on to the later
  // patterns.
  if (sscanf(path, "/volume%d/%*s", &n) == 1) {
    BufFormat(root->path, sizeof(root->path), "%s%d", "/volume", n);
    return found(VOL_PATH_INTERNAL);
  }
  if (sscanf(path, "/volumeGluster%d/%*s", &n) == 1) {
    BufFormat(root->path, sizeof(root->path), "%s%d", "/volumeGluster", n);
    return found(VOL_PATH_GLUSTER);
  }
  if (sscanf(path, "/volumeX%d/%*s", &n) == 1) {
    BufFormat(root->path, sizeof(root->path), "%s%d", "/volumeX", n);
    return found(VOL_PATH_X);
  }
  if (sscanf(path, "/volumeUSB%d/usbshare%d-%d/%*s", &n, &a, &b) == 3) {
    BufFormat(root->path, sizeof(root->path), "%s%d/%s%d-%d", "/volumeUSB", n, "usbshare", a, b);
    return found(VOL_PATH_USB);
  }
  // Takes share names without the number pair, such as "/volumeUSB1/usbshare/x", and keeps the
  // whole component in the root. The width 4095 leaves room in comp for the terminator.
  if (SecondComponent(path, "/volumeUSB%d/%4095[^/]", &n, comp) && strncmp(comp, "usbshare", 8) == 0) {
    BufFormat(root->path, sizeof(root->path), "%s%d/%s", "/volumeUSB", n, comp);
    return found(VOL_PATH_USB);
  }
  if (sscanf(path, "/volumeSATA%d/satashare%d-%d/%*s", &n, &a, &b) == 3) {
    BufFormat(root->path, sizeof(root->path), "%s%d/%s%d-%d", "/volumeSATA", n, "satashare", a, b);
    return found(VOL_PATH_SATA);
  }
  // Unlike the USB case, the component must be exactly "satashare".
  if (SecondComponent(path, "/volumeSATA%d/%4095[^/]", &n, comp) && strcmp(comp, "satashare") == 0) {
    BufFormat(root->path, sizeof(root->path), "%s%d/%s", "/volumeSATA", n, "satashare");
    return found(VOL_PATH_SATA);
  }
  constexpr const char kSataShare[] = "/volumeSATA/satashare";
  // The length leaves out the terminator, which makes this a prefix test. These paths have no
  // number after "/volumeSATA", so the patterns with %d there fail on them.
  const bool sataShare = strncmp(path, kSataShare, sizeof(kSataShare) - 1) == 0;
  if (sataShare && sscanf(path, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2) {
    BufFormat(root->path, sizeof(root->path), "%s/%s%d-%d", "/volumeSATA", "satashare", a, b);
    return found(VOL_PATH_SATA);
  }
  if (sataShare) {
    BufCopy(root->path, kSataShare);
    return found(VOL_PATH_SATA);
  }
  return -1;
}
