// The disk access under the query engine: the exact bytes a write query
// leaves on disk, file handling of the callbacks, failures that must be
// reported, damaged block files, and two processes writing under the lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_io.h"
#include "kolvaio/kolva_query.h"
#include "tests/support/kolva_test_log.h"
#include "tests/support/kolva_test_support.h"

using KolvaTest::LogCapture;
using KolvaTest::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

void be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// A data set created in a temporary folder, opened, with a disk access.
class DiskAccess : public testing::Test {
 protected:
  void TearDown() override { closeAll(); }

  void closeAll() {
    if (access_) {
      access_->close(access_);
      KolvaFreeAccess(access_);
      access_ = nullptr;
    }
    KolvaClose(file_);
    file_ = nullptr;
  }

  // Creates and opens <tmp>/vol.idx.
  bool create(const std::string& box, const std::string& fields, const std::string& bits, int bpb, int bpf,
              const char* templ = nullptr) {
    closeAll();
    KolvaBox b;
    if (!KolvaScanfBox(box.c_str(), &b)) return false;
    LogCapture quiet;
    if (!KolvaCreate(idx().c_str(), b, fields.c_str(), bits.c_str(), bpb, bpf, templ, 0, 0, nullptr)) return false;
    return reopen();
  }

  bool reopen(int verbose = 0) {
    if (access_) {
      access_->close(access_);
      KolvaFreeAccess(access_);
    }
    KolvaClose(file_);
    LogCapture quiet;
    file_ = KolvaOpen(idx().c_str());
    access_ = file_ ? KolvaCreateAccess(file_, verbose) : nullptr;
    return access_ != nullptr;
  }

  std::string idx() const { return tmp_.file("vol.idx"); }

  KolvaQuery* query(const KolvaBox& box, int toh = -1) {
    q_.reset(KolvaCreateQuery(file_, box, file_->maxh, 0, toh < 0 ? file_->maxh : toh));
    return q_.get();
  }

  KolvaBox all() const { return file_->box; }

  int write(KolvaQuery* q, Bytes& data, Bytes* mask = nullptr, int field = 0) {
    return KolvaWriteQuery(file_, access_, q, &file_->fields[field], 0,
                           KolvaMakeQueryBuffers(int64_t(data.size()), data.data(), mask ? int64_t(mask->size()) : 0,
                                                 mask ? mask->data() : nullptr));
  }
  int read(KolvaQuery* q, Bytes& data, Bytes* mask = nullptr, int field = 0) {
    return KolvaReadQuery(file_, access_, q, &file_->fields[field], 0,
                          KolvaMakeQueryBuffers(int64_t(data.size()), data.data(), mask ? int64_t(mask->size()) : 0,
                                                mask ? mask->data() : nullptr));
  }
  // Reads block of field 0 straight through the read callback.
  int readBlock(uint64_t block, Bytes& out, int mode = 'r', uint64_t from = 0, uint64_t n = 0) {
    const uint64_t size = uint64_t(1) << file_->bitsperblock;
    if (n == 0) n = size;
    int32_t format = -1;
    return access_->read(access_, mode, &file_->fields[0], 0, block * size + from, block * size + from + n, &format,
                         KolvaMakeQueryBuffers(int64_t(out.size()), out.data(), 0, nullptr));
  }
  KolvaDiskAccess* disk() { return static_cast<KolvaDiskAccess*>(access_->owner); }

  struct Freer {
    void operator()(KolvaQuery* q) const { KolvaFreeQuery(nullptr, q); }
  };
  TempDir tmp_;
  KolvaFile* file_ = nullptr;
  KolvaAccess* access_ = nullptr;
  std::unique_ptr<KolvaQuery, Freer> q_;
};

// Sample value of point (x, y) in the small data sets below.
uint8_t value(int x, int y) { return uint8_t(16 * y + x + 1); }

