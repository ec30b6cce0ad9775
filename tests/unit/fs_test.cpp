// Mounted file systems, read inside a throw-away appliance on real mounts: each
// mount point's kind and size, stacked and escaped mounts, FUSE, the paths of a prefix.
#include "storage_test.h"

// ---------------------------------------------------------------------------
// Mounted file systems on the appliance

Plan VolumesPlan() {
  Plan plan = kest::test::BasePlan();
  plan.volumes = {
      Vol("/volume1", 310240, "tmpfs"),
      Vol("/volume2", 2049, "ext4", "/dev/vg2/volume_2"),
      Vol("/volume3", 1025, "ext2", "/dev/vg3/volume_3", "ro"),
      Vol("/volumeUSB1/usbshare", 4096, "tmpfs", "/dev/usb1p1"),
      Vol("/volume5", 1024, "tmpfs", "", "", false),
  };
  return plan;
}

TEST(FsAppliance, DescribesRealMountsByExactMountPoint) {
  KEST_START_APPLIANCE(app, VolumesPlan());
  InAppliance(*app, [] {
    ASSERT_EQ(mkdir("/tmp/ram", 0755), 0);
    ASSERT_EQ(mount("ramfs", "/tmp/ram", "ramfs", 0, nullptr), 0);
    const std::vector<std::string> paths = {
        "/volume1",    "/volume1/",
        "/volume2",    "/nonexistent",
        "/volume3",    "/volume5",
        "/tmp/ram",    "/volumeUSB1/usbshare",
        "/volumeUSB1", "/volume2/lost+found",
    };
    StringList* list = VLIBCListAlloc(1024);
    for (auto& p : paths) ASSERT_GE(VLIBCListPush(&list, p.c_str()), 0);
    FS_INFO** infos = nullptr;
    ASSERT_EQ(FSInfoGetAll(list, &infos), 4);
    ASSERT_TRUE(infos);
    struct {
      const char* device;
      int64_t availKiB;
      int status, fsType;
    } want[] = {
        {"tmpfs", 310240, FS_STATUS_RW, FS_TYPE_EXT3},
        {nullptr, 0, 0, 0},  // trailing slash
        {"/dev/vg2/volume_2", 2049, FS_STATUS_RW, FS_TYPE_EXT4},
        {nullptr, 0, 0, 0},
        {"/dev/vg3/volume_3", 1025, FS_STATUS_RO, FS_TYPE_EXT3},
        {nullptr, 0, 0, 0},  // not mounted: only a directory on /
        {nullptr, 0, 0, 0},  // ramfs: unknown magic
        {"/dev/usb1p1", 4096, FS_STATUS_RW, FS_TYPE_EXT3},
        {nullptr, 0, 0, 0},
        {nullptr, 0, 0, 0},  // below a mount point
    };
    for (size_t i = 0; i < paths.size(); ++i) {
      FS_INFO* f = infos[i];
      if (!want[i].device) {
        EXPECT_FALSE(f) << paths[i];
        continue;
      }
      ASSERT_TRUE(f) << paths[i];
      EXPECT_EQ(f->mountPoint, paths[i]);
      EXPECT_STREQ(f->device, want[i].device) << paths[i];
      EXPECT_EQ(f->availBytes, want[i].availKiB * 1024) << paths[i];
      EXPECT_GE(f->totalBytes, f->availBytes) << paths[i];
      EXPECT_EQ(f->status, want[i].status) << paths[i];
      EXPECT_EQ(f->fsType, want[i].fsType) << paths[i];
      EXPECT_GT(f->totalInodes, 0u) << paths[i];
      EXPECT_LE(f->freeInodes, f->totalInodes) << paths[i];
    }
    FSInfoArrayFree(infos, list->count);

    // One path; a path that is no mount point is a success with no record.
    FS_INFO* one = reinterpret_cast<FS_INFO*>(1);
    ASSERT_EQ(FSInfoGet("/volume2", &one), 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->fsType, FS_TYPE_EXT4);
    FSInfoFree(one);
    one = reinterpret_cast<FS_INFO*>(1);
    EXPECT_EQ(FSInfoGet("/volume5", &one), 0);
    EXPECT_EQ(one, nullptr);
    FSInfoFree(nullptr);

    // Empty list and missing arguments.
    VLIBCListReset(list);
    infos = nullptr;
    EXPECT_EQ(FSInfoGetAll(list, &infos), 0);
    FSInfoArrayFree(infos, 0);
    EXPECT_EQ(FSInfoGetAll(nullptr, &infos), -1);
    EXPECT_EQ(FSInfoGetAll(list, nullptr), -1);
    one = reinterpret_cast<FS_INFO*>(1);
    EXPECT_EQ(FSInfoGet(nullptr, &one), -1);
    EXPECT_EQ(one, reinterpret_cast<FS_INFO*>(1));
    EXPECT_EQ(FSInfoGet("/volume1", nullptr), -1);
    VLIBCListFree(list);
  });
  EXPECT_TRUE(Logged(*app, "null input found in FSInfoGetAll()"));
  EXPECT_TRUE(Logged(*app, "storage/fs_info_get.cpp:"));
}

