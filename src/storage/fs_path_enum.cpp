/*
 * Walks the mount table and appends the mount point of each entry that passes the filter, skipping
 * aufs.
 */
#include <cstring>

#include "core/error.h"
#include "core/list.h"
#include "storage/fs.h"
#include "storage/mount_table.h"

int FSPathEnum(const FS_PATH_FILTER* filter, StringList** list) {
  if (!list || !*list) {
    KLOG(LOG_DEBUG, "bad parameter");
    return -1;
  }
  MountTable table;
  if (!table.ok()) {
    KLOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
    return -1;
  }
  MOUNT_ENTRY e;
  while (table.Next(&e)) {
    if (strcmp(e.type, "aufs") == 0) continue;
    if (filter) {
      // Compared as plain text, not by path component: the prefix /volume1 also lets /volume10
      // through.
      if (filter->prefix && strncmp(e.dir, filter->prefix, strlen(filter->prefix)) != 0) continue;
      if (filter->rwMask != 0) {
        // Only the first two characters of the options decide: "rw,relatime" passes if the mask
        // has FS_PATH_RW.
        bool ro = strncmp(e.options, "ro", 2) == 0 && (filter->rwMask & FS_PATH_RO);
        bool rw = strncmp(e.options, "rw", 2) == 0 && (filter->rwMask & FS_PATH_RW);
        if (!ro && !rw) continue;
      }
    }
    // A list missing a mount point would pass for a smaller system.
    if (VLIBCListPush(list, e.dir) < 0) {
      KLOG(LOG_DEBUG, "Failed to add %s", e.dir);
      return -1;
    }
  }
  return 0;
}
