// "updater -d PATCH" from the network installer: the patch against the system on disk.
#include <string>
#include <vector>

#include "appliance_test.h"

using kest::test::HasLog;
using kest::test::Joined;

namespace {

// The additional lines are placed in front. The patch uses this for its model, while the installed
// system's VERSION goes without one and has its model in kestinfo.conf.
std::string Version(int build, const std::string& extra = "") {
  return extra + "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"6.2\"\nbuildnumber=\"" +
         std::to_string(build) + "\"\n";
}

// The model equals the one in both kestinfo.conf files below, so the rows differ by build number
// and by missing pieces, not by a foreign model.
std::string PatchVersion(int build) {
  return Version(build, "unique=\"kest_ks220\"\n") +
         "extractsize=\"1000\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\nkesthdpackimgextractsize=\"0\"\n";
}

}  // namespace

TEST(DiskCheck, ComparesThePatchWithTheInstalledSystemAndAlwaysUnmounts) {
  struct Case {
    const char* name;
    bool disk;
    std::string installed;  // VERSION on the disk, "" for none
    std::string patch;      // the patch's VERSION, "" for none
    int status;
    std::string line;  // a line of updater/modes/disk_check.cpp, "" for none
  } cases[] = {
      {"same build passes", true, Version(7500), PatchVersion(7500), 0, ""},
      {"newer patch passes", true, Version(7400), PatchVersion(7500), 0, ""},
      {"older patch refused", true, Version(7600), PatchVersion(7500), 10, ""},
      {"old installed system passes from the installer", true, Version(5000), PatchVersion(7500), 0, ""},
      {"no readable system on the disk", true, "", PatchVersion(7500), 0, ""},
      {"no patch version", true, Version(7400), "", 7, ""},
      {"no system partition", false, "", PatchVersion(7500), 5, "fail to mount root partition at /tmpRoot"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = kest::test::BasePlan();
    plan.installed = false;
    plan.files["/etc.defaults/kestinfo.conf"] = "unique=\"kest_ks220\"\nsupportraid=\"yes\"\n";
    plan.volumes.push_back({"/volume1", 65536, "tmpfs", "", "", true});
    kest::sandbox::BlockImage md0;
    md0.name = c.disk ? "md0" : "md7";
    md0.size_kib = 16384;
    md0.fs = "ext4";
    if (!c.installed.empty()) {
      md0.files["etc.defaults/VERSION"] = c.installed;
      md0.files["etc.defaults/kestinfo.conf"] = "unique=\"kest_ks220\"\n";
    }
    plan.images.push_back(md0);
    KEST_START_APPLIANCE(app, plan);
    app->Run({"/bin/mkdir", "-p", "/volume1/patch"});
    if (!c.patch.empty()) app->Write("/volume1/patch/VERSION", c.patch);
    auto r = app->Run({KEST_UPDATER_PATH, "-d", "/volume1/patch"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(app->Mounts().find(" /tmpRoot "), std::string::npos) << app->Mounts();
    auto lines = app->SyslogTexts();
    if (!c.line.empty()) {
      EXPECT_TRUE(HasLog(lines, "updater/modes/disk_check.cpp", c.line)) << Joined(lines);
    }
    EXPECT_FALSE(app->Exists("/tmp/update.progress"));
  }
}
