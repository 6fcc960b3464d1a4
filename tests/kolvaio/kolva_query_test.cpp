// Box query engine: creation, reads and writes against a brute-force model
// of the data set (every sample, every block request), merges of a coarse
// query into a finer one, abort and failure handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_query.h"
#include "tests/support/kolva_block_store.h"
#include "tests/support/kolva_test_log.h"

using KolvaTest::LogCapture;
using KolvaTest::BlockStore;

namespace {

struct FileCloser {
  void operator()(KolvaFile* f) const { KolvaClose(f); }
};
using FilePtr = std::unique_ptr<KolvaFile, FileCloser>;

struct QueryFreer {
  void operator()(KolvaQuery* q) const { KolvaFreeQuery(nullptr, q); }
};
using QueryPtr = std::unique_ptr<KolvaQuery, QueryFreer>;

// A header held in memory only (the engine never touches files itself).
FilePtr openHeader(const std::string& box, const std::string& fields, const std::string& bits, int bpb) {
  std::string text = "(version)\n6\n(box)\n" + box + "\n(fields)\n" + fields + "\n(bits)\n" + bits +
                     "\n(bitsperblock)\n" + std::to_string(bpb) + "\n(blocksperfile)\n16\n(filename_template)\n"
                     "./d/%04x.bin\n";
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back(0);
  LogCapture quiet;
  return FilePtr(KolvaOpenFromBuffer("/nowhere/test.idx", buf.data()));
}

bool getBitAt(const std::vector<uint8_t>& v, int64_t i) { return (v[size_t(i >> 3)] >> (i & 7)) & 1; }
void putBitAt(std::vector<uint8_t>& v, int64_t i, bool b) {
  if (b)
    v[size_t(i >> 3)] |= uint8_t(1u << (i & 7));
  else
    v[size_t(i >> 3)] &= uint8_t(~(1u << (i & 7)));
}
// Copies sample si (s bits) of src to sample di of dst, bit by bit.
void copySample(std::vector<uint8_t>& dst, int64_t di, const std::vector<uint8_t>& src, int64_t si, int s) {
  for (int k = 0; k < s; ++k) putBitAt(dst, di * s + k, getBitAt(src, si * s + k));
}

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// The brute-force model of one field of a data set behind a BlockStore:
// it knows where every HZ address lives and computes what a query must
// deliver and request.
class Model {
 public:
  Model(KolvaFile* file, KolvaField* field, int maxh, BlockStore& mem)
      : file_(file), field_(field), maxh_(maxh), b_(mem.access()->bitsperblock), mem_(mem) {
    bits_ = KolvaDTypeBits(field->dtype) * field->ndtype;
  }

  int bits() const { return bits_; }
  int64_t blockSamples() const { return int64_t(1) << b_; }
  uint64_t blockCount() const { return uint64_t(1) << (maxh_ - b_); }

  // Stores random blocks: each block present with probability present.
  void fill(std::mt19937& rng, double present, int format) {
    std::bernoulli_distribution keep(present), valid(0.7);
    for (uint64_t blk = 0; blk < blockCount(); ++blk) {
      if (!keep(rng)) continue;
      BlockStore::Block& B = mem_.blocks[{field_->name, blk}];
      B.data = randomBytes(rng, size_t(KolvaGetNumBytes(field_->dtype, field_->ndtype, blockSamples())));
      if (field_->bitfield) {
        B.bitmask.assign(size_t(KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, blockSamples())), 0);
        for (int64_t i = 0; i < blockSamples(); ++i) putBitAt(B.bitmask, i, valid(rng));
      }
      B.format = format;
    }
  }

  // Position of hz inside its block for a block format.
  int64_t posInBlock(uint64_t hz, int format) const {
    const uint64_t from = (hz >> b_) << b_, to = from + (uint64_t(1) << b_);
    if (format != 1) return int64_t(hz - from);
    KolvaBox bbox{point(from), point(to - 1)};
    KolvaPoint dims = KolvaGetHzRangeDims(file_, from, to);
    KolvaPoint shift = KolvaGetSampleShift(bbox, dims);
    KolvaPoint p = point(hz);
    int64_t pos = 0, st = 1;
    for (int k = 0; k < 5; ++k) {
      pos += ((p[k] - bbox.min[k]) >> shift[k]) * st;
      st *= dims[k];
    }
    return pos;
  }

