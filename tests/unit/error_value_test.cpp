#include "core/error_value.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "cli.h"
#include "contract/result.h"
#include "core/error.h"

namespace {

struct Row {
  kest::Error error;
  int record;  // the error record's code
  int result;  // the run's result at a stage that fails with UPDT_ERR_HANDOVER
  int exit;    // a tool's exit status
};

TEST(ErrorValue, MapsOntoTheRecordTheResultAndTheExitStatus) {
  const Row rows[] = {
      {kest::OsError(ENOENT, "VERSION"), VERR_NO_SUCH_FILE, UPDT_ERR_HANDOVER, 1},
      {kest::OsError(EEXIST, "out"), VERR_EXISTS, UPDT_ERR_HANDOVER, 1},
      {kest::OsError(ENOSPC, "out"), VERR_SYSTEM, UPDT_ERR_HANDOVER, 1},
      {kest::RecordError(VERR_CHILD, "tar failed"), VERR_CHILD, UPDT_ERR_HANDOVER, 1},
      {kest::CryptoError(0, "the signature does not verify"), VERR_CHECKSUM, UPDT_ERR_NOT_AUTHENTIC, 1},
      {kest::FormatError("line 3 of the manifest is malformed"), VERR_BAD_FORMAT, UPDT_ERR_NOT_AUTHENTIC, 1},
      {kest::UsageError("unknown key 'x'"), VERR_BAD_PARAM, UPDT_ERR_OTHER, 2},
      {kest::InputError("/tmp/patch: no such patch directory"), VERR_NO_SUCH_FILE, UPDT_ERR_OTHER, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.error.message);
    EXPECT_EQ(kest::ErrorRecordCode(r.error), r.record);
    EXPECT_EQ(UPDTErrorResult(r.error, UPDT_ERR_HANDOVER), r.result);
    EXPECT_EQ(kest::cli::ExitStatus(r.error), r.exit);
  }
}

TEST(ErrorValue, RecordsWhereTheEdgeReportsIt) {
  // Counts on KERR_RECORD standing on the very next line; a line put between them breaks the
  // comparison below.
  const int line = __LINE__ + 1;
  KERR_RECORD(kest::OsError(ENOTDIR, "patch"));
  EXPECT_EQ(VLIBCErrorCode(), VERR_NOT_DIR);
  EXPECT_STREQ(VLIBCErrorFile(), __FILE__);
  EXPECT_EQ(VLIBCErrorLine(), line);
}

TEST(ErrorValue, TakesTheRecordOfTheCallThatFailed) {
  VERR_RECORD(VERR_CHILD);
  const kest::Error e = kest::RecordedError("/usr/bin/xz failed");
  EXPECT_EQ(e.domain, kest::Domain::kRecord);
  EXPECT_EQ(e.code, VERR_CHILD);
  EXPECT_EQ(kest::ErrorRecordCode(e), VERR_CHILD);
}

TEST(ErrorValue, TellsAStopAndAFullFileSystemFromOtherFailures) {
  EXPECT_TRUE(kest::IsStop(kest::StopError()));
  EXPECT_TRUE(kest::IsNoSpace(kest::OsError(ENOSPC, "VERSION")));
  EXPECT_TRUE(kest::IsNoSpace(kest::OsError(EDQUOT, "VERSION")));
  for (const kest::Error& e : {kest::OsError(EIO, "VERSION"), kest::FormatError("the entry x is too large"),
                               kest::RecordError(EINTR, "a code of another domain")}) {
    SCOPED_TRACE(e.message);
    EXPECT_FALSE(kest::IsStop(e));
    EXPECT_FALSE(kest::IsNoSpace(e));
  }
}

TEST(ErrorValue, OsErrorNamesWhatFailedThenWhy) {
  const kest::Error e = kest::OsError(EACCES, "/tmp/patch/VERSION");
  EXPECT_EQ(e.domain, kest::Domain::kOs);
  EXPECT_EQ(e.code, EACCES);
  EXPECT_EQ(e.message, std::string("/tmp/patch/VERSION: ") + strerror(EACCES));
  // A text that follows a name the caller adds.
  EXPECT_EQ(kest::OsError(EIO, "").message, std::string(": ") + strerror(EIO));
}

}  // namespace