TEST(FsAppliance, StackedMountLastEntryWins) {
  Plan plan = kest::test::BasePlan();
  plan.volumes = {Vol("/volume1", 310240, "tmpfs", "/dev/vg1/volume_1")};
  KEST_START_APPLIANCE(app, plan);
  auto r = app->Run({"/bin/mount", "-t", "tmpfs", "-o", "size=1024k", "upper", "/volume1"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = app->Run({"/bin/mount", "-t", "tmpfs", "-o", "size=2048k,ro", "top", "/volume1"});
  ASSERT_EQ(r.status, 0) << r.err;
  InAppliance(*app, [] {
    StringList* list = VLIBCListAlloc(512);
    ASSERT_GE(VLIBCListPush(&list, "/volume1"), 0);
    FS_INFO** infos = nullptr;
    EXPECT_EQ(FSInfoGetAll(list, &infos), 3) << "three entries on one mount point count 3";
    ASSERT_TRUE(infos && infos[0]);
    EXPECT_STREQ(infos[0]->device, "top");
    EXPECT_EQ(infos[0]->availBytes, 2048 * 1024);
    EXPECT_EQ(infos[0]->status, FS_STATUS_RO);
    FSInfoArrayFree(infos, 1);
    VLIBCListFree(list);
    EXPECT_EQ(FSGetFsAvailSize("/volume1"), 2048 * 1024);
    FS_INFO* one = nullptr;
    EXPECT_EQ(FSInfoGet("/volume1", &one), 3);
    ASSERT_TRUE(one);
    EXPECT_STREQ(one->device, "top");
    FSInfoFree(one);
  });
}

TEST(FsAppliance, EscapedNamesAndUnusualSourcesMatchExactly) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  InAppliance(*app, [] {
    // The kernel also escapes '#' in sources as \043, which the C library's
    // reader leaves as it is.
    struct {
      std::string dir, source, device;
      int kib;
    } mounts[] = {
        {"/mnt/my vol", "has blank", "has blank", 1024},
        {"/mnt/tab\there", "", "", 2048},  // empty source
        {"/mnt/new\nline", "#hash", "\\043hash", 3072},
        {"/mnt/back\\slash", "src\\040x", "src\\040x", 4096},
        {"/mnt/my", "other", "other", 8192},  // prefix of "/mnt/my vol"
    };
    StringList* list = VLIBCListAlloc(512);
    for (auto& m : mounts) {
      ASSERT_EQ(mkdir(m.dir.c_str(), 0755), 0) << m.dir;
      std::string data = "size=" + std::to_string(m.kib) + "k";
      ASSERT_EQ(mount(m.source.c_str(), m.dir.c_str(), "tmpfs", 0, data.c_str()), 0) << m.dir << strerror(errno);
      ASSERT_GE(VLIBCListPush(&list, m.dir.c_str()), 0);
    }
    // A mount point whose table entry does not fit the 4096-byte line: passed over.
    std::string deep = "/mnt";
    for (int i = 0; i < 5; ++i) {
      deep += "/" + std::string(250, ' ');
      ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    ASSERT_EQ(mount("deep", deep.c_str(), "tmpfs", 0, "size=1024k"), 0);
    ASSERT_GE(VLIBCListPush(&list, deep.c_str()), 0);

    FS_INFO** infos = nullptr;
    ASSERT_EQ(FSInfoGetAll(list, &infos), 5);
    for (size_t i = 0; i < std::size(mounts); ++i) {
      ASSERT_TRUE(infos[i]) << mounts[i].dir;
      EXPECT_EQ(infos[i]->device, mounts[i].device) << mounts[i].dir;
      EXPECT_EQ(infos[i]->availBytes, mounts[i].kib * 1024) << mounts[i].dir;
    }
    EXPECT_FALSE(infos[5]);
    FSInfoArrayFree(infos, list->count);

    std::string table;
    if (FILE* fp = fopen("/proc/mounts", "re")) {
      char buf[8192];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, fp)) > 0) table.append(buf, n);
      fclose(fp);
    }
    EXPECT_NE(table.find("\n /mnt/tab\\011here tmpfs"), std::string::npos) << "an empty source field";

    StringList* all = VLIBCListAlloc(512);
    FS_PATH_FILTER underMnt = {"/mnt/", 0};
    ASSERT_EQ(FSPathEnum(&underMnt, &all), 0);
    EXPECT_EQ(Items(all), (std::vector<std::string>{"/mnt/my vol", "/mnt/tab\there", "/mnt/new\nline",
                                                    "/mnt/back\\slash", "/mnt/my"}));
    VLIBCListFree(all);
    VLIBCListFree(list);
  });
}