  KolvaPoint point(uint64_t hz) const {
    return KolvaZToPoint(file_->bitmask, maxh_, KolvaHzToZ(file_->bitmask, maxh_, hz));
  }

  // Caller index of a point of q's grid; checks the point is on the grid.
  int64_t indexOf(const KolvaQuery* q, const KolvaPoint& p) const {
    int64_t idx = 0, st = 1;
    for (int k = 0; k < 5; ++k) {
      int64_t d = int64_t(p[k]) - q->aligned_box.min[k];
      EXPECT_GE(d, 0);
      EXPECT_EQ(d & (int64_t(q->step[k]) - 1), 0) << "point off the query grid";
      EXPECT_LT(d >> q->shift[k], q->nsamples[k]);
      idx += (d >> q->shift[k]) * st;
      st *= q->nsamples[k];
    }
    return idx;
  }

  // Calls visit(hz, p, level) for the samples of q's levels still to do.
  template <class F>
  void forEachWanted(const KolvaQuery* q, F visit) const {
    const int lo = std::max(q->currenth + 1, 0), hi = std::min(q->toh, maxh_);
    for (uint64_t hz = 0; hz < (uint64_t(1) << maxh_); ++hz) {
      int H = KolvaGetHzLevel(hz);
      if (H < lo || H > hi) continue;
      KolvaPoint p = point(hz);
      if (KolvaBoxContainsPoint(q->user_box, p)) visit(hz, p, H);
    }
  }

  // Blocks a read of q must request, in order.
  std::vector<uint64_t> expectedBlocks(const KolvaQuery* q) const {
    std::vector<uint64_t> out;
    const int lo = std::max(q->currenth + 1, 0), hi = std::min(q->toh, maxh_);
    for (int H = lo; H <= hi; ++H) {
      std::set<uint64_t> level;
      forEachWanted(q, [&](uint64_t hz, const KolvaPoint&, int h) {
        if (h == H) level.insert(hz >> b_);
      });
      out.insert(out.end(), level.begin(), level.end());
      if (!level.empty() && H <= b_) H = b_;
    }
    return out;
  }

  // Every wanted sample is one of q's grid and they fill the grid exactly.
  void checkGrid(const KolvaQuery* q) const {
    std::set<int64_t> seen;
    int lo = q->currenth;
    KolvaQuery all = *q;
    all.currenth = all.fromh - 1;
    forEachWanted(&all, [&](uint64_t, const KolvaPoint& p, int) { seen.insert(indexOf(q, p)); });
    (void)lo;
    EXPECT_EQ(int64_t(seen.size()), q->totsamples) << "the grid holds other points than the query's samples";
  }

  // What a read of q does to (data, bitmask).
  void applyRead(const KolvaQuery* q, std::vector<uint8_t>& data, std::vector<uint8_t>& mask) const {
    forEachWanted(q, [&](uint64_t hz, const KolvaPoint& p, int) {
      auto it = mem_.blocks.find({field_->name, hz >> b_});
      if (it == mem_.blocks.end() || mem_.failRead.count(hz >> b_)) return;
      const BlockStore::Block& B = it->second;
      const int64_t idx = indexOf(q, p), pos = posInBlock(hz, B.format);
      if (!field_->bitfield) {
        copySample(data, idx, B.data, pos, bits_);
        return;
      }
      const bool valid = getBitAt(B.bitmask, pos);
      if (valid) copySample(data, idx, B.data, pos, bits_);
      if (valid) putBitAt(mask, idx, true);
    });
  }

  // What a write of q from (data, bitmask) does to the stored blocks.
  void applyWrite(const KolvaQuery* q, const std::vector<uint8_t>& data, const std::vector<uint8_t>& mask) {
    std::set<uint64_t> touched;
    forEachWanted(q, [&](uint64_t hz, const KolvaPoint&, int) { touched.insert(hz >> b_); });
    for (uint64_t blk : touched) {
      if (mem_.failRead.count(blk)) continue;
      if (!mem_.blocks.count({field_->name, blk})) {
        BlockStore::Block& B = mem_.blocks[{field_->name, blk}];
        B.data.assign(size_t(KolvaGetNumBytes(field_->dtype, field_->ndtype, blockSamples())), 0);
        if (field_->bitfield) B.bitmask.assign(size_t(KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, blockSamples())), 0);
        B.format = field_->format;
      }
    }
    forEachWanted(q, [&](uint64_t hz, const KolvaPoint& p, int) {
      const uint64_t blk = hz >> b_;
      if (mem_.failRead.count(blk) || mem_.failWrite.count(blk)) return;
      BlockStore::Block& B = mem_.blocks[{field_->name, blk}];
      const int64_t idx = indexOf(q, p), pos = posInBlock(hz, B.format);
      if (!field_->bitfield) {
        copySample(B.data, pos, data, idx, bits_);
        return;
      }
      const bool valid = getBitAt(mask, idx);
      if (valid) copySample(B.data, pos, data, idx, bits_);
      if (valid) putBitAt(B.bitmask, pos, true);
    });
  }

 private:
  KolvaFile* file_;
  KolvaField* field_;
  int maxh_, b_, bits_;
  BlockStore& mem_;
};

