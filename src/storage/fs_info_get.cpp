#include <sys/statfs.h>

#include <cstdlib>
#include <cstring>

#include "core/buf.h"
#include "core/error.h"
#include "core/list.h"
#include "storage/fs.h"
#include "storage/mount_table.h"

namespace {

struct MagicKind {
  uint32_t magic;
  int32_t kind;
};

// The kernel's published magic numbers.
constexpr MagicKind kMagics[] = {
    {0x4D44, FS_TYPE_FAT},       {0xEF53, FS_TYPE_EXT3},      {0x01021994, FS_TYPE_EXT3}, {0x9123683E, FS_TYPE_BTRFS},
    {0x5346544E, FS_TYPE_NTFS},  {0xFF534D42, FS_TYPE_CIFS},  {0x482B, FS_TYPE_HFSPLUS},  {0x9660, FS_TYPE_ISO9660},
    {0x15013346, FS_TYPE_UDF},   {0x24051905, FS_TYPE_UBIFS}, {0x61756673, FS_TYPE_AUFS}, {0x6969, FS_TYPE_NFS},
    {0x2011BAB0, FS_TYPE_EXFAT},
};

struct NameKind {
  const char* name;
  int32_t kind;
};

// The type name wins over the magic number: ext4 shares ext2's magic, FUSE
// file systems all share FUSE's.
constexpr NameKind kNames[] = {
    {"ext4", FS_TYPE_EXT4},
    {"fuse.glusterfs", FS_TYPE_GLUSTERFS},
    {"fuse.gvfsd-fuse", FS_TYPE_GVFS},
    {"fuse.kestvaultvfs", FS_TYPE_VAULT},
    {"fuseblk.ntfs", FS_TYPE_NTFS},
    {"fuse.ntfs", FS_TYPE_NTFS},
};

// -1 when neither the name nor the magic number is known.
int32_t KindOf(const char* type, uint32_t magic) {
  for (const auto& n : kNames)
    if (strcmp(type, n.name) == 0) return n.kind;
  for (const auto& m : kMagics)
    if (m.magic == magic) return m.kind;
  return -1;
}

int32_t StatusOf(const char* options) {
  return strncmp(options, "ro", 2) == 0 || strstr(options, "corrupt") ? FS_STATUS_RO : FS_STATUS_RW;
}

}  // namespace

void FSInfoFree(FS_INFO* info) { free(info); }

void FSInfoArrayFree(FS_INFO** infos, int count) {
  if (!infos) return;
  for (int i = 0; i < count; ++i) FSInfoFree(infos[i]);
  free(infos);
}

int FSInfoGetAll(const StringList* paths, FS_INFO*** infos) {
  if (!paths || !infos) {
    KLOG_ERR("null input found in FSInfoGetAll()");
    return -1;
  }
  MountTable table;
  if (!table.ok()) {
    KLOG_ERR("Failed to open /proc/mounts, errno=%m");
    return -1;
  }
  const int n = paths->count;
  // At least one slot, so that an empty list still gets an array back.
  FS_INFO** slots = static_cast<FS_INFO**>(calloc(n > 0 ? n : 1, sizeof(FS_INFO*)));
  if (!slots) {
    KLOG_ERR("Failed to calloc for FS_INFO pointer array");
    VERR_RECORD(VERR_OUT_OF_MEMORY);
    return -1;
  }

  int pos = 0;
  int count = 0;
  MOUNT_ENTRY e;
  while (n > 0 && table.Next(&e)) {
    if (strcmp(e.type, "aufs") == 0) continue;
    // Mount points come roughly in the order asked for: search on from the last hit.
    int slot = -1;
    for (int k = 0; k < n; ++k) {
      int i = (pos + k) % n;
      const char* path = VLIBCListGet(paths, i);
      if (path && strcmp(path, e.dir) == 0) {
        slot = i;
        break;
      }
    }
    if (slot < 0) continue;
    pos = slot;

    // A later entry for the same mount point is mounted on top: it wins.
    FSInfoFree(slots[slot]);
    slots[slot] = nullptr;
    const char* path = VLIBCListGet(paths, slot);
    FS_INFO* info = static_cast<FS_INFO*>(calloc(1, sizeof(FS_INFO)));
    if (!info) {
      KLOG_ERR("Failed to calloc for %s", path);
      VERR_RECORD(VERR_OUT_OF_MEMORY);
      FSInfoArrayFree(slots, n);
      *infos = nullptr;
      return -1;
    }
    BufCopy(info->mountPoint, path);
    BufCopy(info->device, e.source);
    info->status = StatusOf(e.options);

    struct statfs sf;
    if (statfs(path, &sf) != 0) {
      KLOG_ERR("Failed to statfs %s", path);
      FSInfoFree(info);
      continue;
    }
    info->availBytes = static_cast<int64_t>(sf.f_bsize) * static_cast<int64_t>(sf.f_bavail);
    info->totalBytes = static_cast<int64_t>(sf.f_bsize) * static_cast<int64_t>(sf.f_blocks);
    info->freeInodes = sf.f_ffree;
    info->totalInodes = sf.f_files;
    info->fsType = KindOf(e.type, static_cast<uint32_t>(sf.f_type));
    if (info->fsType < 0) {
      FSInfoFree(info);
      continue;
    }
    slots[slot] = info;
    // Every entry described counts, also one that a mount stacked on top of it
    // replaces in its slot: the count is of mount-table entries, not of slots.
    count++;
  }

  *infos = slots;
  return count;
}

int FSInfoGet(const char* path, FS_INFO** info) {
  if (!path || !info) {
    KLOG_ERR("bad parameter");
    return -1;
  }
  StringList* list = VLIBCListAlloc(1024);
  if (!list || VLIBCListPush(&list, path) < 0) {
    VLIBCListFree(list);
    return -1;
  }
  FS_INFO** slots = nullptr;
  int ret = FSInfoGetAll(list, &slots);
  if (slots) {
    *info = slots[0];
    free(slots);
  } else {
    KLOG_ERR("FSInfoGetAll(): rgpFSInfo is NULL");
  }
  VLIBCListFree(list);
  return ret;
}