// A FUSE file system served by a thread of the test: enough protocol to mount
// it and answer statfs with a fixed size. FUSE mounts all share one magic
// number, so only their type names tell them apart.
class TinyFuse {
 public:
  TinyFuse(const std::string& source, const std::string& dir, const std::string& type, uint64_t availKiB)
      : availKiB_(availKiB) {
    fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0 || pipe2(stop_, O_CLOEXEC) != 0 || mkdir(dir.c_str(), 0755) != 0) return;
    std::string opts = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    if (mount(source.c_str(), dir.c_str(), type.c_str(), MS_NOSUID | MS_NODEV, opts.c_str()) != 0) return;
    mounted_ = true;
    server_ = std::thread([this] { Serve(); });
  }
  ~TinyFuse() { Stop(); }
  bool ok() const { return mounted_; }
  // The server goes away; the mount stays, dead: statfs on it fails.
  void Stop() {
    if (server_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      server_.join();
    }
    for (int* fd : {&fd_, &stop_[0], &stop_[1]})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
  }

 private:
  void Reply(uint64_t unique, int error, const void* body, size_t size) {
    char out[sizeof(fuse_out_header) + 256] = {};
    auto* h = reinterpret_cast<fuse_out_header*>(out);
    h->len = static_cast<uint32_t>(sizeof(*h) + size);
    h->error = error;
    h->unique = unique;
    if (size) memcpy(out + sizeof(*h), body, size);
    (void)!write(fd_, out, h->len);
  }

  void Serve() {
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + 65536);
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
      auto* in = reinterpret_cast<fuse_in_header*>(buf.data());
      if (in->opcode == FUSE_INIT) {
        fuse_init_out init{};
        init.major = FUSE_KERNEL_VERSION;
        init.minor = FUSE_KERNEL_MINOR_VERSION;
        init.max_write = 4096;
        Reply(in->unique, 0, &init, sizeof init);
      } else if (in->opcode == FUSE_STATFS) {
        fuse_statfs_out st{};
        st.st.bsize = 4096;
        st.st.frsize = 4096;
        st.st.blocks = availKiB_ / 4 * 2;
        st.st.bfree = st.st.bavail = availKiB_ / 4;
        st.st.files = 100;
        st.st.ffree = 50;
        st.st.namelen = 255;
        Reply(in->unique, 0, &st, sizeof st);
      } else if (in->opcode != FUSE_FORGET && in->opcode != FUSE_BATCH_FORGET) {
        Reply(in->unique, -ENOSYS, nullptr, 0);
      }
    }
  }

  int fd_ = -1;
  bool mounted_ = false;
  uint64_t availKiB_;
  int stop_[2] = {-1, -1};
  std::thread server_;
};

TEST(FsAppliance, FuseKindsComeFromTheTypeNameOfEachEntry) {
  KEST_START_APPLIANCE(app, kest::test::BasePlan());
  // The appliance's /dev has no FUSE node of its own.
  int fuse = app->RunFn([] {
    mknod("/dev/fuse", S_IFCHR | 0666, makedev(10, 229));
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return 1;
    close(fd);
    return 0;
  });
  if (fuse != 0) GTEST_SKIP() << "FUSE is not usable in the appliance";
  InAppliance(*app, [] {
    struct {
      const char *source, *dir, *type;
      uint64_t kib;
      int kind;  // -1: not described
    } cases[] = {
        {"ntfs-3g", "/volumeUSB1", "fuse.ntfs", 4096, FS_TYPE_NTFS},
        {"gluster:/vol", "/volumeGluster1", "fuse.glusterfs", 8192, FS_TYPE_GLUSTERFS},
        {"gvfsd-fuse", "/mnt/gvfs", "fuse.gvfsd-fuse", 1024, FS_TYPE_GVFS},
        {"vault", "/mnt/vault", "fuse.kestvaultvfs", 2048, FS_TYPE_VAULT},
        {"sshfs", "/mnt/sshfs", "fuse.sshfs", 1024, -1},
        {"dead", "/mnt/dead", "fuse.ntfs", 1024, -1},  // its server is gone: statfs fails
    };
    std::vector<std::unique_ptr<TinyFuse>> servers;
    StringList* list = VLIBCListAlloc(512);
    for (auto& c : cases) {
      servers.push_back(std::make_unique<TinyFuse>(c.source, c.dir, c.type, c.kib));
      ASSERT_TRUE(servers.back()->ok()) << c.type << ": " << strerror(errno);
      ASSERT_GE(VLIBCListPush(&list, c.dir), 0);
    }
    servers.back()->Stop();
    FS_INFO** infos = nullptr;
    ASSERT_EQ(FSInfoGetAll(list, &infos), 4);
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (cases[i].kind < 0) {
        EXPECT_FALSE(infos[i]) << cases[i].type;
        continue;
      }
      ASSERT_TRUE(infos[i]) << cases[i].type;
      EXPECT_EQ(infos[i]->fsType, cases[i].kind) << cases[i].type;
      EXPECT_STREQ(infos[i]->device, cases[i].source);
      EXPECT_EQ(infos[i]->availBytes, static_cast<int64_t>(cases[i].kib) * 1024) << cases[i].type;
      EXPECT_EQ(infos[i]->status, FS_STATUS_RW);
    }
    FSInfoArrayFree(infos, list->count);
    VLIBCListFree(list);
    for (auto& srv : servers) srv->Stop();
  });
  EXPECT_TRUE(Logged(*app, "Failed to statfs /mnt/dead"));
}