// The caller's buffers of a query, filled with noise so that untouched
// samples are visible.
struct Buffers {
  std::vector<uint8_t> data, mask;
  Buffers(std::mt19937& rng, const KolvaField* f, int64_t n) {
    data = randomBytes(rng, size_t(KolvaGetNumBytes(f->dtype, f->ndtype, n)));
    mask = randomBytes(rng, size_t(KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, n)));
  }
  KolvaQueryBuffers get() {
    return KolvaMakeQueryBuffers(int64_t(data.size()), data.data(), int64_t(mask.size()), mask.data());
  }
};

KolvaBox randomBox(std::mt19937& rng, const KolvaBox& within) {
  KolvaBox b = within;
  for (int k = 0; k < 5; ++k) {
    std::uniform_int_distribution<int> d(within.min[k], within.max[k]);
    int x = d(rng), y = d(rng);
    b.min[k] = std::min(x, y);
    b.max[k] = std::max(x, y);
  }
  return b;
}

// One configuration of the brute-force comparison.
struct Case {
  const char* box;
  const char* bits;
  int bpb;
  const char* type;  // "1*uint12", "3*uint8", ...
  bool bitfield;
  int format;
  int extraLevels;  // query maxh above the file's
};

std::string fieldText(const Case& c) {
  std::string t = std::string("a ") + c.type;
  if (c.bitfield) t += " bitfield";
  if (c.format == 1) t += " format(1)";
  return t;
}

const Case kCases[] = {
    {"0 3 0 3", "V0101", 2, "1*uint8", false, 0, 0},
    {"0 15 0 7", "V0001010101", 3, "1*uint16", true, 0, 0},
    {"0 7 0 7 0 7", "V012012012", 4, "1*uint1", false, 0, 0},
    {"0 7 0 7 0 7", "V012012012", 4, "1*uint12", true, 0, 0},
    {"0 7 0 7 0 7", "V012012012", 4, "3*uint8", false, 1, 0},
    {"0 7 0 7 0 7", "V012012012", 3, "1*uint32", true, 1, 0},
    {"0 6 0 5 0 4", "V012012012", 5, "1*int64", false, 0, 0},
    {"0 6 0 5 0 4", "V012012012", 5, "1*uint64", true, 1, 0},
    {"0 31 0 15", "V010101010", 4, "1*uint3", true, 1, 0},
    {"0 31 0 15", "V010101010", 4, "5*uint8", false, 0, 0},
    {"0 7 0 7", "V010101{01}*", 3, "1*float32", false, 0, 2},
    {"0 7 0 7", "V010101{01}*", 3, "1*uint24", true, 0, 1},
    {"0 3 0 3 0 1 0 1", "V0123012", 3, "2*uint12", false, 0, 0},
    {"0 1 0 1 0 1 0 1 0 1", "V01234", 2, "1*uint8", true, 1, 0},
};

class QueryModel : public ::testing::TestWithParam<int> {};

