/*
 * Tells whether the volume holding a path has gluster bricks: 1 for yes, 0 for no, negative on
 * failure. The node's role and the volume's kind are checked first, so the directory is read only
 * when both allow bricks.
 */
#include "core/error.h"
#include "core/file.h"
#include "core/list.h"
#include "core/probe.h"
#include "storage/volume.h"

int VolumeIsUsedByGlusterfs(const char* path) {
  if (!path) {
    KLOG_ERR("Bad Parameter.");
    return -1;
  }
  int storageNode = GlusterHasRole(GLUSTER_ROLE_STORAGE);
  if (storageNode < 0) {
    KLOG_ERR("Failed to check storage node of glusterservice.");
    return storageNode;
  }
  if (storageNode == 0) return 0;

  VOL_ROOT root;
  if (VolumeRootGet(path, &root) != 0) return -1;
  // X volumes hold bricks only on dual-head models.
  if (root.kind != VOL_PATH_INTERNAL && !(root.kind == VOL_PATH_X && VLIBCIsDualHead())) return 0;

  StringList* list = VLIBCListAlloc(1024);
  if (!list) {
    KLOG_ERR("Failed to alloc list.");
    return -1;
  }
  int count = VLIBCFileEnumDir(root.path, "@brick", &list, 0);
  VLIBCListFree(list);
  // Three matches give 1, none gives 0, and a negative failure passes through.
  return count < 1 ? count : 1;
}
