// DiskAccess over real data sets made by the tests: plain accesses over the
// library's disk record, and shared accesses that serialise every user of
// one data set file through one disk record.
#include "db/access/kolva_access_disk.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "kernel/core/kolva_thread.h"
#include "tests/support/kolva_test_datasets.h"
#include "tests/support/kolva_test_support.h"

using KolvaCpp::DiskAccess;
using KolvaCpp::Url;
using KolvaTest::KolvaFilePtr;

namespace {

// Field 0 has no bitmask and field 1 has one, so using both covers buffers with and without a
// mask. A block of 4096 samples takes 8192 bytes in field 0 and 4096 + 512 bytes in field 1; the
// byte counts expected below rest on these sizes.
const char* const kFields = "data 1*uint16 + mask 1*uint8 bitfield";
const char* const kBits = "V0101010101010101";  // 256 x 256, 16 blocks of 4096 samples

// gtest builds a new fixture for every test, so each test works on its own filled source.idx and
// its writes cannot reach another test.
class DiskAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = dir.file("source.idx");
    ASSERT_TRUE(KolvaTest::createDataset(source, "0 255 0 255", kFields, kBits, 12, 4));
    ASSERT_TRUE(KolvaTest::fillDataset(source));
    // Drops whatever creating and filling the data set logged, so that the log checks see only
    // what the test itself causes.
    app.clearLog();
  }
  Url fileUrl(const std::string& path) { return Url("file://" + path); }

  // Reads block n of field fi whole through a; true when it answered 1 with
  // exactly the bytes the data set was filled with.
  bool readsBack(KolvaCpp::Access& a, KolvaFile* vf, int fi, uint64_t n, int* result = nullptr) {
    KolvaField* f = &vf->fields[fi];
    // The buffers start as zeros and format as -1, so the comparison below sees only what the call
    // wrote. When the mask is empty, a null pointer goes with its size of 0.
    std::vector<uint8_t> data(size_t(f->blockdim), 0), mask(size_t(f->bitfielddim), 0);
    int32_t format = -1;
    // Block n covers the sample addresses from n * 4096 up to, not including, (n + 1) * 4096;
    // block 3 is 12288 to 16384. The shift of 12 must match the bitsperblock given to
    // createDataset.
    int r = a.readBlock('r', f, 0, n << 12, (n + 1) << 12, &format,
                        KolvaMakeQueryBuffers(int64_t(data.size()), data.data(), int64_t(mask.size()),
                                              mask.empty() ? nullptr : mask.data()));
    if (result) *result = r;
    return r == 1 && format == f->format && data == KolvaTest::blockSamples(f, fi, n) &&
           mask == KolvaTest::blockBitmask(f, fi, n);
  }
  // Writes the same generated samples that readsBack compares with, so a write followed by
  // readsBack is a full round trip. The answer of the access is returned unchanged, because some
  // tests expect a refusal.
  int writeBlock(KolvaCpp::Access& a, KolvaFile* vf, int fi, uint64_t n) {
    KolvaField* f = &vf->fields[fi];
    std::vector<uint8_t> data = KolvaTest::blockSamples(f, fi, n), mask = KolvaTest::blockBitmask(f, fi, n);
    return a.writeBlock('w', f, 0, n << 12, (n + 1) << 12, f->format,
                        KolvaMakeQueryBuffers(int64_t(data.size()), data.data(), int64_t(mask.size()),
                                              mask.empty() ? nullptr : mask.data()));
  }
  std::string logText() const { return app.logText(); }

  // Members are destroyed in reverse order, so app must stay first: it then outlives the temporary
  // directory.
  KolvaTest::TestApplication app;
  KolvaTest::TempDir dir;
  std::string source;
};