// Random boxes and level ranges read through the engine equal the model,
// sample for sample and request for request.
TEST_P(QueryModel, ReadsMatchBruteForce) {
  const Case& c = kCases[GetParam()];
  FilePtr file = openHeader(c.box, fieldText(c), c.bits, c.bpb);
  ASSERT_TRUE(file);
  KolvaField* field = &file->fields[0];
  const int maxh = file->maxh + c.extraLevels;
  std::mt19937 rng(1234 + GetParam());
  for (bool pending : {false, true}) {
    BlockStore mem(file->bitsperblock);
    mem.pendingReads = pending;
    Model model(file.get(), field, maxh, mem);
    model.fill(rng, 0.8, c.format);
    mem.failRead.insert(model.blockCount() - 1);
    int ran = 0;
    for (int trial = 0; trial < 40; ++trial) {
      KolvaBox box = randomBox(rng, KolvaGetPow2Box(file.get(), maxh));
      int toh = std::uniform_int_distribution<int>(0, maxh + 1)(rng);
      int fromh = (trial % 3 == 0) ? toh : 0;
      QueryPtr q(KolvaCreateQuery(file.get(), box, maxh, fromh, toh));
      std::vector<uint64_t> expectBlocks;
      if (!q) {
        // Null only when the box holds no sample of those levels.
        KolvaQuery probe{};
        probe.user_box = box;
        probe.fromh = fromh;
        probe.toh = toh;
        probe.currenth = fromh - 1;
        int wanted = 0;
        model.forEachWanted(&probe, [&](uint64_t, const KolvaPoint&, int) { ++wanted; });
        EXPECT_EQ(wanted, 0);
        continue;
      }
      ++ran;
      model.checkGrid(q.get());
      Buffers got(rng, field, q->totsamples);
      std::vector<uint8_t> wantData = got.data, wantMask = got.mask;
      model.applyRead(q.get(), wantData, wantMask);
      std::vector<uint64_t> want = model.expectedBlocks(q.get());
      mem.requests.clear();
      ASSERT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), field, 0.0, got.get()), KOLVA_QUERY_FINISHED);
      EXPECT_EQ(mem.reads(), want) << "trial " << trial;
      EXPECT_EQ(mem.closes(), 1);
      EXPECT_EQ(got.data, wantData) << "trial " << trial;
      if (c.bitfield) {
        EXPECT_EQ(got.mask, wantMask) << "trial " << trial;
      }
      EXPECT_EQ(q->currenth, q->toh);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GE(ran, 20);
  }
}

// Writes of random boxes change exactly the model's samples; missing blocks
// start from zeros in the field's format.
TEST_P(QueryModel, WritesMatchBruteForce) {
  const Case& c = kCases[GetParam()];
  FilePtr file = openHeader(c.box, fieldText(c), c.bits, c.bpb);
  ASSERT_TRUE(file);
  KolvaField* field = &file->fields[0];
  const int maxh = file->maxh + c.extraLevels;
  std::mt19937 rng(99 + GetParam());
  BlockStore mem(file->bitsperblock);
  Model model(file.get(), field, maxh, mem);
  model.fill(rng, 0.5, c.format);
  BlockStore shadow(file->bitsperblock);
  for (int trial = 0; trial < 25; ++trial) {
    KolvaBox box = randomBox(rng, KolvaGetPow2Box(file.get(), maxh));
    int toh = std::uniform_int_distribution<int>(0, maxh)(rng);
    int fromh = (trial % 3 == 0) ? toh : 0;
    QueryPtr q(KolvaCreateQuery(file.get(), box, maxh, fromh, toh));
    if (!q) continue;
    Buffers in(rng, field, q->totsamples);
    shadow.blocks = mem.blocks;
    Model expect(file.get(), field, maxh, shadow);
    expect.applyWrite(q.get(), in.data, in.mask);
    std::vector<uint64_t> want = model.expectedBlocks(q.get());
    mem.requests.clear();
    ASSERT_EQ(KolvaWriteQuery(file.get(), mem.access(), q.get(), field, 0.0, in.get()), KOLVA_QUERY_FINISHED);
    EXPECT_EQ(mem.reads(), want);
    EXPECT_EQ(mem.writes(), want);
    for (const BlockStore::Request& r : mem.requests)
      if (r.op != 'c') {
        EXPECT_EQ(r.mode, 'w');
      }
    ASSERT_EQ(mem.blocks.size(), shadow.blocks.size());
    for (auto& [key, blk] : shadow.blocks) {
      const BlockStore::Block& got = mem.blocks[key];
      EXPECT_EQ(got.data, blk.data) << "block " << key.second << " trial " << trial;
      EXPECT_EQ(got.bitmask, blk.bitmask) << "block " << key.second << " trial " << trial;
      EXPECT_EQ(got.format, blk.format);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, QueryModel, ::testing::Range(0, int(sizeof(kCases) / sizeof(kCases[0]))));

// The worked example of a V0101 data set with blocks of 4 samples.
TEST(BoxQuery, WorkedExample) {
  FilePtr file = openHeader("0 3 0 3", "a 1*uint8", "V0101", 2);
  ASSERT_TRUE(file);
  QueryPtr q(KolvaCreateQuery(file.get(), KolvaBoxMake(0, 0, 0, 0, 0, 1, 3, 0, 0, 0), 4, 0, 4));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->nsamples[0], 2);
  EXPECT_EQ(q->nsamples[1], 4);
  EXPECT_EQ(q->shift[0], 0);
  EXPECT_EQ(q->stride[1], 2);
  BlockStore mem(2);
  for (uint64_t b = 0; b < 4; ++b) {
    BlockStore::Block& B = mem.blocks[{"a", b}];
    for (int i = 0; i < 4; ++i) B.data.push_back(uint8_t(b * 4 + i));  // sample value = its HZ address
  }
  std::vector<uint8_t> out(8, 0xEE);
  ASSERT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), &file->fields[0], 0,
                           KolvaMakeQueryBuffers(8, out.data(), 0, nullptr)),
            KOLVA_QUERY_FINISHED);
  EXPECT_EQ(mem.reads(), (std::vector<uint64_t>{0, 1, 2}));
  // Rows y = 0..3 of x = 0..1: HZ 0 4 / 8 9 / 2 5 / 10 11.
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 4, 8, 9, 2, 5, 10, 11}));

  QueryPtr one(KolvaCreateQuery(file.get(), KolvaBoxMake(1, 0, 0, 0, 0, 3, 0, 0, 0, 0), 4, 0, 4));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->nsamples[0], 3);
  EXPECT_EQ(one->shift[0], 0);
  EXPECT_EQ(one->aligned_box.min[0], 1);
}

