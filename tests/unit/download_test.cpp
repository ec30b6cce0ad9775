// The download on its own, against nginx on 127.0.0.1 (root only: the
// fetching child becomes the fetch user): a small file fetched whole, and the
// size and SHA-256 a caller expects checked over the bytes read.
#include "updater/arrival/download.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "appliance_test.h"
#include "mirror.h"

namespace {

class DownloadSmall : public kest::test::TempDirTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !getpwnam(UPDT_FETCH_USER)) GTEST_SKIP() << "needs root and the user " UPDT_FETCH_USER;
    TempDirTest::SetUp();
    chmod(dir_.c_str(), 0755);
    std::ofstream(P("index.kest")) << text_;
    kest::Error why;
    mirror_ = kest::test::Mirror::Start(dir_, {}, &why);
    ASSERT_TRUE(mirror_) << why.message;
    SHA256(reinterpret_cast<const unsigned char*>(text_.data()), text_.size(), sha_);
  }
  const std::string text_ = "serial 7\nrelease kestos-7600.kest\n";
  unsigned char sha_[KEST_SHA256_SIZE];
  std::unique_ptr<kest::test::Mirror> mirror_;
};

TEST_F(DownloadSmall, FetchesAFileWholeAndChecksWhatTheCallerExpects) {
  UPDTDownloadOptions opt;
  std::string bytes;
  kest::Error err;
  ASSERT_TRUE(UPDTDownloadSmall(mirror_->Url("index.kest").c_str(), opt, 1024, &bytes, &err)) << err.message;
  EXPECT_EQ(bytes, text_);

  opt.expectedSize = static_cast<int64_t>(text_.size());
  opt.expectedSha256 = sha_;
  EXPECT_TRUE(UPDTDownloadSmall(mirror_->Url("index.kest").c_str(), opt, 1024, &bytes, &err)) << err.message;

  unsigned char other[KEST_SHA256_SIZE];
  memcpy(other, sha_, sizeof other);
  other[0] ^= 1;
  opt.expectedSha256 = other;
  EXPECT_FALSE(UPDTDownloadSmall(mirror_->Url("index.kest").c_str(), opt, 1024, &bytes, &err));
  EXPECT_EQ(err.message, "the file's SHA-256 is not the one expected");

  // Another size is refused as soon as the mirror announces it.
  opt.expectedSha256 = nullptr;
  opt.expectedSize = static_cast<int64_t>(text_.size()) + 1;
  EXPECT_FALSE(UPDTDownloadSmall(mirror_->Url("index.kest").c_str(), opt, 1024, &bytes, &err));
  EXPECT_EQ(err.message.rfind("the mirror's file has " + std::to_string(text_.size()) + " bytes, not the " +
                                  std::to_string(text_.size() + 1) + " expected; 0 bytes received",
                              0),
            0u)
      << err.message;
}

TEST_F(DownloadSmall, RefusesMoreThanTheLimitAndTellsAMissingFile) {
  std::string bytes;
  kest::Error err;
  EXPECT_FALSE(UPDTDownloadSmall(mirror_->Url("index.kest").c_str(), {}, 8, &bytes, &err));
  EXPECT_EQ(err.message, "http://127.0.0.1:" + std::to_string(mirror_->Port()) + "/index.kest is larger than 8 bytes");
  EXPECT_FALSE(UPDTDownloadSmall(mirror_->Url("none.kest").c_str(), {}, 1024, &bytes, &err));
  EXPECT_EQ(err.message, "HTTP status 404; 0 bytes received");
}

}  // namespace