TEST_F(DiskAccess, ExactBytesOfASmallDataSet) {
  ASSERT_TRUE(create("0 3 0 3", "a 1*uint8", "V0101", 2, 4));
  Bytes in(16);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) in[size_t(4 * y + x)] = value(x, y);
  ASSERT_EQ(write(query(all()), in), KOLVA_QUERY_FINISHED);
  EXPECT_EQ(access_->whit, 4);
  EXPECT_EQ(access_->wok, 16);

  EXPECT_EQ(KolvaTest::readFile(idx()),
            "(version)\n6\n(box)\n0 3 0 3 0 0 0 0 0 0 \n(fields)\na 1*uint8 \n(bits)\nV0101\n(bitsperblock)\n2\n"
            "(blocksperfile)\n4\n(filename_template)\n./vol/%02x.bin\n");

  // Table: 40-byte zero preamble, four entries of ten big-endian words;
  // then the blocks in the order written, each its 4 samples in HZ order.
  Bytes want(40, 0);
  for (uint32_t b = 0; b < 4; ++b) {
    for (uint32_t w : {0u, 0u, 200 + 4 * b, 0u, 4u, 0u, 0u, 0u, 0u, 0u}) be32(want, w);
  }
  const int hzPoints[16][2] = {{0, 0}, {2, 0}, {0, 2}, {2, 2}, {1, 0}, {1, 2}, {3, 0}, {3, 2},
                               {0, 1}, {1, 1}, {0, 3}, {1, 3}, {2, 1}, {3, 1}, {2, 3}, {3, 3}};
  for (const auto& p : hzPoints) want.push_back(value(p[0], p[1]));
  EXPECT_EQ(KolvaTest::readFileBytes(tmp_.file("vol/00.bin")), want);
  EXPECT_FALSE(KolvaTest::fileExists(tmp_.file("vol/00.bin.lock")));

  ASSERT_TRUE(reopen());
  Bytes out(16, 0);
  ASSERT_EQ(read(query(all()), out), KOLVA_QUERY_FINISHED);
  EXPECT_EQ(out, in);
}

TEST_F(DiskAccess, ZippedBlocksWithBitmaskRoundTrip) {
  ASSERT_TRUE(create("0 31 0 31", "a 1*uint16 compressed bitfield + b 1*uint8", "V0101010101", 6, 8));
  std::mt19937 rng(3);
  Bytes in(2 * 1024), mask(128), keep(1024);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i / 512);  // compressible
  for (auto& m : mask) m = uint8_t(rng());
  for (auto& k : keep) k = uint8_t(rng());
  ASSERT_EQ(write(query(all()), in, &mask), KOLVA_QUERY_FINISHED);
  ASSERT_EQ(write(query(all()), keep, nullptr, 1), KOLVA_QUERY_FINISHED);
  // The first entry of field a is zip-coded with a raw bitmask right after.
  Bytes bin = KolvaTest::readFileBytes(tmp_.file("vol/00.bin"));
  ASSERT_GT(bin.size(), 40u + 40u * 16);
  auto word = [&](size_t at) {
    return uint32_t(bin[at]) << 24 | uint32_t(bin[at + 1]) << 16 | uint32_t(bin[at + 2]) << 8 | bin[at + 3];
  };
  EXPECT_EQ(word(40 + 20) & 0xF, uint32_t(KOLVA_CODEC_ZIP));
  EXPECT_LT(word(40 + 16), 128u);
  EXPECT_EQ(word(40 + 24), word(40 + 8) + word(40 + 16));

  ASSERT_TRUE(reopen());
  Bytes out(in.size(), 0), outMask(mask.size(), 0), outKeep(keep.size(), 0);
  ASSERT_EQ(read(query(all()), out, &outMask), KOLVA_QUERY_FINISHED);
  ASSERT_EQ(read(query(all()), outKeep, nullptr, 1), KOLVA_QUERY_FINISHED);
  EXPECT_EQ(outMask, mask);
  EXPECT_EQ(outKeep, keep);
  for (size_t i = 0; i < 1024; ++i) {
    if (mask[i >> 3] >> (i & 7) & 1) {
      ASSERT_EQ(out[2 * i], in[2 * i]) << i;
      ASSERT_EQ(out[2 * i + 1], in[2 * i + 1]) << i;
    } else {
      ASSERT_EQ(out[2 * i] | out[2 * i + 1], 0) << "invalid sample " << i << " delivered";
    }
  }
}