TEST(BoxQuery, CreationRefusals) {
  FilePtr file = openHeader("0 3 0 3", "a 1*uint8", "V0101{01}*", 2);
  ASSERT_TRUE(file);
  const KolvaBox all = KolvaBoxMake(0, 0, 0, 0, 0, 3, 3, 0, 0, 0);
  EXPECT_EQ(KolvaCreateQuery(file.get(), KolvaBoxInvalid(), 4, 0, 4), nullptr);
  EXPECT_EQ(KolvaCreateQuery(file.get(), all, 64, 0, 4), nullptr);  // HZ addresses are 64-bit
  EXPECT_EQ(KolvaCreateQuery(file.get(), all, 4, 1, 3), nullptr);   // neither 0..toh nor one level
  EXPECT_EQ(KolvaCreateQuery(file.get(), all, 4, 5, 5), nullptr);   // beyond maxh: no samples
  // A box that misses level 1's only sample (2, 0).
  EXPECT_EQ(KolvaCreateQuery(file.get(), KolvaBoxMake(0, 0, 0, 0, 0, 1, 1, 0, 0, 0), 4, 1, 1), nullptr);
  // toh beyond maxh: the levels up to maxh only.
  QueryPtr q(KolvaCreateQuery(file.get(), all, 4, 0, 9));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->totsamples, 16);
  BlockStore mem(2);
  std::vector<uint8_t> out(16);
  EXPECT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), &file->fields[0], 0,
                           KolvaMakeQueryBuffers(16, out.data(), 0, nullptr)),
            KOLVA_QUERY_FINISHED);
  EXPECT_EQ(q->currenth, 9);
  EXPECT_EQ(mem.reads(), (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(BoxQuery, BufferChecksAndRepeatedExecution) {
  FilePtr file = openHeader("0 3 0 3", "a 1*uint16 bitfield", "V0101", 2);
  ASSERT_TRUE(file);
  KolvaField* f = &file->fields[0];
  QueryPtr q(KolvaCreateQuery(file.get(), KolvaBoxMake(0, 0, 0, 0, 0, 3, 3, 0, 0, 0), 4, 0, 4));
  ASSERT_TRUE(q);
  BlockStore mem(2);
  std::vector<uint8_t> data(32), mask(2);
  EXPECT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), f, 0, KolvaMakeQueryBuffers(31, data.data(), 2, mask.data())),
            KOLVA_QUERY_FAILED);
  EXPECT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), f, 0, KolvaMakeQueryBuffers(32, data.data(), 0, nullptr)),
            KOLVA_QUERY_FAILED);
  EXPECT_TRUE(mem.requests.empty()) << "a refused execution touches no block and does not close";
  // Missing blocks leave the zero-filled buffers alone and the query finishes.
  EXPECT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), f, 0, KolvaMakeQueryBuffers(32, data.data(), 2, mask.data())),
            KOLVA_QUERY_FINISHED);
  EXPECT_EQ(data, std::vector<uint8_t>(32, 0));
  mem.requests.clear();
  EXPECT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), f, 0, KolvaMakeQueryBuffers(32, data.data(), 2, mask.data())),
            KOLVA_QUERY_FINISHED);
  EXPECT_TRUE(mem.reads().empty());
  EXPECT_EQ(mem.closes(), 1);
}