TEST_F(DiskAccessTest, PlainAccessReadsTheBlockFilesAndPrintsItsStatistics) {
  KolvaFile* vf = KolvaOpen(source.c_str());
  ASSERT_NE(vf, nullptr);
  // The third argument gives the data set to the access, which closes it in its destructor;
  // closing vf here as well would free it twice.
  DiskAccess disk(vf, "rw", true, false);
  EXPECT_EQ(disk.record->bitsperblock, 12);
  EXPECT_FALSE(disk.isShared());
  EXPECT_TRUE(readsBack(disk, vf, 0, 3));
  EXPECT_TRUE(readsBack(disk, vf, 1, 5));
  EXPECT_EQ(disk.endIO(), 1);
  app.clearLog();
  disk.printInfo();
  std::string log = logText();
  EXPECT_NE(log.find("     DISK  INFO \n"), std::string::npos) << log;
  EXPECT_NE(log.find("     DISK  INFO chdmod('rw') bitsperblock(12)         \n"), std::string::npos) << log;
  // 8192 bytes of uint16 samples, then 4096 of uint8 with 512 of bitmask.
  EXPECT_NE(log.find("     DISK  INFO rhit(2) rok(12.5kb) rfail(0) rtime("), std::string::npos) << log;
  // The searched text stops before the time, which differs from run to run.
  EXPECT_NE(log.find("     DISK  INFO whit(0) wok(0) wfail(0) wtime("), std::string::npos) << log;
}

TEST_F(DiskAccessTest, ChmodDecidesBeforeTheDiskIsTouched) {
  // The accesses in this test do not own the file, so the smart pointer closes it after both of
  // them are gone.
  KolvaFilePtr vf(KolvaOpen(source.c_str()));
  {
    DiskAccess readOnly(vf.get(), "r", false, false);
    EXPECT_EQ(writeBlock(readOnly, vf.get(), 0, 1), 0);
    // A write refused by the flags is not even counted as a request.
    EXPECT_EQ(readOnly.record->whit, 0);
    EXPECT_TRUE(readsBack(readOnly, vf.get(), 0, 1));
  }
  {
    DiskAccess none(vf.get(), "", false, false);
    // Starting at -1 shows that the 0 checked below really came from readBlock.
    int r = -1;
    EXPECT_FALSE(readsBack(none, vf.get(), 0, 1, &r));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(none.record->rhit, 0);
  }
}

TEST_F(DiskAccessTest, WritesReachTheFileAndWaitNeverDelivers) {
  std::string copy = dir.file("copy.idx");
  // This data set is created but not filled, so the first read of block 6 has nothing to find.
  ASSERT_TRUE(KolvaTest::createDataset(copy, "0 255 0 255", kFields, kBits, 12, 4));
  {
    KolvaFile* vf = KolvaOpen(copy.c_str());
    DiskAccess disk(vf, "rw", true, false);
    int r = -1;
    EXPECT_FALSE(readsBack(disk, vf, 0, 6, &r));  // nothing stored yet
    // Only success is ruled out; the test leaves open which failure value an absent block gives.
    EXPECT_NE(r, 1);
    EXPECT_EQ(writeBlock(disk, vf, 0, 6), 1);
    EXPECT_EQ(writeBlock(disk, vf, 1, 6), 1);
    KolvaField* f = &vf->fields[0];
    double t;
    uint64_t from, to;
    int32_t format;
    EXPECT_EQ(disk.waitBlock('r', &f, &t, &from, &to, &format, KolvaQueryBuffers{}), 2);
    // Aborting after the writes does not take them back: the data set opened again below still
    // holds both blocks.
    disk.abort();
    EXPECT_EQ(disk.endIO(), 1);
    EXPECT_EQ(disk.record->whit, 2);
    EXPECT_EQ(disk.record->wok, 8192 + 4096 + 512);
  }
  // The first access has closed its file by now, so these reads can only be served by what reached
  // the disk.
  KolvaFile* vf = KolvaOpen(copy.c_str());
  DiskAccess again(vf, "r", true, false);
  EXPECT_TRUE(readsBack(again, vf, 0, 6));
  EXPECT_TRUE(readsBack(again, vf, 1, 6));
}