TEST_F(DiskAccess, OpensEachFileOnceAndFailsMissingFilesFast) {
  ASSERT_TRUE(create("0 7 0 7", "a 1*uint8", "V010101", 2, 4));
  Bytes in(64, 7);
  ASSERT_EQ(write(query(all()), in), KOLVA_QUERY_FINISHED);
  ASSERT_TRUE(reopen(1));
  LogCapture log;
  Bytes blk(4);
  EXPECT_EQ(readBlock(0, blk), KOLVA_ACCESS_DONE);
  EXPECT_EQ(readBlock(3, blk), KOLVA_ACCESS_DONE);  // same file (slot 3)
  EXPECT_EQ(log.count("Opened file"), 1) << log.dump();
  EXPECT_EQ(readBlock(4, blk), KOLVA_ACCESS_DONE);  // the next file closes the first
  EXPECT_EQ(log.count("Opened file"), 2);
  access_->close(access_);

  for (const char* name : {"vol/00.bin", "vol/04.bin", "vol/08.bin", "vol/0c.bin"})
    ASSERT_EQ(std::remove(tmp_.file(name).c_str()), 0);
  ASSERT_TRUE(reopen(1));
  log.clear();
  // A block file that is not there holds no block: its blocks were never
  // written, which is no error.
  EXPECT_EQ(readBlock(0, blk), KOLVA_ACCESS_ABSENT);
  EXPECT_EQ(readBlock(2, blk), KOLVA_ACCESS_ABSENT);
  EXPECT_EQ(log.count("Failed to read file block(0)"), 1) << log.dump();
  EXPECT_EQ(log.count("Failed to read file"), 1) << "the failed file stays current";
  EXPECT_EQ(log.count("ERROR"), 0) << log.dump();
  EXPECT_EQ(access_->rhit, 2);
  EXPECT_EQ(access_->rfail, 8);
}

TEST_F(DiskAccess, PartialReadsWriteThenReadAndPermissions) {
  ASSERT_TRUE(create("0 7 0 7", "a 1*uint4", "V010101", 3, 8));
  Bytes in(32);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 37 + 11);
  ASSERT_EQ(write(query(all()), in), KOLVA_QUERY_FINISHED);
  ASSERT_TRUE(reopen());
  Bytes whole(4), half(4, 0);
  ASSERT_EQ(readBlock(2, whole), KOLVA_ACCESS_DONE);
  ASSERT_EQ(readBlock(2, half, 'r', 4, 4), KOLVA_ACCESS_DONE);  // samples 4..7 at the start
  EXPECT_EQ(half[0], whole[2]);
  EXPECT_EQ(half[1], whole[3]);
  EXPECT_EQ(half[2], 0);

  // A write, then a read of the same block through one access: the file is
  // still open for writing and answers with the new samples.
  Bytes fresh = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(access_->write(access_, 'w', &file_->fields[0], 0, 16, 24, 0, KolvaMakeQueryBuffers(4, fresh.data(), 0, nullptr)), 1);
  Bytes back(4);
  EXPECT_EQ(readBlock(2, back), KOLVA_ACCESS_DONE);
  EXPECT_EQ(back, fresh);
  EXPECT_EQ(disk()->mode, 2);
  EXPECT_EQ(KolvaDiskClose(access_), 1);
  Bytes onDisk = KolvaTest::readFileBytes(tmp_.file("vol/00.bin"));
  // Closing again writes nothing: a table spoiled on disk stays spoiled.
  KolvaTest::writeFileBytes(tmp_.file("vol/00.bin"), Bytes(onDisk.size(), 0xAB));
  EXPECT_EQ(KolvaDiskClose(access_), 1);
  EXPECT_EQ(KolvaTest::readFileBytes(tmp_.file("vol/00.bin")), Bytes(onDisk.size(), 0xAB));

  access_->can_write = 0;
  access_->can_read = 0;
  const int64_t whit = access_->whit, rhit = access_->rhit;
  LogCapture log;
  EXPECT_EQ(access_->write(access_, 'w', &file_->fields[0], 0, 16, 24, 0, KolvaMakeQueryBuffers(4, fresh.data(), 0, nullptr)), 0);
  EXPECT_EQ(readBlock(2, back), KOLVA_ACCESS_FAILED);
  EXPECT_EQ(access_->whit, whit);
  EXPECT_EQ(access_->rhit, rhit);
  EXPECT_TRUE(log.lines().empty());
}

// A field found by name when the caller's field belongs to another file.
TEST_F(DiskAccess, FieldsOfAnotherFileByName) {
  ASSERT_TRUE(create("0 3 0 3", "a 1*uint8 + b 1*uint8", "V0101", 2, 4));
  Bytes in(16, 9);
  ASSERT_EQ(write(query(all()), in, nullptr, 1), KOLVA_QUERY_FINISHED);
  LogCapture quiet;
  KolvaFile* other = KolvaOpen(idx().c_str());
  ASSERT_TRUE(other);
  Bytes out(16, 0);
  EXPECT_EQ(KolvaReadQuery(file_, access_, query(all()), &other->fields[1], 0, KolvaMakeQueryBuffers(16, out.data(), 0, nullptr)),
            KOLVA_QUERY_FINISHED);
  EXPECT_EQ(out, in);
  KolvaField stranger = other->fields[1];
  std::strcpy(stranger.name, "c");
  Bytes blk(4);
  int32_t format;
  EXPECT_EQ(access_->read(access_, 'r', &stranger, 0, 0, 4, &format, KolvaMakeQueryBuffers(4, blk.data(), 0, nullptr)),
            KOLVA_ACCESS_FAILED);
  KolvaClose(other);
}