TEST(FsAppliance, AvailableSizeIsExactToTheKiB) {
  Plan plan = kest::test::BasePlan();
  plan.volumes = {Vol("/volume1", 310240, "tmpfs"), Vol("/volume2", 3001, "ext2"), Vol("/volume3", 3000, "ext4")};
  KEST_START_APPLIANCE(app, plan);
  InAppliance(*app, [] {
    struct {
      const char* path;
      int64_t bytes;
    } cases[] = {
        {"/volume1", 310240LL * 1024}, {"/volume1/", 310240LL * 1024},
        {"/volume2", 3001LL * 1024},   {"/volume3", 3000LL * 1024},
        {"/nonexistent", 0},           {nullptr, 0},
    };
    for (auto& c : cases) EXPECT_EQ(FSGetFsAvailSize(c.path), c.bytes) << (c.path ? c.path : "(none)");
    // One KiB more taken is one KiB less available.
    Put("/volume2/kib", std::string(1024, 'x'));
    sync();
    EXPECT_EQ(FSGetFsAvailSize("/volume2"), 3000LL * 1024);
  });
  EXPECT_TRUE(Logged(*app, "FSGetFsAvailSize("));
  EXPECT_TRUE(Logged(*app, ")bad parameter"));
}

TEST(FsAppliance, PathEnumFiltersByPrefixAndWritability) {
  Plan plan = VolumesPlan();
  plan.volumes.push_back(Vol("/volumeX1", 1024, "tmpfs", "", "ro"));
  KEST_START_APPLIANCE(app, plan);
  InAppliance(*app, [] {
    struct {
      const char* prefix;
      int rwMask;
      std::vector<std::string> want;
    } cases[] = {
        {"/volume", FS_PATH_RW, {"/volume1", "/volume2", "/volumeUSB1/usbshare"}},
        {"/volume", FS_PATH_RO, {"/volume3", "/volumeX1"}},
        {"/volume", FS_PATH_RW | FS_PATH_RO, {"/volume1", "/volume2", "/volume3", "/volumeUSB1/usbshare", "/volumeX1"}},
        {"/volume", 0, {"/volume1", "/volume2", "/volume3", "/volumeUSB1/usbshare", "/volumeX1"}},
        {"/volumeUSB", FS_PATH_RW, {"/volumeUSB1/usbshare"}},
        {"/nothing", 0, {}},
    };
    for (auto& c : cases) {
      StringList* list = VLIBCListAlloc(512);
      // Items already in the list stay in front.
      ASSERT_GE(VLIBCListPush(&list, "before"), 0);
      FS_PATH_FILTER f = {c.prefix, c.rwMask};
      ASSERT_EQ(FSPathEnum(&f, &list), 0);
      auto want = c.want;
      want.insert(want.begin(), "before");
      EXPECT_EQ(Items(list), want) << c.prefix << " " << c.rwMask;
      VLIBCListFree(list);
    }
    // Without a filter: every mount point, the harness's own included, in table order.
    StringList* list = VLIBCListAlloc(512);
    ASSERT_EQ(FSPathEnum(nullptr, &list), 0);
    auto all = Items(list);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "/");
    auto at = [&](const std::string& p) { return std::find(all.begin(), all.end(), p) - all.begin(); };
    EXPECT_LT(at("/proc"), static_cast<long>(all.size()));
    EXPECT_LT(at("/volume1"), at("/volume2"));
    EXPECT_LT(at("/volume2"), at("/volume3"));
    VLIBCListFree(list);
    EXPECT_EQ(FSPathEnum(nullptr, nullptr), -1);
    StringList* none = nullptr;
    EXPECT_EQ(FSPathEnum(nullptr, &none), -1);
  });
}