TEST_F(DiskAccessTest, OwnsFileDecidesWhoClosesTheDataSet) {
  // The application's memory counter stands in for "is the data set still open": it rises on
  // opening and returns to this value once the file is freed.
  int64_t before = app->memCurrent;
  KolvaFile* owned = KolvaOpen(source.c_str());
  ASSERT_GT(app->memCurrent, before);
  { DiskAccess disk(owned, "r", true, false); }
  EXPECT_EQ(app->memCurrent, before);  // the data set went with the access

  KolvaFile* kept = KolvaOpen(source.c_str());
  int64_t opened = app->memCurrent;
  {
    DiskAccess disk(kept, "r", false, false);
    EXPECT_TRUE(readsBack(disk, kept, 0, 2));
  }
  EXPECT_EQ(app->memCurrent, opened);  // still open for its owner
  // Reading a member through the pointer relies on the access having left the file open.
  EXPECT_EQ(kept->bitsperblock, 12);
  KolvaClose(kept);
  EXPECT_EQ(app->memCurrent, before);
}

TEST_F(DiskAccessTest, VerboseAccessLogsEveryRequest) {
  KolvaFile* vf = KolvaOpen(source.c_str());
  DiskAccess disk(vf, "rw", true, true);
  // The result is ignored, since only the logged request matters here.
  readsBack(disk, vf, 0, 2);
  EXPECT_NE(logText().find("Request to read block(2)"), std::string::npos) << logText();
}

TEST_F(DiskAccessTest, SharedAccessesOfOneFileShareOneDiskRecord) {
  auto a = DiskAccess::openShared(fileUrl(source), "rw", false);
  // The second path names the same file with an extra "/./" in it. Both accesses must still get
  // the same vf, so the shared state cannot be looked up by the raw text of the url.
  auto b = DiskAccess::openShared(fileUrl(dir.path() + "/./source.idx"), "r", false);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->isShared());
  EXPECT_EQ(a->vf, b->vf);
  EXPECT_NE(a->record, b->record);
  EXPECT_EQ(b->record->bitsperblock, 12);

  // Each keeps its own flags and counts only its own calls.
  EXPECT_TRUE(readsBack(*a, a->vf, 0, 1));
  EXPECT_TRUE(readsBack(*b, b->vf, 0, 2));
  EXPECT_TRUE(readsBack(*b, b->vf, 1, 3));
  // b was opened with "r", so it refuses the write although a, on the same file, may write. The
  // refusal leaves b's whit at 0.
  EXPECT_EQ(writeBlock(*b, b->vf, 0, 1), 0);
  EXPECT_EQ(a->record->rhit, 1);
  EXPECT_EQ(a->record->rok, 8192);
  EXPECT_EQ(b->record->rhit, 2);
  EXPECT_EQ(b->record->rok, 8192 + 4608);
  EXPECT_EQ(b->record->whit, 0);
  EXPECT_EQ(writeBlock(*a, a->vf, 0, 1), 1);
  EXPECT_EQ(a->record->whit, 1);
  EXPECT_EQ(a->endIO(), 1);

  // The record handed to the engine leads to the locked operations.
  KolvaAccess* r = b->record;
  KolvaField* f = &b->vf->fields[0];
  // The addresses 4096 to 8192 are block 1 of field 0: 4096 samples of two bytes, hence 8192 bytes
  // and no mask.
  std::vector<uint8_t> data(8192);
  int32_t format = -1;
  EXPECT_EQ(r->read(r, 'r', f, 0, 4096, 8192, &format, KolvaMakeQueryBuffers(8192, data.data(), 0, nullptr)),
            1);
  EXPECT_EQ(data, KolvaTest::blockSamples(f, 0, 1));
  EXPECT_EQ(b->record->rhit, 3);
  // Closing through the record ends the file access, not b itself, whose statistics are still
  // printed below.
  EXPECT_EQ(r->close(r), 1);

  app.clearLog();
  b->printInfo();
  EXPECT_NE(logText().find("     DISK  INFO chdmod('r') bitsperblock(12)         \n"), std::string::npos);
  // Three reads of 8192, 4608 and 8192 bytes make 20992 bytes, which is 20.5kb. The read made
  // through the record is counted with the others.
  EXPECT_NE(logText().find("     DISK  INFO rhit(3) rok(20.5kb) rfail(0) rtime("), std::string::npos)
      << logText();
}