// Writes that cannot be done end with KOLVA_QUERY_FAILED and leave what
// was on disk alone.
TEST_F(DiskAccess, FailedWritesAreReported) {
  // Old file version: never written.
  ASSERT_TRUE(create("0 3 0 3", "a 1*uint8", "V0101", 2, 4));
  std::string text = KolvaTest::readFile(idx());
  text.replace(text.find("(version)\n6"), 11, "(version)\n5");
  ASSERT_TRUE(KolvaTest::writeFile(idx(), text));
  ASSERT_TRUE(reopen());
  ASSERT_EQ(file_->version, 5);
  Bytes in(16, 1);
  {
    LogCapture log;
    EXPECT_EQ(write(query(all()), in), KOLVA_QUERY_FAILED);
    EXPECT_TRUE(log.contains("block(s) could not be written")) << log.dump();
  }
  EXPECT_FALSE(KolvaTest::fileExists(tmp_.file("vol/00.bin")));

  // Block files under a name that is a plain file: the folder cannot exist.
  ASSERT_TRUE(KolvaTest::writeFile(tmp_.file("plain"), "x"));
  ASSERT_TRUE(create("0 3 0 3", "a 1*uint8", "V0101", 2, 4, "./plain/%02x.bin"));
  {
    LogCapture quiet;
    EXPECT_EQ(write(query(all()), in), KOLVA_QUERY_FAILED);
  }
  EXPECT_EQ(access_->whit, 0);

  // A codec that compresses but cannot be recorded.
  ASSERT_TRUE(create("0 63 0 63", "a 1*uint8 compressed(png) format(1)", "V010101010101", 12, 1));
  Bytes smooth(64 * 64);
  for (size_t i = 0; i < smooth.size(); ++i) smooth[i] = uint8_t(i / 64);
  {
    LogCapture quiet;
    EXPECT_EQ(write(query(all()), smooth), KOLVA_QUERY_FAILED);
  }
  EXPECT_EQ(access_->wfail, 4096);
}

TEST_F(DiskAccess, FailedTableWriteBackFailsTheQuery) {
  ASSERT_TRUE(create("0 3 0 3", "a 1*uint8", "V0101", 2, 4));
  Bytes in(16, 3);
  ASSERT_EQ(write(query(all()), in), KOLVA_QUERY_FINISHED);
  // Written blocks whose table cannot reach the file: the descriptor is
  // swapped for a read-only one of the same file.
  Bytes blk = {1, 2, 3, 4};
  ASSERT_EQ(access_->write(access_, 'w', &file_->fields[0], 0, 0, 4, 0, KolvaMakeQueryBuffers(4, blk.data(), 0, nullptr)), 1);
  const int ro = open(tmp_.file("vol/00.bin").c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  close(disk()->fd);
  disk()->fd = ro;
  LogCapture log;
  EXPECT_EQ(KolvaDiskClose(access_), 0);
  EXPECT_TRUE(log.contains("cannot write the block table")) << log.dump();
  EXPECT_EQ(access_->wfail, 4);
}

// A block that exists but cannot be read is never replaced by zeros and
// the caller's samples.
TEST_F(DiskAccess, DamagedBlocksAreNotOverwritten) {
  ASSERT_TRUE(create("0 7 0 7", "a 1*uint8 compressed", "V010101", 4, 4));
  Bytes in(64, 0);  // every block compresses
  ASSERT_EQ(write(query(all()), in), KOLVA_QUERY_FINISHED);
  std::string bin = tmp_.file("vol/00.bin");
  Bytes good = KolvaTest::readFileBytes(bin);
  Bytes bad = good;
  const size_t firstBlock = 40 + 40 * 4;
  for (size_t i = firstBlock; i < bad.size(); ++i) bad[i] ^= 0x5A;  // every zip stream corrupt
  ASSERT_TRUE(KolvaTest::writeFileBytes(bin, bad));
  ASSERT_TRUE(reopen());
  Bytes other(64, 0xEE);
  {
    LogCapture quiet;
    EXPECT_EQ(write(query(KolvaBoxMake(0, 0, 0, 0, 0, 3, 3, 0, 0, 0)), other), KOLVA_QUERY_FAILED);
  }
  EXPECT_EQ(KolvaTest::readFileBytes(bin), bad);
}

// Damaged block files never crash a read: truncated files, tables with
// huge or negative sizes and offsets, corrupt zip streams.
TEST_F(DiskAccess, DamagedFilesNeverCrashReads) {
  ASSERT_TRUE(create("0 15 0 15", "a 1*uint16 compressed bitfield + b 1*float32", "V01010101", 4, 8));
  Bytes in(512), mask(32, 0x6D), f(1024);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i / 16);
  for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(i * 7);
  ASSERT_EQ(write(query(all()), in, &mask), KOLVA_QUERY_FINISHED);
  ASSERT_EQ(write(query(all()), f, nullptr, 1), KOLVA_QUERY_FINISHED);
  access_->close(access_);
  std::string bin = tmp_.file("vol/00.bin");
  const Bytes good = KolvaTest::readFileBytes(bin);
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    Bytes bad = good;
    switch (trial % 4) {
      case 0: bad.resize(size_t(rng() % bad.size())); break;
      case 1:  // table words: huge, negative or random
        for (int k = 0; k < 4; ++k) {
          size_t at = 40 + 4 * (rng() % ((40 * 16) / 4));
          uint32_t v = (rng() & 1) ? 0xFFFFFFF0u + (rng() & 15) : uint32_t(rng());
          for (int s = 0; s < 4; ++s) bad[at + size_t(s)] = uint8_t(v >> (24 - 8 * s));
        }
        break;
      default:
        for (int k = 0; k < 8; ++k) bad[rng() % bad.size()] ^= uint8_t(1 + rng() % 255);
    }
    ASSERT_TRUE(KolvaTest::writeFileBytes(bin, bad));
    Bytes out(512), outMask(32), outF(1024);
    LogCapture quiet;
    const int s1 = read(query(all()), out, &outMask);
    const int s2 = read(query(all()), outF, nullptr, 1);
    EXPECT_EQ(s1, KOLVA_QUERY_FINISHED);
    EXPECT_EQ(s2, KOLVA_QUERY_FINISHED);
  }
}

