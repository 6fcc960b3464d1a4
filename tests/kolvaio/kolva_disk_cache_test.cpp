// The disk access as a cache in front of another source: a block that was
// just missed (its block file does not exist yet) is then written, which
// must create the file; a file that cannot be opened for writing keeps
// failing at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_io.h"
#include "tests/support/kolva_test_log.h"
#include "tests/support/kolva_test_support.h"

using KolvaTest::LogCapture;
using KolvaTest::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

class DiskCache : public testing::Test {
 protected:
  void TearDown() override {
    if (access_) {
      access_->close(access_);
      KolvaFreeAccess(access_);
    }
    KolvaClose(file_);
  }
  bool create(const char* templ) {
    LogCapture quiet;
    KolvaBox box;
    if (!KolvaScanfBox("0 7 0 7", &box)) return false;
    if (!KolvaCreate(tmp_.file("cache.idx").c_str(), box, "a 1*uint8", "V010101", 2, 4, templ, 0, 0, nullptr))
      return false;
    file_ = KolvaOpen(tmp_.file("cache.idx").c_str());
    access_ = file_ ? KolvaCreateAccess(file_, 1) : nullptr;
    return access_ != nullptr;
  }
  int read(uint64_t block, Bytes& out) {
    int32_t format = -1;
    return access_->read(access_, 'r', &file_->fields[0], 0, block * 4, block * 4 + 4, &format,
                         KolvaMakeQueryBuffers(int64_t(out.size()), out.data(), 0, nullptr));
  }
  int write(uint64_t block, Bytes& in) {
    return access_->write(access_, 'w', &file_->fields[0], 0, block * 4, block * 4 + 4, 0,
                          KolvaMakeQueryBuffers(int64_t(in.size()), in.data(), 0, nullptr));
  }
  TempDir tmp_;
  KolvaFile* file_ = nullptr;
  KolvaAccess* access_ = nullptr;
};

TEST_F(DiskCache, AMissedBlockIsWrittenIntoANewBlockFile) {
  ASSERT_TRUE(create(nullptr));
  LogCapture log;
  Bytes out(4, 0), in{1, 2, 3, 4}, other{5, 6, 7, 8};
  EXPECT_EQ(read(1, out), KOLVA_ACCESS_ABSENT);  // no block file yet
  EXPECT_EQ(write(1, in), KOLVA_ACCESS_DONE);
  EXPECT_EQ(read(1, out), KOLVA_ACCESS_DONE);
  EXPECT_EQ(out, in);
  EXPECT_EQ(read(2, out), KOLVA_ACCESS_ABSENT);  // same file, never written
  EXPECT_EQ(write(2, other), KOLVA_ACCESS_DONE);
  EXPECT_EQ(access_->close(access_), 1);
  EXPECT_EQ(read(2, out), KOLVA_ACCESS_DONE);
  EXPECT_EQ(out, other);
  EXPECT_EQ(access_->wfail, 0) << log.dump();
}

TEST_F(DiskCache, AFileThatCannotBeOpenedForWritingFailsAtOnce) {
  ASSERT_TRUE(KolvaTest::writeFile(tmp_.file("plain"), "x"));
  ASSERT_TRUE(create("./plain/%02x.bin"));
  LogCapture log;
  Bytes out(4, 0), in{1, 2, 3, 4};
  EXPECT_EQ(read(0, out), KOLVA_ACCESS_ABSENT);  // no block file can be there
  EXPECT_EQ(write(0, in), KOLVA_ACCESS_FAILED);
  EXPECT_EQ(write(1, in), KOLVA_ACCESS_FAILED);
  EXPECT_EQ(log.count("Failed to open file"), 1) << log.dump();
}

}  // namespace
