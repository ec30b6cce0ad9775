// Storage queries: the volume table, volume paths and the volume enumeration
// (mounted file systems: fs_test.cpp). Everything that reads a fixed path or
// the mount table runs inside a throw-away appliance on real mounts.
#include "storage_test.h"

// ---------------------------------------------------------------------------
// Pure parsing

TEST(MountTableParse, DecodesEscapesLikeTheCLibraryAndKeepsFieldsInPlace) {
  // The doubled backslashes are C++ escapes, so the parser sees \040, \011, \012 and \134 and must
  // turn them into blank, tab, newline and backslash. In the third case a double backslash becomes
  // a single one, while \041 and the two-digit \04 stay as written. Four fields are enough for a
  // valid line; three are not.
  struct {
    const char* line;
    bool ok;
    const char *source, *dir, *type, *options;
  } cases[] = {
      {"/dev/sda1 / ext4 rw,relatime 0 0\n", true, "/dev/sda1", "/", "ext4", "rw,relatime"},
      {"my\\040vol /mnt/a\\040b\\011c\\012d\\134e tmpfs ro 0 0\n", true, "my vol", "/mnt/a b\tc\nd\\e", "tmpfs", "ro"},
      {"x /a\\\\b\\041\\04 tmpfs rw 0 0", true, "x", "/a\\b\\041\\04", "tmpfs", "rw"},
      // An empty source is a field of its own; a '#' source is no comment.
      {" /volume1 tmpfs rw 0 0\n", true, "", "/volume1", "tmpfs", "rw"},
      {"#src /volume1 tmpfs rw 0 0\n", true, "#src", "/volume1", "tmpfs", "rw"},
      {"src /volume1 tmpfs rw\n", true, "src", "/volume1", "tmpfs", "rw"},
      {"src /volume1 tmpfs\n", false, nullptr, nullptr, nullptr, nullptr},
      {"\n", false, nullptr, nullptr, nullptr, nullptr},
  };
  for (auto& c : cases) {
    // The parser takes a writable buffer, which a string literal is not, so each case gets its own
    // copy. It is declared before the entry and lives as long, so fields that point into it can
    // still be read below.
    std::string copy = c.line;
    MOUNT_ENTRY e{};
    ASSERT_EQ(MountEntryParse(copy.data(), &e), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_STREQ(e.source, c.source) << c.line;
    EXPECT_STREQ(e.dir, c.dir) << c.line;
    EXPECT_STREQ(e.type, c.type) << c.line;
    EXPECT_STREQ(e.options, c.options) << c.line;
  }
}

TEST(VolumePath, ParseClassifiesMountPoints) {
  // The number ends at a slash or the end of the string, so "/volume1a" and "/volumeX3b" are no
  // volume paths. A name without digits still parses, with number 0, and "/volumeUSBx" does too. A
  // number too large for an int stops at INT32_MAX and does not wrap.
  struct {
    const char* path;
    int ret, kind, number;
  } cases[] = {
      {"/volume1", 1, VOL_PATH_INTERNAL, 1},
      {"/volume12/share", 1, VOL_PATH_INTERNAL, 12},
      {"/volume", 1, VOL_PATH_INTERNAL, 0},
      {"/volume99999999999/x", 1, VOL_PATH_INTERNAL, INT32_MAX},
      {"/volumes", 0, 0, 0},
      {"/volume1a", 0, 0, 0},
      {"/volumeUSB1/usbshare", 1, VOL_PATH_USB, 1},
      {"/volumeUSBx", 1, VOL_PATH_USB, 0},
      {"/volumeSATA2/satashare", 1, VOL_PATH_SATA, 2},
      {"/volumeX3", 1, VOL_PATH_X, 3},
      {"/volumeX3b", 0, 0, 0},
      {"/volumeGluster2", 1, VOL_PATH_GLUSTER, 2},
      {"/mnt/volume1", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (auto& c : cases) {
    // -7 is neither a kind nor a number that the table expects, so any write to the struct for a
    // rejected path shows up in the else branch.
    VOL_PATH_INFO info{-7, -7};
    ASSERT_EQ(VolumePathParse(c.path, &info), c.ret) << c.path;
    if (c.ret == 1) {
      EXPECT_EQ(info.kind, c.kind) << c.path;
      EXPECT_EQ(info.number, c.number) << c.path;
    } else {
      EXPECT_EQ(info.kind, -7) << "untouched for " << c.path;
      EXPECT_EQ(info.number, -7) << "untouched for " << c.path;
    }
  }
}

TEST(VolumePath, RootGetFindsTheVolumeRoot) {
  // The path is 20 characters of prefix, 300 of 'z' and "/f". The expected root is its first 127
  // characters, the prefix plus 107 'z', so an overlong share name is cut and still counts as a
  // success.
  std::string longShare = "/volumeUSB1/usbshare" + std::string(300, 'z') + "/f";
  // A root needs more than VolumePathParse asks for: plain "/volume" parses there but has no root
  // here. The external kinds take in the share directory as well. USB accepts any ending after
  // "usbshare", while "satashareX" is refused and only the numbered or bare form passes.
  struct {
    std::string path;
    int ret;
    std::string root;
    int kind;
  } cases[] = {
      {"/volume1/share/x", 0, "/volume1", VOL_PATH_INTERNAL},
      {"/volume1", 0, "/volume1", VOL_PATH_INTERNAL},
      {"/volume2.snap_3/a", 0, "/volume2.snap_3", VOL_PATH_INTERNAL},
      {"/volumeGluster4/brick", 0, "/volumeGluster4", VOL_PATH_GLUSTER},
      {"/volumeX5/a", 0, "/volumeX5", VOL_PATH_X},
      {"/volumeUSB1/usbshare1-2/dir", 0, "/volumeUSB1/usbshare1-2", VOL_PATH_USB},
      {"/volumeUSB1/usbshareX/dir", 0, "/volumeUSB1/usbshareX", VOL_PATH_USB},
      {"/volumeUSB1/other/dir", -1, "", 0},
      {longShare, 0, longShare.substr(0, 127), VOL_PATH_USB},
      {"/volumeSATA1/satashare2-3/d", 0, "/volumeSATA1/satashare2-3", VOL_PATH_SATA},
      {"/volumeSATA1/satashare/d", 0, "/volumeSATA1/satashare", VOL_PATH_SATA},
      {"/volumeSATA1/satashareX/d", -1, "", 0},
      {"/volumeSATA/satashare4-5/d", 0, "/volumeSATA/satashare4-5", VOL_PATH_SATA},
      {"/volumeSATA/satashare", 0, "/volumeSATA/satashare", VOL_PATH_SATA},
      {"/tmp/x", -1, "", 0},
      {"/volume", -1, "", 0},
  };
  for (auto& c : cases) {
    VOL_ROOT root{};
    ASSERT_EQ(VolumeRootGet(c.path.c_str(), &root), c.ret) << c.path;
    if (c.ret != 0) continue;
    EXPECT_EQ(root.path, c.root) << c.path;
    EXPECT_EQ(root.kind, c.kind) << c.path;
  }
}

TEST(VolumePath, MissingArgumentsAreBadParameters) {
  VOL_PATH_INFO info;
  VOL_ROOT root;
  // The error code is cleared before each call; otherwise the code left by the previous failure
  // would satisfy the next check even if that call recorded nothing.
  VLIBCErrorSet(0, "", 0);
  EXPECT_EQ(VolumePathParse(nullptr, &info), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  VLIBCErrorSet(0, "", 0);
  EXPECT_EQ(VolumePathParse("/volume1", nullptr), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  VLIBCErrorSet(0, "", 0);
  EXPECT_EQ(VolumeRootGet(nullptr, &root), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  VLIBCErrorSet(0, "", 0);
  EXPECT_EQ(VolumeRootGet("/volume1/x", nullptr), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
}

TEST(VolumeTable, LocationFilterKeepsRowsSharingABit) {
  VOLTAB_ROW row{};
  int32_t mask = VOL_LOC_APPLIANCE;
  // A null row aborts even though the mask is valid, whereas a null mask, checked below, only
  // drops the row.
  EXPECT_EQ(VolumeTableLocationFilter(nullptr, &mask), VOLTAB_FILTER_ABORT);
  // Writing std::pair out in the first element fixes the list's type, and the bare braces after it
  // follow. The second value is the filter's raw return code, so the check pins the numbers 0 and
  // 1 themselves and not just their names.
  for (auto [loc, want] : {std::pair{VOL_LOC_INTERNAL, 0}, {VOL_LOC_EUNIT, 0}, {VOL_LOC_USB, 1}, {VOL_LOC_ESATA, 1}}) {
    row.location = loc;
    EXPECT_EQ(VolumeTableLocationFilter(&row, &mask), want) << loc;
    EXPECT_EQ(VolumeTableLocationFilter(&row, nullptr), VOLTAB_FILTER_DROP) << "no mask drops " << loc;
  }
}

TEST(VolInfoList, BuildWithoutListPointerIsABadParameter) {
  VLIBCErrorSet(0, "", 0);
  EXPECT_EQ(VolInfoListBuild(nullptr, nullptr, 0, 0), -1);
  EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
  VOL_INFO* list = nullptr;
  // Having no rows is no error: the build succeeds with an empty list. Only the missing
  // out-pointer is refused.
  EXPECT_EQ(VolInfoListBuild(&list, nullptr, 0, 0), 0);
  EXPECT_EQ(list, nullptr);
}

// ---------------------------------------------------------------------------
// Volume table on the appliance

TEST(VolumeTableAppliance, ReadsRowsInReverseOrderAndSkipsMalformedOnes) {
  Plan plan = kest::test::BasePlan();
  plan.dirs.push_back("/run/keststorage");
  KEST_START_APPLIANCE(app, plan);
  InAppliance(*app, [] {
    // 305 characters, far more than a row keeps. The check below expects the first 127, "/dev/"
    // and 122 times 'd', so a long device path is cut and its row kept.
    std::string longDev = "/dev/" + std::string(300, 'd');
    // Seven rows and a blank line, of which four survive. A wrong token count or an unknown
    // location costs only that row. Unknown words elsewhere are tolerated: "degraded" reads as
    // normal, "idle" as no task and "cnr-whatever" as other. Runs of blanks and tabs count as one
    // separator, and the last row needs no newline.
    Put(VOLTAB_PATH,
        "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
        "/dev/a /volume7 normal none loc-internal cnr-internal extra\n"  // seven tokens
        "/dev/b /volume8 normal none loc-internal\n"                     // five tokens
        "/dev/c /volume9 normal none loc-moon cnr-internal\n"            // unknown location
        "\n" +
            longDev +
            "\t/volumeUSB1/usbshare  crashed   building loc-usb cnr-whatever\n"
            "/dev/e /volumeSATA1/satashare degraded  idle loc-esata cnr-cross\n"
            "/dev/f /volume2 normal none loc-eunit cnr-eunit");
    // The enumeration below succeeds and still records a code for the rows it rejected, so the
    // code has to start at 0 to prove that it came from this call.
    VLIBCErrorSet(0, "", 0);
    // The mask has to let all four locations through, since the surviving rows hold one of each
    // and a row lost to the filter would look like a parse failure.
    int32_t all = 15;
    VOLTAB_FILTER filter = LocationFilter(&all);
    VOLTAB_ROW* rows = nullptr;
    ASSERT_EQ(VolumeTableEnum(&rows, &filter), 0);
    EXPECT_EQ(VLIBCErrorCode(), VERR_VOLUME_TABLE) << "a rejected row is recorded";
    // The list runs from the last row of the table to the first, so the expected names are the
    // surviving rows read from the bottom up.
    EXPECT_EQ(MountPoints(rows),
              (std::vector<std::string>{"/volume2", "/volumeSATA1/satashare", "/volumeUSB1/usbshare", "/volume1"}));
    struct {
      const char* dev;
      int status, task, location, container;
    } want[] = {
        {"/dev/f", VOLTAB_STATUS_NORMAL, VOLTAB_TASK_NONE, VOL_LOC_EUNIT, VOLTAB_CNR_EUNIT},
        {"/dev/e", VOLTAB_STATUS_NORMAL, VOLTAB_TASK_NONE, VOL_LOC_ESATA, VOLTAB_CNR_CROSS},
        {nullptr, VOLTAB_STATUS_CRASHED, VOLTAB_TASK_BUILDING, VOL_LOC_USB, VOLTAB_CNR_OTHER},
        {"/dev/vg1/volume_1", VOLTAB_STATUS_NORMAL, VOLTAB_TASK_NONE, VOL_LOC_INTERNAL, VOLTAB_CNR_INTERNAL},
    };
    const VOLTAB_ROW* r = rows;
    for (auto& w : want) {
      ASSERT_TRUE(r);
      // c_str() gives both arms of the conditional the same type. The temporary from substr lives
      // until the end of the full expression, so the std::string is built from it in time.
      EXPECT_EQ(r->devPath, std::string(w.dev ? w.dev : longDev.substr(0, 127).c_str()));
      EXPECT_EQ(r->status, w.status) << r->mountPoint;
      EXPECT_EQ(r->task, w.task) << r->mountPoint;
      EXPECT_EQ(r->location, w.location) << r->mountPoint;
      EXPECT_EQ(r->container, w.container) << r->mountPoint;
      r = r->next;
    }
    VolumeTableFree(rows);
  });
  EXPECT_EQ(LoggedAt(*app, "Invalid location [loc-moon] in volumetab column"), LOG_DEBUG);
  EXPECT_TRUE(Logged(*app, "storage/volume_table_enum.cpp:"));
  EXPECT_TRUE(Logged(*app, "Wrong volume table row format [/dev/a /volume7"));
  EXPECT_TRUE(Logged(*app, "Wrong volume table row format [/dev/b /volume8"));
  EXPECT_TRUE(Logged(*app, "Fail to parse volume table column from [/dev/c /volume9"));
}

// Keeps the row it is shown and ends the enumeration. With the three-row table only "/volume1"
// comes back, which also shows that filters see the rows in file order, although the finished list
// is reversed.
int StopAtFirst(const VOLTAB_ROW*, void*) { return VOLTAB_FILTER_KEEP_STOP; }
// Keeps "/volume1" and aborts at the second row, so the abort comes when a row has already been
// kept. The call must then return -1 and hand out nothing.
int AbortAtUsb(const VOLTAB_ROW* row, void*) {
  return row->location == VOL_LOC_USB ? VOLTAB_FILTER_ABORT : VOLTAB_FILTER_KEEP;
}

TEST(VolumeTableAppliance, FiltersAbsentEmptyAndHugeTables) {
  Plan plan = kest::test::BasePlan();
  plan.dirs.push_back("/run/keststorage");
  KEST_START_APPLIANCE(app, plan);
  InAppliance(*app, [] {
    const std::string three =
        "/dev/a /volume1 normal none loc-internal cnr-internal\n"
        "/dev/b /volumeUSB1/usbshare normal none loc-usb cnr-internal\n"
        "/dev/c /volumeSATA1/satashare normal none loc-esata cnr-internal\n";
    // Only its address matters: a pointer that still equals &sentinel was not written to. It lives
    // on the stack, so it must not reach VolumeTableFree.
    VOLTAB_ROW sentinel{};
    int32_t internal = VOL_LOC_INTERNAL, external = VOL_LOC_EXTERNAL;
    VOLTAB_FILTER byInternal = LocationFilter(&internal), byExternal = LocationFilter(&external);
    VOLTAB_FILTER stop = {StopAtFirst, nullptr}, abort = {AbortAtUsb, nullptr};

    // Absent table, or not a regular file: success, the out-pointer untouched.
    VOLTAB_ROW* rows = &sentinel;
    EXPECT_EQ(VolumeTableEnum(&rows, &byInternal), 0);
    EXPECT_EQ(rows, &sentinel);
    ASSERT_EQ(mkdir(VOLTAB_PATH, 0755), 0);
    EXPECT_EQ(VolumeTableEnum(&rows, &byInternal), 0);
    EXPECT_EQ(rows, &sentinel);
    ASSERT_EQ(rmdir(VOLTAB_PATH), 0);

    struct {
      std::string table;
      VOLTAB_FILTER* filter;
      int ret;
      std::vector<std::string> want;
    } cases[] = {
        {"", &byInternal, 0, {}},
        {three, &byInternal, 0, {"/volume1"}},
        {three, &byExternal, 0, {"/volumeSATA1/satashare", "/volumeUSB1/usbshare"}},
        {three, &stop, 0, {"/volume1"}},
        {three, &abort, -1, {}},
    };
    for (auto& c : cases) {
      Put(VOLTAB_PATH, c.table);
      // Reset for each case. For the empty table this makes success strict: a pointer left at the
      // sentinel would show up as one entry, so the call has to store a null list. An absent
      // table, checked above, leaves the pointer alone.
      rows = &sentinel;
      ASSERT_EQ(VolumeTableEnum(&rows, c.filter), c.ret) << c.table;
      if (c.ret < 0) {
        // After an abort the caller still holds its own pointer and has nothing to free, hence the
        // continue before VolumeTableFree.
        EXPECT_EQ(rows, &sentinel);
        continue;
      }
      EXPECT_EQ(MountPoints(rows), c.want) << c.table;
      VolumeTableFree(rows);
    }

    // Missing out-pointer or filter.
    VLIBCErrorSet(0, "", 0);
    EXPECT_EQ(VolumeTableEnum(nullptr, &byInternal), -1);
    EXPECT_EQ(VLIBCErrorCode(), VERR_BAD_PARAM);
    EXPECT_EQ(VolumeTableEnum(&rows, nullptr), -1);

    // A huge table: many rows, a line far longer than the reader's pieces, binary junk.
    std::string huge;
    for (int i = 0; i < 20000; ++i)
      huge += "/dev/x /volume" + std::to_string(i) + " normal none loc-internal cnr-internal\n";
    // This line has exactly six tokens, so counting them does not reject it. Its fifth token, "e",
    // is no known location. It has to be read as one line: split into pieces, it could yield wrong
    // rows or upset the rows after it.
    huge += std::string(100000, 'a') + " b c d e f\n";
    // The explicit length of 6 copies exactly the listed bytes. They form two tokens, so the row
    // is dropped for its format.
    huge += std::string("\x01\xff\t\t \x7f", 6) + "\n";
    huge += "/dev/x /volumeLast normal none loc-internal cnr-internal\n";
    Put(VOLTAB_PATH, huge);
    rows = nullptr;
    ASSERT_EQ(VolumeTableEnum(&rows, &byInternal), 0);
    auto got = MountPoints(rows);
    // 20000 numbered rows and "/volumeLast"; the two junk lines add nothing. The last row comes
    // first, which proves that reading went on past the junk.
    ASSERT_EQ(got.size(), 20001u);
    EXPECT_EQ(got.front(), "/volumeLast");
    EXPECT_EQ(got.back(), "/volume0");
    VolumeTableFree(rows);
  });
  EXPECT_TRUE(Logged(*app, "Bad parameters"));
}
// ---------------------------------------------------------------------------
// Volume enumeration on the appliance

const char* const kTable =
    "/dev/vg2/volume_2 /volume2 normal none loc-internal cnr-internal\n"
    "/dev/usb1p1 /volumeUSB1/usbshare normal none loc-usb cnr-other\n"
    "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
    "/dev/vg3/volume_3 /volume3 normal none loc-internal cnr-internal\n"
    "/dev/vg4/volume_4 /volume4 crashed none loc-internal cnr-internal\n"
    "/dev/sata1 /volumeSATA1/satashare normal none loc-esata cnr-other\n"
    "/dev/vg5/volume_5 /volume5 normal building loc-eunit cnr-eunit\n"
    "/dev/vg6/a-device-path-longer-than-thirty-one /volume6 normal none loc-internal cnr-cross\n";

// Goes with kTable: the device paths are the same, but the table lists the volumes out of order.
// /volume5 and /volume6 have rows without a mount, and /volume4 is mounted writable while its row
// says crashed, so the two sources can be told apart.
Plan EnumPlan() {
  Plan plan = kest::test::BasePlan();
  plan.volumes = {
      Vol("/volume1", 310240, "tmpfs", "/dev/vg1/volume_1"),
      Vol("/volume2", 2049, "ext4", "/dev/vg2/volume_2"),
      Vol("/volume3", 1025, "ext2", "/dev/vg3/volume_3", "ro"),
      Vol("/volume4", 4096, "tmpfs", "/dev/vg4/volume_4"),
      Vol("/volume5", 1024, "tmpfs", "", "", false),
      Vol("/volume6", 1024, "tmpfs", "", "", false),
      Vol("/volumeUSB1/usbshare", 8192, "tmpfs", "/dev/usb1p1"),
      Vol("/volumeSATA1/satashare", 12288, "tmpfs", "/dev/sata1"),
  };
  plan.files[VOLTAB_PATH] = kTable;
  return plan;
}

TEST(VolumeEnumAppliance, InternalVolumesSortedWithTheirStates) {
  KEST_START_APPLIANCE(app, EnumPlan());
  InAppliance(*app, [] {
    // An old failure is planted first: a finished enumeration has to clear it, since leaving it
    // alone would make a success look like an error.
    VLIBCErrorSet(VERR_OPEN, "earlier", 1);
    VOL_INFO* vols = VolumeMountVolInfoEnum(0, 0);
    EXPECT_EQ(VLIBCErrorCode(), 0) << "a finished enumeration records no failure";
    EXPECT_EQ(MountPoints(vols),
              (std::vector<std::string>{"/volume1", "/volume2", "/volume3", "/volume4", "/volume5", "/volume6"}));
    // Writable needs a writable mount and a volume that has not crashed: /volume3 fails the first,
    // /volume4 the second, yet both count as mounted and report their size. Without a mount the
    // type is -1 and the sizes are 0, while number, container and device are still filled in.
    struct {
      int number, container, fsType, mounted, writable;
      int64_t availKiB;
      const char* dev;
    } want[] = {
        {1, VOLTAB_CNR_INTERNAL, FS_TYPE_EXT3, 1, 1, 310240, "/dev/vg1/volume_1"},
        {2, VOLTAB_CNR_INTERNAL, FS_TYPE_EXT4, 1, 1, 2049, "/dev/vg2/volume_2"},
        {3, VOLTAB_CNR_INTERNAL, FS_TYPE_EXT3, 1, 0, 1025, "/dev/vg3/volume_3"},  // read-only
        {4, VOLTAB_CNR_INTERNAL, FS_TYPE_EXT3, 1, 0, 4096, "/dev/vg4/volume_4"},  // crashed
        {5, VOLTAB_CNR_EUNIT, -1, 0, 0, 0, "/dev/vg5/volume_5"},                  // not mounted
        {6, VOLTAB_CNR_CROSS, -1, 0, 0, 0, "/dev/vg6/a-device-path-longer-t"},    // cut to 31
    };
    const VOL_INFO* v = vols;
    for (auto& w : want) {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->number, w.number);
      EXPECT_EQ(v->pathKind, VOL_PATH_INTERNAL);
      EXPECT_EQ(v->container, w.container) << v->mountPoint;
      EXPECT_EQ(v->fsType, w.fsType) << v->mountPoint;
      EXPECT_EQ(v->mounted, w.mounted) << v->mountPoint;
      EXPECT_EQ(v->writable, w.writable) << v->mountPoint;
      EXPECT_EQ(v->availBytes, w.availKiB * 1024) << v->mountPoint;
      if (!w.mounted) {
        EXPECT_EQ(v->totalBytes, 0) << v->mountPoint;
      }
      EXPECT_STREQ(v->devPath, w.dev);
      v = v->next;
    }
    VolInfoListFree(vols);

    // Only the first record, and no volumes at all.
    vols = VolumeMountVolInfoEnum(1, 0);
    ASSERT_TRUE(vols);
    EXPECT_EQ(vols->next, nullptr);
    VolInfoListFree(vols);
    // With only a USB row there is nothing to return. Null can mean "no volumes" or "failed", and
    // only the error code tells them apart: 0 here, VERR_VOLUME_INFO in the next step.
    Put(VOLTAB_PATH, "/dev/u /volumeUSB1/usbshare normal none loc-usb cnr-other\n");
    VLIBCErrorSet(VERR_OPEN, "earlier", 1);
    EXPECT_EQ(VolumeMountVolInfoEnum(0, 0), nullptr);
    EXPECT_EQ(VLIBCErrorCode(), 0);

    // A volume whose mount point is no volume path fails the whole build.
    Put(VOLTAB_PATH, std::string(kTable) + "/dev/x /mnt/data normal none loc-internal cnr-internal\n");
    // The one bad row costs all the good ones as well, unlike a malformed table row, which is
    // merely skipped.
    EXPECT_EQ(VolumeMountVolInfoEnum(0, 0), nullptr);
    EXPECT_EQ(VLIBCErrorCode(), VERR_VOLUME_INFO);
  });
  EXPECT_TRUE(Logged(*app, "Failed to parse volume path: /mnt/data"));
  EXPECT_TRUE(Logged(*app, "Fail to get vol info list by vol tab list"));
}

TEST(VolumeEnumAppliance, AllEnumSelectsByLocationMask) {
  KEST_START_APPLIANCE(app, EnumPlan());
  InAppliance(*app, [] {
    const std::vector<std::string> internal = {"/volume1", "/volume2", "/volume3", "/volume4", "/volume5", "/volume6"};
    const std::vector<std::string> external = {"/volumeUSB1/usbshare", "/volumeSATA1/satashare"};
    auto both = internal;
    // The internal part comes before the external one in a combined result.
    both.insert(both.end(), external.begin(), external.end());
    // Mask 0 means the same as internal. With onlyFirst the external part gives the SATA share
    // although the full list starts with the USB one, so "first" is not the head of the full list;
    // the SATA row is the later of the two in kTable.
    struct {
      int onlyFirst, mask;
      std::vector<std::string> want;
    } cases[] = {
        {0, 0, internal},
        {0, VOL_LOC_INTERNAL, internal},
        {0, VOL_LOC_EUNIT, internal},  // the internal part always covers both
        {0, VOL_LOC_EXTERNAL, external},
        {0, VOL_LOC_USB, {"/volumeUSB1/usbshare"}},
        {0, VOL_LOC_ESATA, {"/volumeSATA1/satashare"}},
        {0, 15, both},
        {1, VOL_LOC_EXTERNAL, {"/volumeSATA1/satashare"}},
    };
    for (auto& c : cases) {
      VOL_INFO* vols = VolumeMountVolAllEnum(c.onlyFirst, c.mask, 0);
      EXPECT_EQ(MountPoints(vols), c.want) << "mask " << c.mask << " onlyFirst " << c.onlyFirst;
      VolInfoListFree(vols);
    }
    // Only-first gives one record per part.
    VOL_INFO* vols = VolumeMountVolAllEnum(1, 15, 0);
    auto got = MountPoints(vols);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "/volumeSATA1/satashare");
    VolInfoListFree(vols);

    VOL_INFO* usb = VolumeMountVolAllEnum(0, VOL_LOC_USB, 0);
    ASSERT_TRUE(usb);
    EXPECT_EQ(usb->pathKind, VOL_PATH_USB);
    EXPECT_EQ(usb->number, 1);
    EXPECT_EQ(usb->container, VOLTAB_CNR_OTHER);
    EXPECT_EQ(usb->availBytes, 8192 * 1024);
    EXPECT_EQ(usb->writable, 1);
    VolInfoListFree(usb);
  });
}

TEST(VolumeEnumAppliance, GlusterBricksLeftOutOnJoinedStorageNodes) {
  Plan plan = EnumPlan();
  plan.dirs.push_back("/var/packages/GlusterfsMgmt/etc");
  plan.volumes.push_back(Vol("/volumeX2", 1024, "tmpfs"));
  KEST_START_APPLIANCE(app, plan);
  InAppliance(*app, [] {
    // The markers vary on purpose: a directory, a file whose name merely contains "@brick", one on
    // an X volume and one on a USB share. /volume4 gets "brick" without the "@", which must not
    // count.
    ASSERT_EQ(mkdir("/volume1/@brick", 0755), 0);
    Put("/volume2/x@brickfile", "");
    Put("/volumeX2/@brick", "");
    Put("/volumeUSB1/usbshare/@brick", "");
    ASSERT_EQ(mkdir("/volume4/brick", 0755), 0);
    Put(VOLTAB_PATH,
        "/dev/a /volume1 normal none loc-internal cnr-internal\n"
        "/dev/b /volume2 normal none loc-internal cnr-internal\n"
        "/dev/c /volume4 normal none loc-internal cnr-internal\n"
        "/dev/d /volumeX2 normal none loc-internal cnr-internal\n");
    // Equal numbers keep their table order.
    const std::vector<std::string> every = {"/volume1", "/volume2", "/volumeX2", "/volume4"};
    // The role is treated as a set of bits: 15 contains bit 1 and qualifies, 2 and 16 do not. -1
    // has all bits set but is still refused. The volumes with markers are dropped only if the
    // role, the identity and the join setting are all there; the join value may be quoted and in
    // capitals.
    struct {
      const char* conf;
      const char* join;
      int hasRole;
      std::vector<std::string> kept;
    } cases[] = {
        {"role=1\ngluster_id=node-a\n", "join_kestos_cms=yes\n", 1, {"/volumeX2", "/volume4"}},
        {"role=15\ngluster_id=node-a\n", "join_kestos_cms=\"YES\"\n", 1, {"/volumeX2", "/volume4"}},
        {"role=2\ngluster_id=node-a\n", "join_kestos_cms=yes\n", 0, every},
        {"role=16\ngluster_id=node-a\n", "join_kestos_cms=yes\n", 0, every},
        {"role=0\ngluster_id=node-a\n", "join_kestos_cms=yes\n", 0, every},
        {"role=-1\ngluster_id=node-a\n", "join_kestos_cms=yes\n", 0, every},
        {"role=abc\ngluster_id=node-a\n", "join_kestos_cms=yes\n", 0, every},
        {"role=12345678\ngluster_id=node-a\n", "join_kestos_cms=yes\n", -1, every},  // too long: an error
        {"role=1\n", "join_kestos_cms=yes\n", 0, every},                             // no identity
        {"role=1\ngluster_id=node-a\n", "join_kestos_cms=no\n", 0, every},
        {"role=1\ngluster_id=node-a\n", "", 0, every},
        {nullptr, "join_kestos_cms=yes\n", 0, every},  // no management package
    };
    for (auto& c : cases) {
      std::string what = std::string(c.conf ? c.conf : "(no conf)") + c.join;
      if (c.conf)
        Put(GLUSTER_CONF_PATH, c.conf);
      else
        unlink(GLUSTER_CONF_PATH);
      // Both files are set anew in each round, so no case inherits the setting of the one before.
      Put("/etc/kestinfo.conf", c.join);
      // The overlong role gives -1, yet the enumeration below still lists all volumes: a failed
      // check hides nothing.
      EXPECT_EQ(GlusterHasRole(GLUSTER_ROLE_STORAGE), c.hasRole) << what;
      VOL_INFO* vols = VolumeMountVolInfoEnum(0, 0);
      EXPECT_EQ(MountPoints(vols), c.kept) << what;
      VolInfoListFree(vols);
      vols = VolumeMountVolInfoEnum(0, 1);
      EXPECT_EQ(MountPoints(vols), every) << "include-gluster keeps all; " << what;
      VolInfoListFree(vols);
    }

    // On a storage node: paths below volumes, by kind.
    Put(GLUSTER_CONF_PATH, "role=3\ngluster_id=node-a\n");
    Put("/etc/kestinfo.conf", "join_kestos_cms=yes\n");
    // Role 3 is 1 + 2, so bit 2 is found and bit 4 is not.
    EXPECT_EQ(GlusterHasRole(2), 1);
    EXPECT_EQ(GlusterHasRole(4), 0);
    // Three answers: 1 for used, 0 for not used, -1 if the question cannot be answered. A caller
    // that only tests for non-zero would take an error for "used".
    struct {
      const char* path;
      int used;
    } paths[] = {
        {"/volume1/share/dir", 1},
        {"/volume1", 1},
        {"/volume2/x", 1},  // a name containing "@brick", a regular file
        {"/volume4/x", 0},
        {"/volumeX2/x", 0},  // X volumes count only on dual-head models
        {"/volumeUSB1/usbshare/x", 0},
        {"/volume9/x", -1},  // no such directory
        {"/tmp/x", -1},      // not below a volume
    };
    for (auto& p : paths) EXPECT_EQ(VolumeIsUsedByGlusterfs(p.path), p.used) << p.path;
    EXPECT_EQ(VolumeIsUsedByGlusterfs(nullptr), -1);
  });
  // A dual-head model counts X volumes too (the probe is cached per process).
  app->Write("/etc.defaults/kestinfo.conf", "support_dual_head=\"yes\"\n");
  InAppliance(*app, [] {
    unlink("/tmp/.not.dualhead");
    EXPECT_EQ(VolumeIsUsedByGlusterfs("/volumeX2/x"), 1);
    VOL_INFO* vols = VolumeMountVolInfoEnum(0, 0);
    // The volume table, the markers and the role files written by the earlier run are still in
    // place. Only the model setting has changed, and it removes /volumeX2 as well, leaving
    // /volume4.
    EXPECT_EQ(MountPoints(vols), (std::vector<std::string>{"/volume4"}));
    VolInfoListFree(vols);
  });
  EXPECT_TRUE(Logged(*app, "Failed to check storage node of glusterservice."));
  EXPECT_TRUE(Logged(*app, "Bad Parameter."));
}

// ---------------------------------------------------------------------------
// System partition device

TEST(DiskAppliance, SystemPartitionDeviceFollowsTheRaidSetting) {
  Plan plan = kest::test::BasePlan();
  KEST_START_APPLIANCE(app, plan);
  // An absent setting behaves like "no": the first disk's partition is reported, not the RAID
  // device.
  struct {
    const char* defaults;
    const char* want;
  } cases[] = {
      {"supportraid=\"yes\"\n", "/dev/md0"},
      {"supportraid=\"no\"\n", "/dev/sda1"},
      {"", "/dev/sda1"},
  };
  for (auto& c : cases) {
    app->Write("/etc.defaults/kestinfo.conf", c.defaults);
    InAppliance(*app, [&] {
      char buf[32];
      ASSERT_EQ(DiskSysDevicePathGet(buf, sizeof(buf)), 0);
      EXPECT_STREQ(buf, c.want) << c.defaults;
      // Filled with 'x' so that a terminator that was not written would show. Four bytes hold
      // "/de" and the terminator; the path is cut, but the call still returns 0, so callers cannot
      // learn of the cut from the result.
      char small[4] = {'x', 'x', 'x', 'x'};
      ASSERT_EQ(DiskSysDevicePathGet(small, sizeof(small)), 0);
      EXPECT_STREQ(small, "/de");
      // The smallest size accepted: there is room for the terminator alone. Size 0 leaves no room
      // even for that and is refused below.
      char one[1] = {'x'};
      ASSERT_EQ(DiskSysDevicePathGet(one, 1), 0);
      EXPECT_EQ(one[0], '\0');
      EXPECT_EQ(DiskSysDevicePathGet(buf, 0), -1);
      EXPECT_EQ(DiskSysDevicePathGet(nullptr, 32), -1);
    });
  }
  EXPECT_TRUE(Logged(*app, "out put szDevPath can not be NULL and path length can't be zero"));
}