TEST_F(DiskAccess, HeldLockTimesOut) {
  ASSERT_TRUE(create("0 3 0 3", "a 1*uint8", "V0101", 2, 4));
  ASSERT_TRUE(reopen(1));
  KolvaSetWriteLock(access_, 1);
  disk()->lock_timeout = 0;
  disk()->lock_poll = 10;
  tmp_.makeDir("vol");
  ASSERT_TRUE(KolvaTest::writeFile(tmp_.file("vol/00.bin.lock"), "held"));
  Bytes in(16, 5);
  LogCapture log;
  EXPECT_EQ(write(query(all()), in), KOLVA_QUERY_FAILED);
  EXPECT_TRUE(log.contains("Waiting for lock on " + tmp_.file("vol/00.bin"))) << log.dump();
  EXPECT_TRUE(log.contains("file lock " + tmp_.file("vol/00.bin.lock"))) << log.dump();
  EXPECT_FALSE(KolvaTest::fileExists(tmp_.file("vol/00.bin")));
  EXPECT_EQ(KolvaTest::readFile(tmp_.file("vol/00.bin.lock")), "held");
}

// Two processes write interleaved samples of the same blocks many times
// through write queries with the write lock: neither loses the other's.
TEST_F(DiskAccess, TwoProcessesWritingWithTheLockLoseNothing) {
  ASSERT_TRUE(create("0 15 0 15", "a 1*uint8 bitfield", "V01010101", 4, 4));
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  const int parity = child == 0 ? 1 : 0;
  int failures = 0;
  {
    LogCapture quiet;
    ASSERT_TRUE(reopen());
    KolvaSetWriteLock(access_, 1);
    disk()->lock_poll = 2;
    // Each process owns the columns of its parity and rewrites them, so
    // every block holds samples of both.
    for (int round = 0; round < 20; ++round) {
      Bytes data(256), mask(32, 0);
      for (int i = 0; i < 256; ++i) {
        if ((i & 1) != parity) continue;
        data[size_t(i)] = uint8_t(i + round);
        mask[size_t(i >> 3)] |= uint8_t(1 << (i & 7));
      }
      failures += write(query(all()), data, &mask) == KOLVA_QUERY_FINISHED ? 0 : 1;
    }
  }
  if (child == 0) {
    closeAll();
    _exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(reopen());
  Bytes out(256), mask(32);
  ASSERT_EQ(read(query(all()), out, &mask), KOLVA_QUERY_FINISHED);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(out[size_t(i)], uint8_t(i + 19)) << i;
  EXPECT_EQ(mask, Bytes(32, 0xFF));
}

}  // namespace