int alwaysAbort(void*) { return 1; }
int abortAfter(void* arg) { return --*static_cast<int*>(arg) < 0; }

TEST(BoxQuery, AbortKeepsCurrentLevel) {
  FilePtr file = openHeader("0 7 0 7", "a 1*uint8", "V010101", 2);
  ASSERT_TRUE(file);
  KolvaField* f = &file->fields[0];
  BlockStore mem(2);
  std::vector<uint8_t> out(64);
  QueryPtr q(KolvaCreateQuery(file.get(), KolvaBoxMake(0, 0, 0, 0, 0, 7, 7, 0, 0, 0), 6, 0, 6));
  ASSERT_TRUE(q);
  q->abort_callback = alwaysAbort;
  EXPECT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), f, 0, KolvaMakeQueryBuffers(64, out.data(), 0, nullptr)),
            KOLVA_QUERY_ABORTED);
  EXPECT_EQ(q->currenth, -1);
  EXPECT_TRUE(mem.reads().empty());
  EXPECT_EQ(mem.closes(), 1);

  int budget = 3;
  q->abort_arg = &budget;
  q->abort_callback = abortAfter;
  mem.requests.clear();
  EXPECT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), f, 0, KolvaMakeQueryBuffers(64, out.data(), 0, nullptr)),
            KOLVA_QUERY_ABORTED);
  EXPECT_EQ(mem.reads().size(), 3u);
  EXPECT_EQ(mem.closes(), 1);

  // A pending read is not waited for once the query is aborted.
  mem.pendingReads = true;
  budget = 2;
  mem.requests.clear();
  EXPECT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), f, 0, KolvaMakeQueryBuffers(64, out.data(), 0, nullptr)),
            KOLVA_QUERY_ABORTED);
  EXPECT_EQ(mem.reads().size(), 2u);
}

// A finished coarse query merged into a finer one: the finer query then
// reads only the blocks of the new levels, and equals a fresh read.
TEST(BoxQuery, MergeReadsOnlyNewLevels) {
  FilePtr file = openHeader("0 15 0 15 0 15", "a 1*uint16 bitfield", "V012012012012", 3);
  ASSERT_TRUE(file);
  KolvaField* f = &file->fields[0];
  std::mt19937 rng(7);
  BlockStore mem(3);
  Model model(file.get(), f, 12, mem);
  model.fill(rng, 0.9, 0);
  const KolvaBox box = KolvaBoxMake(1, 2, 0, 0, 0, 14, 11, 15, 0, 0);

  QueryPtr coarse(KolvaCreateQuery(file.get(), box, 12, 0, 6));
  ASSERT_TRUE(coarse);
  Buffers cb(rng, f, coarse->totsamples);
  std::fill(cb.data.begin(), cb.data.end(), 0);
  std::fill(cb.mask.begin(), cb.mask.end(), 0);
  ASSERT_EQ(KolvaReadQuery(file.get(), mem.access(), coarse.get(), f, 0, cb.get()), KOLVA_QUERY_FINISHED);

  QueryPtr fine(KolvaCreateQuery(file.get(), box, 12, 0, 9));
  QueryPtr fresh(KolvaCreateQuery(file.get(), box, 12, 0, 9));
  ASSERT_TRUE(fine && fresh);
  Buffers fb(rng, f, fine->totsamples), xb(rng, f, fresh->totsamples);
  for (Buffers* b : {&fb, &xb}) {
    std::fill(b->data.begin(), b->data.end(), 0);
    std::fill(b->mask.begin(), b->mask.end(), 0);
  }
  ASSERT_EQ(KolvaMergeQueries(1, f->dtype, f->ndtype, fine.get(), fb.get(), coarse.get(), cb.get()), 1);
  EXPECT_EQ(fine->currenth, 6);
  std::vector<uint64_t> want = model.expectedBlocks(fine.get());
  mem.requests.clear();
  ASSERT_EQ(KolvaReadQuery(file.get(), mem.access(), fine.get(), f, 0, fb.get()), KOLVA_QUERY_FINISHED);
  std::vector<uint64_t> got = mem.reads();
  ASSERT_FALSE(got.empty());
  for (uint64_t blk : got) {
    int level = KolvaGetHzLevel(blk << 3);
    EXPECT_TRUE(level == 7 || level == 8 || level == 9) << "block " << blk << " of level " << level;
  }
  EXPECT_EQ(got, want);
  ASSERT_EQ(KolvaReadQuery(file.get(), mem.access(), fresh.get(), f, 0, xb.get()), KOLVA_QUERY_FINISHED);
  EXPECT_EQ(fb.data, xb.data);
  EXPECT_EQ(fb.mask, xb.mask);
}

