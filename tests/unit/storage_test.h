// What the storage tests share: files put in place, the names of what a
// query returns, the appliance's log, volumes of a plan.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "appliance_test.h"
#include "core/error.h"
#include "core/list.h"
#include "disk/disk.h"
#include "storage/fs.h"
#include "storage/mount_table.h"
#include "storage/volume.h"

using kest::sandbox::Appliance;
using kest::sandbox::Plan;
using kest::sandbox::Volume;
using kest::test::InAppliance;

namespace {

inline void Put(const char* path, const std::string& data) {
  FILE* fp = fopen(path, "we");
  ASSERT_TRUE(fp) << path;
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), fp), data.size());
  ASSERT_EQ(fclose(fp), 0);
}

inline std::vector<std::string> MountPoints(const VOLTAB_ROW* rows) {
  std::vector<std::string> v;
  for (; rows; rows = rows->next) v.push_back(rows->mountPoint);
  return v;
}

inline std::vector<std::string> MountPoints(const VOL_INFO* vols) {
  std::vector<std::string> v;
  for (; vols; vols = vols->next) v.push_back(vols->mountPoint);
  return v;
}

inline std::vector<std::string> Items(const StringList* list) {
  std::vector<std::string> v;
  for (int i = 0; i < list->count; ++i) v.push_back(VLIBCListGet(list, i));
  return v;
}

inline bool Logged(Appliance& app, const std::string& text) {
  for (auto& l : app.SyslogTexts())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

inline int LoggedAt(Appliance& app, const std::string& text) {
  for (auto& l : app.Syslog())
    if (l.text.find(text) != std::string::npos) return l.priority;
  return -1;
}

inline VOLTAB_FILTER LocationFilter(int32_t* mask) { return {VolumeTableLocationFilter, mask}; }

inline Volume Vol(const std::string& path, uint64_t kib, const std::string& fs, const std::string& source = "",
                  const std::string& options = "", bool mounted = true) {
  Volume v;
  v.path = path;
  v.size_kib = kib;
  v.fs = fs;
  v.source = source;
  v.options = options;
  v.mounted = mounted;
  return v;
}

}  // namespace