TEST_F(DiskAccessTest, SharedAccessOpensOnlyLocalFiles) {
  EXPECT_EQ(DiskAccess::openShared(Url("http://127.0.0.1:1/mod_kolva?dataset=x"), "rw", false), nullptr);
  EXPECT_NE(logText().find("QUERY ERROR"), std::string::npos) << logText();
  EXPECT_NE(logText().find("disk access needs a file url, not \"http://127.0.0.1:1/mod_kolva?dataset=x\""),
            std::string::npos)
      << logText();
  // A missing file gives no access either, even when writing is allowed.
  EXPECT_EQ(DiskAccess::openShared(fileUrl(dir.file("missing.idx")), "rw", false), nullptr);
}

TEST_F(DiskAccessTest, SharedStateClosesWithItsLastUserAndReopens) {
  int64_t before = app->memCurrent;
  {
    auto a = DiskAccess::openShared(fileUrl(source), "r", false);
    auto b = DiskAccess::openShared(fileUrl(source), "r", false);
    // Dropping one user must not close the file under the other; only when b goes too does the
    // memory return to its starting value.
    a.reset();
    EXPECT_TRUE(readsBack(*b, b->vf, 0, 4));  // the data set stays open for b
  }
  EXPECT_EQ(app->memCurrent, before);
  // Opening after the last user has left must build new state rather than find the closed one.
  auto c = DiskAccess::openShared(fileUrl(source), "r", false);
  ASSERT_TRUE(c);
  EXPECT_TRUE(readsBack(*c, c->vf, 1, 4));
}

TEST_F(DiskAccessTest, SeveralWritersIntoOneCacheFileLoseNoBlock) {
  // Each thread has its own access on one cache file, as several queries
  // writing back into one disk cache do, and closes after every few blocks.
  // Separate disk records would each write back their own block table and
  // lose the blocks the others wrote.
  std::string cache = dir.file("cache.idx");
  ASSERT_TRUE(KolvaTest::createDataset(cache, "0 255 0 255", kFields, kBits, 12, 4));
  const int threads = 8;
  std::vector<std::thread> workers;
  // Each thread changes only its own element, so the counters need no lock. The main thread reads
  // them after the joins.
  std::vector<int> failures(threads, 0);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto access = DiskAccess::openShared(fileUrl(cache), "rw", false);
      if (!access) {
        failures[t] = 1000;
        return;
      }
      for (int round = 0; round < 3; ++round) {
        for (uint64_t n = uint64_t(t) % 2; n < 16; n += 2) {  // overlapping halves, every block file
          for (int fi = 0; fi < 2; ++fi) {
            if (writeBlock(*access, access->vf, fi, n) != 1) ++failures[t];
            // Even threads end their I/O at blocks 0, 6 and 12, odd ones at 3, 9 and 15, so one
            // thread closes while others are in the middle of their writes.
            if (n % 3 == 0 && access->endIO() != 1) ++failures[t];
            // Four threads write the same block, but always with the same bytes, so a read is
            // right whichever of them wrote last.
            if (!readsBack(*access, access->vf, fi, n)) ++failures[t];
          }
        }
      }
      if (access->endIO() != 1) ++failures[t];
    });
  }
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

  // The workers' accesses died with their threads, so this separate plain access checks the file
  // itself, not any state they shared.
  KolvaFile* vf = KolvaOpen(cache.c_str());
  ASSERT_NE(vf, nullptr);
  DiskAccess check(vf, "r", true, false);
  for (uint64_t n = 0; n < 16; ++n) {
    EXPECT_TRUE(readsBack(check, vf, 0, n)) << n;
    EXPECT_TRUE(readsBack(check, vf, 1, n)) << n;
  }
}

}  // namespace