TEST(BoxQuery, MergeRefusals) {
  FilePtr file = openHeader("0 3 0 3", "a 1*uint8", "V0101{01}*", 2);
  ASSERT_TRUE(file);
  const KolvaBox all = KolvaBoxMake(0, 0, 0, 0, 0, 3, 3, 0, 0, 0);
  QueryPtr a(KolvaCreateQuery(file.get(), all, 4, 0, 2)), b(KolvaCreateQuery(file.get(), all, 5, 0, 4));
  QueryPtr loc(KolvaCreateLocQuery(file.get(), KolvaPoint{{1, 1, 1, 1, 1}}, 4, 0, 4));
  ASSERT_TRUE(a && b && loc);
  KolvaQueryBuffers none = KolvaMakeQueryBuffers(0, nullptr, 0, nullptr);
  int before = b->currenth;
  EXPECT_EQ(KolvaMergeQueries(1, 8, 1, b.get(), none, nullptr, none), 1);
  EXPECT_EQ(b->currenth, before);
  EXPECT_EQ(KolvaMergeQueries(1, 8, 1, b.get(), none, a.get(), none), 0);  // different maxh
  EXPECT_EQ(KolvaMergeQueries(1, 8, 1, nullptr, none, a.get(), none), 0);
  EXPECT_EQ(KolvaMergeQueries(1, 8, 1, loc.get(), none, a.get(), none), 0);
  EXPECT_EQ(KolvaMergeQueries(1, 8, 1, a.get(), none, loc.get(), none), 0);
}

// Write failures are reported, and a block that exists but cannot be read
// is never overwritten.
TEST(BoxQuery, WriteFailuresAreReported) {
  FilePtr file = openHeader("0 7 0 7", "a 1*uint8", "V010101", 2);
  ASSERT_TRUE(file);
  KolvaField* f = &file->fields[0];
  const KolvaBox all = KolvaBoxMake(0, 0, 0, 0, 0, 7, 7, 0, 0, 0);
  std::vector<uint8_t> in(64, 0x5A);
  KolvaQueryBuffers bufs = KolvaMakeQueryBuffers(64, in.data(), 0, nullptr);

  struct Fault {
    const char* what;
    std::function<void(BlockStore&)> set;
  } faults[] = {
      {"unreadable block", [](BlockStore& m) { m.failRead.insert(5); }},
      {"old access that cannot tell missing blocks", [](BlockStore& m) { m.absentAsFailure = true; }},
      {"failed block write", [](BlockStore& m) { m.failWrite.insert(5); }},
      {"failed table write-back", [](BlockStore& m) { m.closeResult = 0; }},
  };
  for (const Fault& fault : faults) {
    BlockStore mem(2);
    BlockStore::Block& old = mem.blocks[{"a", 5}];
    old.data = {1, 2, 3, 4};
    fault.set(mem);
    QueryPtr q(KolvaCreateQuery(file.get(), all, 6, 0, 6));
    LogCapture log;
    EXPECT_EQ(KolvaWriteQuery(file.get(), mem.access(), q.get(), f, 0, bufs), KOLVA_QUERY_FAILED) << fault.what;
    EXPECT_EQ(q->currenth, -1) << fault.what;
    EXPECT_EQ(log.count("ERROR"), 1) << fault.what << "\n" << log.dump();
    EXPECT_EQ(mem.closes(), 1);
    if (mem.failRead.count(5)) {
      EXPECT_EQ((mem.blocks[{"a", 5}].data), (std::vector<uint8_t>{1, 2, 3, 4})) << "unreadable block overwritten";
      EXPECT_EQ(mem.writes().size(), 15u) << "the other blocks are still written";
    }
  }
}

}  // namespace
