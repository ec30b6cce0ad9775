// The service configuration written whole, and the folders made for it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "core/error.h"
#include "core/list.h"
#include "servicecfg/servicecfg.h"
#include "servicecfg_test.h"

TEST(ServiceCfgWrite, CreatesDirectoriesAndReplacesFilesWhole) {
  KEST_START_APPLIANCE(app, ServicePlan({{kDefaultDir + "ftp.cfg", kMinimal}}));
  const std::string obj = R"({"custom": ["a", "b"], "nested": {"k": "v"}})";
  InAppliance(*app, [&] {
    ASSERT_FALSE(std::filesystem::exists("/run/kestservice"));
    umask(077);  // the written modes do not depend on the caller's mask
    Json o = Parse(obj);
    ASSERT_EQ(KESTServiceCfgLayerObjectSet("ftp", o.get(), SERVICECFG_LAYER_RUNTIME), 0);
    EXPECT_EQ(umask(077), 077u) << "the caller's mask comes back";
    for (auto dir : {"/run/kestservice", "/run/kestservice/service"}) {
      auto s = StatOf(dir);
      EXPECT_TRUE(s.dir) << dir;
      EXPECT_EQ(s.mode, 0755u) << dir;
      EXPECT_EQ(s.uid, 0u);
      EXPECT_EQ(s.gid, 0u);
    }
    auto f = StatOf("/run/kestservice/service/ftp.cfg");
    EXPECT_EQ(f.mode, 0644u);
  });
  // json-c's pretty form, exactly; nothing else left in the directory.
  Json o = Parse(obj);
  EXPECT_EQ(app->Read(kRuntimeDir + "ftp.cfg"), json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PRETTY));
  InAppliance(*app, [] {
    auto entries = std::distance(std::filesystem::directory_iterator("/run/kestservice/service"), {});
    EXPECT_EQ(entries, 1);
    Json run(KESTServiceCfgLayerObjectGet("ftp", SERVICECFG_LAYER_RUNTIME));
    EXPECT_TRUE(SameJson(Text(run.get()), R"({"custom": ["a", "b"], "nested": {"k": "v"}})"));
  });

  // A file where the directory belongs is replaced by the directory.
  Put(*app, "/usr/kest/etc/kestservice.override", "in the way");
  InAppliance(*app, [] {
    Json o = Parse(R"({"x": "y"})");
    ASSERT_EQ(KESTServiceCfgLayerObjectSet("ftp", o.get(), SERVICECFG_LAYER_OVERRIDE), 0);
    EXPECT_TRUE(StatOf("/usr/kest/etc/kestservice.override").dir);
  });
  EXPECT_TRUE(SameJson(app->Read(kOverrideDir + "ftp.cfg"), R"({"x": "y"})"));

  // A rename that cannot happen leaves the old state and no temporary file.
  InAppliance(*app, [] {
    ASSERT_EQ(mkdir("/run/kestservice/service/dir.cfg", 0755), 0);
    Json o = Parse(R"({"x": "y"})");
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(KESTServiceCfgLayerObjectSet("dir", o.get(), SERVICECFG_LAYER_RUNTIME), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_RENAME);
    auto entries = std::distance(std::filesystem::directory_iterator("/run/kestservice/service"), {});
    EXPECT_EQ(entries, 2);  // ftp.cfg and dir.cfg
    EXPECT_TRUE(StatOf("/run/kestservice/service/dir.cfg").dir);

    EXPECT_EQ(KESTServiceCfgRootObjectSet(nullptr, o.get()), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
    EXPECT_EQ(KESTServiceCfgRootObjectSet("/run/x.cfg", nullptr), -1);
    EXPECT_EQ(KESTServiceCfgLayerObjectSet(nullptr, o.get(), 2), -1);
    EXPECT_EQ(KESTServiceCfgLayerObjectSet("ftp", o.get(), 5), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  });
}

// A writer killed at any moment leaves the old or the new whole file, and a
// reader never sees anything else either.
TEST(ServiceCfgWrite, KilledWriterNeverLeavesAPartialFile) {
  KEST_START_APPLIANCE(app, ServicePlan({{kDefaultDir + "big.cfg", kMinimal}}));
  InAppliance(*app, [] {
    // Two versions large enough that a write takes many steps.
    std::string a, b;
    {
      Json oa(json_object_new_object()), ob(json_object_new_object());
      for (int i = 0; i < 3000; ++i) {
        std::string k = "key" + std::to_string(i);
        json_object_object_add(oa.get(), k.c_str(), json_object_new_string("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
        json_object_object_add(ob.get(), k.c_str(), json_object_new_string("b"));
      }
      a = json_object_to_json_string_ext(oa.get(), JSON_C_TO_STRING_PRETTY);
      b = json_object_to_json_string_ext(ob.get(), JSON_C_TO_STRING_PRETTY);
      ASSERT_EQ(KESTServiceCfgLayerObjectSet("big", oa.get(), SERVICECFG_LAYER_RUNTIME), 0);
    }
    const char* path = "/run/kestservice/service/big.cfg";
    auto readAll = [&] {
      std::string s;
      int fd = open(path, O_RDONLY);
      if (fd < 0) return std::string("<missing>");
      struct stat st;
      // The mode is set before the file takes its place, never after.
      if (fstat(fd, &st) != 0 || (st.st_mode & 07777) != 0644) s = "<mode>";
      char chunk[65536];
      ssize_t n;
      while ((n = read(fd, chunk, sizeof chunk)) > 0) s.append(chunk, static_cast<size_t>(n));
      close(fd);
      return s;
    };
    std::mt19937 rng(12345);
    int bad = 0, reads = 0;
    for (int round = 0; round < 40 && bad == 0; ++round) {
      pid_t writer = fork();
      ASSERT_GE(writer, 0);
      if (writer == 0) {
        Json oa = Parse(a), ob = Parse(b);
        for (unsigned i = 0;; ++i)
          if (KESTServiceCfgLayerObjectSet("big", (i & 1) ? oa.get() : ob.get(), SERVICECFG_LAYER_RUNTIME) != 0)
            _exit(3);
      }
      // Read while it writes, then kill it at a random moment.
      int until = static_cast<int>(rng() % 20000);
      for (int spent = 0; spent < until; spent += 500, ++reads) {
        std::string s = readAll();
        if (s != a && s != b) ++bad;
        usleep(500);
      }
      kill(writer, SIGKILL);
      int st = 0;
      waitpid(writer, &st, 0);
      EXPECT_TRUE(WIFSIGNALED(st)) << "the writer stopped on its own: " << st;
      std::string s = readAll();
      if (s != a && s != b) ++bad;
      EXPECT_EQ(bad, 0) << "round " << round << ": " << s.size() << " bytes: " << s.substr(0, 80);
    }
    EXPECT_GT(reads, 40);
    // The file a killed writer leaves is still a valid configuration layer.
    Json run(KESTServiceCfgLayerObjectGet("big", SERVICECFG_LAYER_RUNTIME));
    ASSERT_TRUE(run);
    EXPECT_EQ(json_object_object_length(run.get()), 3000);
  });
}

TEST(FSMkdirP, CreatesParentsWithExactModeAndOwner) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  InAppliance(*app, [] {
    ASSERT_EQ(mkdir("/tmp/base", 0700), 0);
    umask(077);
    const char* path = "/tmp/base/a/b/c";
    const char* pos = nullptr;
    ASSERT_EQ(KESTFSMkdirP(path, &pos, 0, 1234, 5678, 0750), 0);
    EXPECT_EQ(pos, path + strlen(path));
    EXPECT_EQ(umask(077), 077u);
    for (auto dir : {"/tmp/base/a", "/tmp/base/a/b", "/tmp/base/a/b/c"}) {
      auto s = StatOf(dir);
      EXPECT_TRUE(s.dir) << dir;
      EXPECT_EQ(s.mode, 0750u) << dir;
      EXPECT_EQ(s.uid, 1234u) << dir;
      EXPECT_EQ(s.gid, 5678u) << dir;
    }
    // Directories that were there keep their mode and owner.
    EXPECT_EQ(StatOf("/tmp/base").mode, 0700u);
    EXPECT_EQ(StatOf("/tmp/base").uid, 0u);

    // -1 for one id means our own; -1 for both leaves the default owner.
    ASSERT_EQ(KESTFSMkdirP("/tmp/base/u", nullptr, 0, static_cast<uid_t>(-1), 42, 0700), 0);
    EXPECT_EQ(StatOf("/tmp/base/u").uid, geteuid());
    EXPECT_EQ(StatOf("/tmp/base/u").gid, 42u);
    // Mode -1: 0777 under the caller's mask.
    umask(022);
    ASSERT_EQ(KESTFSMkdirP("/tmp/base/m/n/", nullptr, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1), 0);
    EXPECT_EQ(StatOf("/tmp/base/m/n").mode, 0755u);
    EXPECT_EQ(StatOf("/tmp/base/m/n").uid, 0u);

    // Existing directories, doubled slashes and a link to a directory are walked through.
    ASSERT_EQ(symlink("/tmp/base/a", "/tmp/base/link"), 0);
    ASSERT_EQ(KESTFSMkdirP("/tmp/base//link/b/d", nullptr, 0, 0, 0, 0755), 0);
    EXPECT_TRUE(StatOf("/tmp/base/a/b/d").dir);
    EXPECT_EQ(StatOf("/tmp/base/link").dir, false) << "the link stays a link";
  });
}

TEST(FSMkdirP, NonDirectoriesInTheWay) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  InAppliance(*app, [] {
    auto touch = [](const char* p) { close(open(p, O_WRONLY | O_CREAT, 0644)); };
    ASSERT_EQ(mkdir("/tmp/w", 0755), 0);
    touch("/tmp/w/file");

    // A file as the first of two components: ENOTDIR, the position at its end.
    const char* path = "/tmp/w/file/sub";
    const char* pos = nullptr;
    VLIBCErrorSet(0, nullptr, 0);
    errno = 0;
    EXPECT_EQ(KESTFSMkdirP(path, &pos, 0, 0, 0, 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(VLIBCErrorCode(), VERR_NOT_DIR);
    EXPECT_EQ(std::string(path, pos), "/tmp/w/file");
    EXPECT_FALSE(StatOf("/tmp/w/file").dir);

    // As the last component: EEXIST.
    errno = 0;
    EXPECT_EQ(KESTFSMkdirP("/tmp/w/file", &pos, 0, 0, 0, 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(VLIBCErrorCode(), VERR_EXISTS);

    // With the replace flag the file gives way to a directory.
    ASSERT_EQ(KESTFSMkdirP(path, &pos, 1, 0, 0, 0755), 0);
    EXPECT_TRUE(StatOf("/tmp/w/file").dir);
    EXPECT_TRUE(StatOf("/tmp/w/file/sub").dir);
    // So does a dangling link.
    ASSERT_EQ(symlink("/tmp/w/nowhere", "/tmp/w/dangling"), 0);
    EXPECT_EQ(KESTFSMkdirP("/tmp/w/dangling", nullptr, 0, 0, 0, 0755), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_EXISTS);
    ASSERT_EQ(KESTFSMkdirP("/tmp/w/dangling", nullptr, 1, 0, 0, 0755), 0);
    EXPECT_TRUE(StatOf("/tmp/w/dangling").dir);

    // mkdir itself failing: a component longer than a name may be.
    std::string tooLong = "/tmp/w/" + std::string(300, 'n') + "/x";
    EXPECT_EQ(KESTFSMkdirP(tooLong.c_str(), &pos, 0, 0, 0, 0755), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_MKDIR);
    EXPECT_EQ(pos, tooLong.c_str() + 7 + 300);

    EXPECT_EQ(KESTFSMkdirP(nullptr, nullptr, 0, 0, 0, 0755), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
    EXPECT_EQ(KESTFSMkdirP("", nullptr, 0, 0, 0, 0755), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  });
}
