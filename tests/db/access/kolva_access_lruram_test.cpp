// LRURamAccess: block sizes and 64-bit budgets, hits and misses, partial
// reads, eviction order against a reference model, refusals, its report,
// and several threads on one cache.
#include "db/access/kolva_access_lruram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/kolva_test_datasets.h"
#include "tests/support/kolva_test_support.h"

using KolvaCpp::LRURamAccess;
using KolvaTest::headerText;
using KolvaTest::KolvaFilePtr;
using KolvaTest::parseHeader;

namespace {

const char* const kBits16 = "V0101010101010101";  // 16 levels: 256 x 256

// The data sets come from header text alone, so all samples a test reads back must have been
// written into the cache by that test.
class LruTest : public ::testing::Test {
 protected:
  // A data set with the given fields over a 256 x 256 grid.
  KolvaFilePtr dataset(const std::string& fields, int bitsperblock = 16) {
    KolvaFilePtr f = parseHeader(headerText("0 255 0 255", fields, kBits16, bitsperblock, 16));
    // EXPECT is needed because gtest's ASSERT macros work only in functions returning void. After
    // a failure the caller gets the empty pointer.
    EXPECT_TRUE(f) << fields;
    return f;
  }
  // Writes block number n (2^b samples) filled with a byte pattern of seed.
  int write(LRURamAccess& c, KolvaField* f, uint64_t n, uint8_t seed, double time = 0, int32_t format = 0) {
    // The block size is the cache's, not the data set's: many tests put a cache of 2^8 samples per
    // block over a data set parsed with 2^16.
    int b = c.record->bitsperblock;
    int64_t bytes = KolvaGetNumBytes(f->dtype, f->ndtype, int64_t(1) << b);
    std::vector<uint8_t> data(static_cast<size_t>(bytes));
    // The pattern wraps at 256 and begins with the seed itself, which is why readFirst can
    // identify a block by its first byte.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(seed + i);
    // One bit per sample, rounded up to whole bytes. All mask bytes are equal, so a partial read
    // can work out each expected bit from this one value.
    std::vector<uint8_t> mask(size_t(((int64_t(1) << b) + 7) / 8), uint8_t(seed ^ 0x5a));
    return c.writeBlock('w', f, time, n << b, (n + 1) << b, format,
                        KolvaMakeQueryBuffers(bytes, data.data(), f->bitfield ? int64_t(mask.size()) : 0,
                                              f->bitfield ? mask.data() : nullptr));
  }
  // Reads block number n whole; the first data byte (or -1 on a miss).
  int readFirst(LRURamAccess& c, KolvaField* f, uint64_t n, double time = 0, int32_t* format = nullptr) {
    int b = c.record->bitsperblock;
    std::vector<uint8_t> data(size_t(KolvaGetNumBytes(f->dtype, f->ndtype, int64_t(1) << b)));
    int32_t fmt = -1;
    // No mask buffer is offered, even for fields that have a bitmask; such a read must still hit.
    int r = c.readBlock('r', f, time, n << b, (n + 1) << b, &fmt,
                        KolvaMakeQueryBuffers(int64_t(data.size()), data.data(), 0, nullptr));
    if (format) *format = fmt;
    // A byte lies between 0 and 255, so -1 cannot be mistaken for data.
    return r == 1 ? data[0] : -1;
  }

  KolvaTest::TestApplication app;
};

TEST_F(LruTest, BudgetsAreSixtyFourBit) {
  KolvaFilePtr f = dataset("data 1*float32");
  struct Case {
    int64_t budget;
    int64_t maxBlocks;
  } cases[] = {{int64_t(128) << 20, 512},
               {int64_t(2) << 30, 8192},   // "2gb": not negative
               {int64_t(4) << 30, 16384},  // "4gb": not zero, not unlimited
               {int64_t(16) << 30, 65536},
               {1000, 0},  // smaller than one block: no limit
               {-1, 0}};   // "inf"
  for (const Case& c : cases) {
    LRURamAccess cache(f.get(), c.budget, 16, "rw");
    // A block has 65536 samples of four bytes, 256 KiB in all, so 128 MiB hold 512 blocks. A
    // maxBlocks of 0 stands for no limit.
    EXPECT_EQ(cache.maxblockdim, 256 * 1024);
    EXPECT_EQ(cache.maxbitfielddim, 0);
    EXPECT_EQ(cache.maxBlocks, c.maxBlocks) << c.budget;
  }
}

TEST_F(LruTest, BlockSizesAreTheLargestOverTheFields) {
  KolvaFilePtr f = dataset("a 1*uint8 + b 3*int16 bitfield + c 1*float64 + d 1*uint8 bitfield");
  LRURamAccess cache(f.get(), int64_t(64) << 20, 12, "rw");
  EXPECT_EQ(cache.maxblockdim, 4096 * 8);  // float64, above 3*int16
  EXPECT_EQ(cache.maxbitfielddim, 4096 / 8);
  // Every block is charged the largest data size plus the largest mask size, even when these come
  // from different fields: 64 MiB / (32768 + 512) gives 2016 blocks, rounded down.
  EXPECT_EQ(cache.maxBlocks, (int64_t(64) << 20) / (4096 * 8 + 512));
}

TEST_F(LruTest, TheBlockAfterTheBudgetEvictsTheLeastRecentlyUsed) {
  KolvaFilePtr f = dataset("data 1*float32");
  LRURamAccess cache(f.get(), int64_t(128) << 20, 16, "rw");
  KolvaField* field = &f->fields[0];
  // Fills the cache exactly to its limit, so the next new block has to push one out.
  for (uint64_t n = 0; n < 512; ++n) ASSERT_EQ(write(cache, field, n, uint8_t(n)), 1);
  EXPECT_EQ(cache.getNumberOfBlocks(), 512);
  ASSERT_EQ(write(cache, field, 512, 1), 1);
  EXPECT_EQ(cache.getNumberOfBlocks(), 512);
  // contains takes the start address of a block, not its number. Block 0 is the oldest and has
  // gone, while block 1, at 1 << 16, is still there.
  EXPECT_FALSE(cache.contains(field, 0, 0));
  EXPECT_TRUE(cache.contains(field, 0, uint64_t(1) << 16));
  EXPECT_TRUE(cache.contains(field, 0, uint64_t(512) << 16));
}

TEST_F(LruTest, AReadHitMakesTheBlockMostRecentlyUsed) {
  KolvaFilePtr f = dataset("data 1*uint8");
  LRURamAccess cache(f.get(), 3 * 4096, 12, "rw");
  ASSERT_EQ(cache.maxBlocks, 3);
  KolvaField* field = &f->fields[0];
  write(cache, field, 0, 10);  // A
  write(cache, field, 1, 11);  // B
  write(cache, field, 2, 12);  // C
  // Before this read the order from newest to oldest is C, B, A; after it, A, C, B. Without the
  // move A would be the one evicted.
  EXPECT_EQ(readFirst(cache, field, 0), 10);
  write(cache, field, 3, 13);  // D evicts B
  // A miss must not change the cache: the three reads after it still find A, C and D.
  EXPECT_EQ(readFirst(cache, field, 1), -1);
  EXPECT_EQ(readFirst(cache, field, 0), 10);
  EXPECT_EQ(readFirst(cache, field, 2), 12);
  EXPECT_EQ(readFirst(cache, field, 3), 13);
}

TEST_F(LruTest, EvictionOrderMatchesAReferenceModel) {
  KolvaFilePtr f = dataset("a 1*uint8 + b 1*uint16 bitfield");
  const int64_t capacity = 7;
  // A block is charged 2048 bytes for the uint16 field and 128 for its bitmask, so this budget
  // holds exactly seven. Blocks of the smaller field a count the same.
  LRURamAccess cache(f.get(), capacity * (1024 * 2 + 128), 10, "rw");
  ASSERT_EQ(cache.maxBlocks, capacity);

  // Reference: keys most recently used first, with the seed last written.
  struct RefKey {
    int field;
    uint64_t block;
    int time;
    bool operator==(const RefKey& o) const { return field == o.field && block == o.block && time == o.time; }
  };
  std::list<std::pair<RefKey, uint8_t>> model;
  auto find = [&](const RefKey& k) {
    return std::find_if(model.begin(), model.end(),
                        [&](const std::pair<RefKey, uint8_t>& e) { return e.first == k; });
  };

  // The fixed seed repeats the same sequence on every run, so a reported step number can be
  // reached again.
  std::mt19937 rng(1234);
  for (int step = 0; step < 5000; ++step) {
    // Two fields, 12 blocks and two times give 48 keys for seven places, so evictions and repeated
    // keys both occur often.
    RefKey k{int(rng() % 2), rng() % 12, int(rng() % 2)};
    KolvaField* field = &f->fields[k.field];
    if (rng() % 3 == 0) {
      uint8_t seed = uint8_t(rng());
      ASSERT_EQ(write(cache, field, k.block, seed, k.time), 1);
      auto it = find(k);
      // Writing a key that is already present replaces it and makes it the newest without evicting
      // anything. Only a new key in a full cache costs the oldest entry its place.
      if (it != model.end()) {
        model.erase(it);
      } else if (int64_t(model.size()) == capacity) {
        model.pop_back();
      }
      model.emplace_front(k, seed);
    } else {
      int got = readFirst(cache, field, k.block, k.time);
      auto it = find(k);
      if (it == model.end()) {
        ASSERT_EQ(got, -1) << "step " << step;
      } else {
        ASSERT_EQ(got, it->second) << "step " << step;
        // A hit moves the entry to the front; a miss in the branch above inserts nothing into the
        // model, just as a read must insert nothing into the cache.
        model.splice(model.begin(), model, it);
      }
    }
    // Comparing the sizes after every step catches a wrong eviction or insertion at once, even
    // before a later read would show it.
    ASSERT_EQ(cache.getNumberOfBlocks(), int64_t(model.size()));
  }
}

TEST_F(LruTest, PartialReadsAreBitExact) {
  for (const char* fields : {"data 1*uint16", "data 1*uint8 bitfield", "data 3*uint8"}) {
    KolvaFilePtr f = dataset(fields);
    LRURamAccess cache(f.get(), 1 << 20, 8, "rw");
    KolvaField* field = &f->fields[0];
    ASSERT_EQ(write(cache, field, 2, 100), 1);
    // Samples 37..37+50 of block 2 (256 samples per block).
    uint64_t from = 2 * 256 + 37, to = from + 50;
    // The fill value 0xee marks bytes the read must not touch. At most 150 bytes are asked for,
    // with three bytes per sample, so the buffer has room to spare.
    std::vector<uint8_t> data(200, 0xee), mask(16, 0);
    int32_t format = -1;
    ASSERT_EQ(cache.readBlock('r', field, 0, from, to, &format,
                              KolvaMakeQueryBuffers(int64_t(data.size()), data.data(), int64_t(mask.size()),
                                                    mask.data())),
              1)
        << fields;
    int bytesPerSample = int(KolvaGetNumBytes(field->dtype, field->ndtype, 1));
    // The written pattern rises by one per byte, so the first byte expected is the seed plus the
    // byte offset: for uint16 it is 100 + 37 * 2 = 174.
    for (int i = 0; i < 50 * bytesPerSample; ++i)
      ASSERT_EQ(data[i], uint8_t(100 + 37 * bytesPerSample + i)) << fields;
    ASSERT_EQ(data[50 * bytesPerSample], 0xee);  // nothing beyond the samples asked
    if (field->bitfield) {
      // Every bit of the written mask byte 100^0x5a, shifted by the offset 37.
      uint8_t m = uint8_t(100 ^ 0x5a);
      // Sample 37 is bit 5 of its mask byte, so the copy has to shift bits across byte borders.
      // With the mask byte 0x3e the first five results are 1, 0, 0, 0, 1, taken from bits 5, 6, 7,
      // 0 and 1.
      for (int i = 0; i < 50; ++i) {
        int want = (m >> ((37 + i) % 8)) & 1;
        ASSERT_EQ((mask[i / 8] >> (i % 8)) & 1, want) << i;
      }
    }
  }
}

TEST_F(LruTest, SubByteSamplesArePickedBitByBit) {
  for (const char* fields : {"data 1*uint1", "data 3*uint1", "data 1*uint4"}) {
    KolvaFilePtr f = dataset(fields);
    LRURamAccess cache(f.get(), 1 << 20, 8, "rw");
    KolvaField* field = &f->fields[0];
    ASSERT_EQ(write(cache, field, 1, 33), 1);
    int bits = int(KolvaGetNumBits(field->dtype, field->ndtype, 1));
    // With 1, 3 or 4 bits per sample the read starts at bit 13, 39 or 52 and takes 29, 87 or 116
    // bits. None of these is a multiple of 8, so neither end falls on a byte border.
    uint64_t offset = 13, count = 29;
    std::vector<uint8_t> data(64, 0);
    int32_t format = 0;
    ASSERT_EQ(cache.readBlock('r', field, 0, 256 + offset, 256 + offset + count, &format,
                              KolvaMakeQueryBuffers(64, data.data(), 0, nullptr)),
              1);
    // Bit i of the result is bit (offset * bits + i) of the written bytes 33, 34, ...
    for (int i = 0; i < int(count) * bits; ++i) {
      int src = int(offset) * bits + i;
      // Bits count from the lowest of each byte. For one bit per sample, result bit 0 is source
      // bit 13, which is bit 5 of the second byte, 34, and therefore 1.
      int want = (uint8_t(33 + src / 8) >> (src % 8)) & 1;
      ASSERT_EQ((data[i / 8] >> (i % 8)) & 1, want) << fields << " bit " << i;
    }
  }
}

TEST_F(LruTest, TimeAndFieldMakeSeparateEntries) {
  KolvaFilePtr f = dataset("a 1*uint8 + b 1*uint8");
  LRURamAccess cache(f.get(), 1 << 20, 8, "rw");
  write(cache, &f->fields[0], 0, 1, 0.0);
  write(cache, &f->fields[0], 0, 2, 1.0);
  write(cache, &f->fields[1], 0, 3, 0.0);
  // All three writes went to block number 0; only the time or the field tells them apart, and none
  // replaced another.
  EXPECT_EQ(cache.getNumberOfBlocks(), 3);
  EXPECT_EQ(readFirst(cache, &f->fields[0], 0, 0.0), 1);
  EXPECT_EQ(readFirst(cache, &f->fields[0], 0, 1.0), 2);
  EXPECT_EQ(readFirst(cache, &f->fields[1], 0, 0.0), 3);
  // A time differing only beyond float precision is the same entry.
  EXPECT_EQ(readFirst(cache, &f->fields[0], 0, 1.0 + 1e-12), 2);
}

TEST_F(LruTest, FieldsOfAnotherFileAreFoundByName) {
  KolvaFilePtr f = dataset("a 1*uint8 + b 1*uint8");
  // Here b is the first field, in the cache's own data set the second. Matching by position would
  // store the block under a.
  KolvaFilePtr other = dataset("b 1*uint8 + zzz 1*uint8");
  LRURamAccess cache(f.get(), 1 << 20, 8, "rw");
  EXPECT_EQ(write(cache, &other->fields[0], 1, 40), 1);
  EXPECT_EQ(readFirst(cache, &f->fields[1], 1), 40);
  // A field this data set does not have has no place in the cache.
  EXPECT_EQ(write(cache, &other->fields[1], 1, 41), 0);
  // A field without a match is refused on writing and misses on reading, and the entry count stays
  // at 1.
  EXPECT_EQ(readFirst(cache, &other->fields[1], 1), -1);
  EXPECT_EQ(cache.getNumberOfBlocks(), 1);
}

TEST_F(LruTest, FormatComesBackWithEveryRead) {
  KolvaFilePtr f = dataset("data 1*uint8");
  LRURamAccess cache(f.get(), 1 << 20, 8, "rw");
  write(cache, &f->fields[0], 4, 1, 0, 1);
  int32_t format = -1;
  readFirst(cache, &f->fields[0], 4, 0, &format);
  EXPECT_EQ(format, 1);
  // The second read shows that the format stays with the entry and is not used up by the first
  // one.
  format = -1;
  readFirst(cache, &f->fields[0], 4, 0, &format);
  EXPECT_EQ(format, 1);
}

TEST_F(LruTest, RangesOtherThanOneCacheBlockAreRefused) {
  KolvaFilePtr f = dataset("data 1*uint8");
  LRURamAccess cache(f.get(), 1 << 20, 8, "rw");
  KolvaField* field = &f->fields[0];
  std::vector<uint8_t> data(1024, 1);
  // The size given here is what the cache checks against the block. A buffer larger than needed is
  // accepted, as the full write below shows.
  KolvaQueryBuffers big = KolvaMakeQueryBuffers(1024, data.data(), 0, nullptr);
  KolvaQueryBuffers small = KolvaMakeQueryBuffers(100, data.data(), 0, nullptr);
  int32_t format = 0;
  EXPECT_EQ(cache.writeBlock('w', field, 0, 0, 128, 0, big), 0);    // half a block
  EXPECT_EQ(cache.writeBlock('w', field, 0, 128, 384, 0, big), 0);  // not aligned
  EXPECT_EQ(cache.writeBlock('w', field, 0, 0, 512, 0, big), 0);    // two blocks
  EXPECT_EQ(cache.writeBlock('w', field, 0, 0, 256, 0, small), 0);  // buffer smaller than the block
  EXPECT_EQ(cache.getNumberOfBlocks(), 0);
  ASSERT_EQ(cache.writeBlock('w', field, 0, 0, 256, 0, big), 1);
  EXPECT_EQ(cache.readBlock('r', field, 0, 200, 300, &format, big), 0);  // spans two cache blocks
  EXPECT_EQ(cache.readBlock('r', field, 0, 0, 256, &format, small), 0);  // caller's buffer too small
  // The buffer has to hold only the samples asked for, not a whole block: 100 bytes were too few
  // for 256 samples but are enough for 100.
  EXPECT_EQ(cache.readBlock('r', field, 0, 0, 100, &format, small), 1);
}

TEST_F(LruTest, FlagsWaitEndAndAbort) {
  KolvaFilePtr f = dataset("data 1*uint8");
  LRURamAccess readOnly(f.get(), 1 << 20, 8, "r");
  EXPECT_EQ(write(readOnly, &f->fields[0], 0, 1), 0);
  // Requests stopped by the flags leave the counters alone; the same is checked below for reads on
  // the write-only cache.
  EXPECT_EQ(readOnly.record->whit, 0);
  LRURamAccess writeOnly(f.get(), 1 << 20, 8, "w");
  EXPECT_EQ(write(writeOnly, &f->fields[0], 0, 1), 1);
  EXPECT_EQ(readFirst(writeOnly, &f->fields[0], 0), -1);
  EXPECT_EQ(writeOnly.record->rhit, 0);

  KolvaField* fp = nullptr;
  // Reads are answered at once, so there is nothing to wait for. The null pointers passed show
  // that an answer of 2 fills in no results.
  EXPECT_EQ(writeOnly.waitBlock('r', &fp, nullptr, nullptr, nullptr, nullptr, KolvaQueryBuffers{}), 2);
  EXPECT_EQ(writeOnly.endIO(), 1);
  writeOnly.abort();
  // Neither ending nor aborting the I/O empties the cache.
  EXPECT_EQ(writeOnly.getNumberOfBlocks(), 1);
}

TEST_F(LruTest, PrintInfoShowsUseAndStatistics) {
  KolvaFilePtr f = dataset("data 1*float32");
  LRURamAccess cache(f.get(), int64_t(128) << 20, 16, "rw");
  KolvaField* field = &f->fields[0];
  write(cache, field, 0, 1);
  write(cache, field, 1, 1);
  readFirst(cache, field, 0);
  readFirst(cache, field, 9);  // a miss counts a whole block as failed
  app.clearLog();
  cache.printInfo();
  std::string log = app.logText();
  // Two blocks of 256kb are in use out of the 512 that the budget of 128mb allows.
  EXPECT_NE(log.find("   LRURAM  INFO used(2/512 512kb/128mb) maxblockdim+maxbitfielddim(256kb)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("   LRURAM  INFO chdmod('rw') bitsperblock(16)         \n"), std::string::npos) << log;
  // rhit counts requests, not successes: two reads were made, one of which delivered 256kb while
  // the other failed.
  EXPECT_NE(log.find("   LRURAM  INFO rhit(2) rok(256kb) rfail(256kb) rtime("), std::string::npos) << log;
  EXPECT_NE(log.find("   LRURAM  INFO whit(2) wok(512kb) wfail(0) wtime("), std::string::npos) << log;
}

TEST_F(LruTest, ManyThreadsShareOneCache) {
  KolvaFilePtr f = dataset("a 1*uint8 + b 1*uint16 bitfield");
  // There is room for 20 blocks, while the threads use 80 keys, 40 blocks in each of two fields.
  // Evictions therefore keep running alongside reads and writes.
  LRURamAccess cache(f.get(), 20 * (1024 * 2 + 128), 10, "rw");
  std::atomic<int> bad{0}, hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(77 + t);
      // The buffers belong to one thread and are large enough for the wider field; only the cache
      // and the two atomic counters are changed by several threads.
      std::vector<uint8_t> data(2048), mask(128);
      for (int i = 0; i < 3000; ++i) {
        int fi = int(rng() % 2);
        KolvaField* field = &f->fields[fi];
        uint64_t n = rng() % 40;
        int64_t bytes = KolvaGetNumBytes(field->dtype, field->ndtype, 1024);
        // The content of a block depends only on its key, so any torn or
        // misplaced copy shows.
        uint8_t seed = uint8_t(n * 7 + fi);
        KolvaQueryBuffers buffers = KolvaMakeQueryBuffers(bytes, data.data(), 128, mask.data());
        if (rng() % 2) {
          for (int64_t k = 0; k < bytes; ++k) data[size_t(k)] = uint8_t(seed + k);
          std::fill(mask.begin(), mask.end(), seed);
          if (cache.writeBlock('w', field, 0, n << 10, (n + 1) << 10, 0, buffers) != 1) ++bad;
        } else {
          int32_t format = 0;
          // Clears what the previous round left behind, so old bytes in the buffer cannot pass for
          // a correct read.
          std::fill(data.begin(), data.end(), 0);
          if (cache.readBlock('r', field, 0, n << 10, (n + 1) << 10, &format, buffers) == 1) {
            ++hits;
            for (int64_t k = 0; k < bytes; ++k) {
              if (data[size_t(k)] != uint8_t(seed + k)) {
                ++bad;
                break;
              }
            }
            if (field->bitfield && mask[0] != seed) ++bad;
          }
        }
        // Printing at intervals runs the report against reads and writes of other threads.
        if (i % 500 == 0) cache.printInfo();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Without a single hit the content checks would never have run, and zero errors would prove
  // nothing.
  EXPECT_GT(hits.load(), 0);
  EXPECT_LE(cache.getNumberOfBlocks(), 20);
  // Hits, misses and writes are each counted once, so the sum must be exactly 24000. A smaller sum
  // would mean that increments from different threads were lost.
  EXPECT_EQ(cache.record->rhit + cache.record->whit, 8 * 3000);
}

// The viewer's one cache over volumes: every data set keeps its own blocks
// under one budget.
class VolumeCacheTest : public LruTest {
 protected:
  // A volume over a parse of the header with the given fields, opened
  // from url.
  KolvaCpp::Volume::Ptr volume(const std::string& url, const std::string& fields, int bitsperblock = 8) {
    auto v = std::make_shared<KolvaCpp::Volume>();
    // release passes the parsed file to the volume, which from then on is responsible for freeing
    // it.
    EXPECT_TRUE(v->setFile(dataset(fields, bitsperblock).release()));
    v->url = KolvaCpp::Url(url);
    return v;
  }
};

TEST_F(VolumeCacheTest, OneDataSetsBlocksAreNeverServedForAnother) {
  // Both volumes have the same header and differ only in their url, so nothing in the fields
  // themselves could keep their blocks apart.
  auto a = volume("file:///data/a.idx", "data 1*uint8");
  auto b = volume("file:///data/b.idx", "data 1*uint8");
  LRURamAccess cache(a, 1 << 20, 8, "rw");
  cache.addVolume(b);
  // A cache over volumes is not tied to one file, so code using it must not count on vf being set.
  EXPECT_EQ(cache.vf, nullptr);
  ASSERT_EQ(write(cache, &a->vf->fields[0], 3, 10), 1);
  EXPECT_EQ(readFirst(cache, &b->vf->fields[0], 3), -1);  // same field name, same block: another data set
  ASSERT_EQ(write(cache, &b->vf->fields[0], 3, 20), 1);
  EXPECT_EQ(readFirst(cache, &a->vf->fields[0], 3), 10);
  EXPECT_EQ(readFirst(cache, &b->vf->fields[0], 3), 20);
  EXPECT_EQ(cache.getNumberOfBlocks(), 2);

  // A file that no registered volume holds has no place in the cache.
  KolvaFilePtr stranger = dataset("data 1*uint8");
  EXPECT_EQ(write(cache, &stranger->fields[0], 3, 30), 0);
  EXPECT_EQ(readFirst(cache, &stranger->fields[0], 3), -1);
}

TEST_F(VolumeCacheTest, AReopenedDataSetFindsItsBlocks) {
  auto first = volume("file:///data/a.idx", "data 1*uint8 + more 1*uint8");
  LRURamAccess cache(first, 1 << 20, 8, "rw");
  ASSERT_EQ(write(cache, &first->vf->fields[1], 5, 42), 1);
  // The cache must not keep the volume alive. The blocks stay behind, and after a reopening they
  // can be found without the old file pointer.
  first.reset();  // the data set is closed; its file is freed

  auto again = volume("file:///data/a.idx", "data 1*uint8 + more 1*uint8");
  auto changed = volume("file:///data/a.idx", "data 1*uint16 + more 1*uint8");  // rewritten with another layout
  cache.addVolume(again);
  // Both volumes have the url of the first one, but only the one with the same fields may take
  // over its blocks.
  cache.addVolume(changed);
  EXPECT_EQ(readFirst(cache, &again->vf->fields[1], 5), 42);
  EXPECT_EQ(readFirst(cache, &again->vf->fields[0], 5), -1);
  // The field more has the same type in both layouts, yet its old block must not appear: a change
  // in one field separates the whole data set from the cached blocks.
  EXPECT_EQ(readFirst(cache, &changed->vf->fields[1], 5), -1);
}

TEST_F(VolumeCacheTest, AFileOfAVolumeThatIsGoneIsRefused) {
  auto a = volume("file:///data/a.idx", "data 1*uint8");
  LRURamAccess cache(a, 1 << 20, 8, "rw");
  // The file outlives its volume here, as memory reused by another file
  // would: the cache must not take it for the closed data set.
  KolvaFilePtr kept(a->vf);
  // Clearing the pointer keeps the volume from freeing the file that kept now owns; otherwise it
  // would be freed twice.
  a->vf = nullptr;
  a.reset();
  // The address of the file is still the registered one, so comparing addresses is not enough: the
  // cache also has to notice that the volume is gone.
  EXPECT_EQ(write(cache, &kept->fields[0], 1, 7), 0);
  EXPECT_EQ(cache.getNumberOfBlocks(), 0);
}

TEST_F(VolumeCacheTest, LargerBlocksOfALaterDataSetKeepTheBudget) {
  auto small = volume("file:///data/small.idx", "data 1*uint8");   // 256-byte blocks
  auto large = volume("file:///data/large.idx", "data 1*uint32");  // 1024-byte blocks
  LRURamAccess cache(small, 8 * 256, 8, "rw");
  ASSERT_EQ(cache.maxBlocks, 8);
  for (uint64_t n = 0; n < 8; ++n) ASSERT_EQ(write(cache, &small->vf->fields[0], n, uint8_t(n)), 1);
  cache.addVolume(large);
  EXPECT_EQ(cache.maxblockdim, 1024);
  // The budget stays at 2048 bytes, but a place now costs 1024 instead of 256, so the limit falls
  // from eight blocks to two for small and large blocks alike.
  EXPECT_EQ(cache.maxBlocks, 2);
  ASSERT_EQ(write(cache, &large->vf->fields[0], 0, 99), 1);
  // Of the eight small blocks only the newest, number 7, remains beside the new large one; blocks
  // 0 to 6 had to go to keep within the lower limit.
  EXPECT_EQ(cache.getNumberOfBlocks(), 2);
  EXPECT_EQ(readFirst(cache, &large->vf->fields[0], 0), 99);
  EXPECT_EQ(readFirst(cache, &small->vf->fields[0], 7), 7);  // the most recently used small block stayed
  EXPECT_EQ(readFirst(cache, &small->vf->fields[0], 6), -1);
}

}  // namespace
