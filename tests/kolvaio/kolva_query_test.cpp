// Box query engine: creation, reads and writes against a brute-force model
// of the data set (every sample, every block request), merges of a coarse
// query into a finer one, abort and failure handling.
#include "kolvaio/kolva_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_query_internal.h"
#include "tests/kolvaio/kolva_query_model.h"

using namespace KolvaQueryModel;

namespace {

// One configuration of the brute-force comparison.
struct Case {
  // Inclusive min and max of each axis in turn, as the header's box section wants them: "0 6 0 5 0
  // 4" is 7 by 6 by 5 samples.
  const char* box;
  const char* bits;
  // Log2 of the samples in a block, so 4 means blocks of 16 samples.
  int bpb;
  // The count must be a single digit with the type name right after the star: expectPaths reads
  // the count from character 0 and the name from character 2 onwards.
  const char* type;  // "1*uint12", "3*uint8", ...
  bool bitfield;
  int format;
  // Added to file->maxh for both the query and the model; each extra level doubles the addresses
  // the model covers, and with them its block count.
  int extraLevels;      // query maxh above the file's
  // This flag and the two below do not steer the engine. They state which copy paths must have
  // been counted by the end of the test, and matter only when a SIMD kernel is set.
  bool rows = false;    // parts of blocks go through the row copies
  bool gather = false;  // whole parts with rows without gaps, gathered straight by a write
  bool spread = false;  // sub-boxes with rows at gaps of 2 or 4
};

// Builds the line for the header's fields section, such as "a 1*uint64 bitfield format(1)". Format
// 0 is left out of the text, so those cases rely on the header's default format.
std::string fieldText(const Case& c) {
  std::string t = std::string("a ") + c.type;
  if (c.bitfield) t += " bitfield";
  if (c.format == 1) t += " format(1)";
  return t;
}

// A case's index also seeds its random generator, so inserting a case in the middle changes the
// boxes and block contents of those after it; appending leaves them as they are. The row flags
// left out of an entry are false.
const Case kCases[] = {
    {"0 3 0 3", "V0101", 2, "1*uint8", false, 0, 0},
    {"0 15 0 7", "V0001010101", 3, "1*uint16", true, 0, 0},
    {"0 7 0 7 0 7", "V012012012", 4, "1*uint1", false, 0, 0},
    {"0 7 0 7 0 7", "V012012012", 4, "1*uint12", true, 0, 0},
    {"0 7 0 7 0 7", "V012012012", 4, "3*uint8", false, 1, 0},
    {"0 7 0 7 0 7", "V012012012", 3, "1*uint32", true, 1, 0},
    {"0 6 0 5 0 4", "V012012012", 5, "1*int64", false, 0, 0, true, true, true},
    {"0 6 0 5 0 4", "V012012012", 5, "1*uint64", true, 1, 0},
    {"0 31 0 15", "V010101010", 4, "1*uint3", true, 1, 0},
    {"0 31 0 15", "V010101010", 4, "5*uint8", false, 0, 0},
    {"0 7 0 7", "V010101{01}*", 3, "1*float32", false, 0, 2, true, true, true},
    {"0 7 0 7", "V010101{01}*", 3, "1*uint24", true, 0, 1},
    {"0 3 0 3 0 1 0 1", "V0123012", 3, "2*uint12", false, 0, 0},
    {"0 1 0 1 0 1 0 1 0 1", "V01234", 2, "1*uint8", true, 1, 0},
    // Byte-sized samples in blocks large enough for the row copies (rows,
    // gather, spread: see expectPaths).
    {"0 31 0 31 0 15", "V01012012012012", 10, "1*uint8", false, 0, 0, true, true},
    {"0 29 0 31 0 12", "V01012012012012", 11, "1*uint8", false, 0, 1, true},
    {"0 63 0 31", "V01010101010", 7, "1*int16", false, 0, 0, true, false, true},
    {"0 15 0 15 0 15", "V012012012012", 6, "4*uint8", false, 0, 0, true, true, true},
    {"0 15 0 13 0 15", "V012012012012", 6, "1*float32", false, 0, 0, true, true, true},
    {"0 15 0 15 0 7", "V01201201201", 5, "1*float64", false, 0, 0, true, true, true},
    {"0 255 0 3", "V1010000000000", 9, "1*uint8", false, 0, 0, true, true, true},
};

// Listed whatever the processor supports; SetUp skips the instances whose kernel cannot be set.
const KolvaInternal::RowKernel kKernels[] = {KolvaInternal::RowKernel::Scalar,
                                             KolvaInternal::RowKernel::Ssse3, KolvaInternal::RowKernel::Avx2};

// Reads run once per copy kernel the processor has: the scalar loops alone
// and each SIMD kernel with them.
class QueryRead : public ::testing::TestWithParam<std::tuple<int, KolvaInternal::RowKernel>> {
 protected:
  // Skipping here keeps the test body from running, so no case can pass with another kernel than
  // the one its parameter names.
  void SetUp() override {
    if (!KolvaInternal::setRowKernel(std::get<1>(GetParam()))) GTEST_SKIP() << "kernel not on this processor";
  }
  // The kernel setting outlives the fixture, so without this the next test in the process would
  // run with it. It also runs after a skipped SetUp.
  void TearDown() override { KolvaInternal::setRowKernel(KolvaInternal::RowKernel::Auto); }
};

// Writes likewise, once per kernel.
class QueryWrite : public QueryRead {};

// Parts merged through each path while an object of this class lives.
class PathCounts {
 public:
  // The engine's counters are not reset. Their values are noted here and subtracted later, so the
  // object must be built before the first read or write it is to measure.
  PathCounts() {
    for (int p = 0; p < kPaths; ++p) start_[p] = KolvaInternal::mergePathCount(KolvaInternal::MergePath(p));
  }
  uint64_t operator[](KolvaInternal::MergePath p) const {
    return KolvaInternal::mergePathCount(p) - start_[int(p)];
  }
  std::string text() const {
    // Indexed by the value of MergePath, so the names must follow the order of its enumerators,
    // with one for each path before Count.
    static const char* const names[] = {"direct copy", "direct gather", "dense copy", "dense gather",
                                        "spread",      "sub-box",       "walk",       "row-major"};
    std::string t;
    for (int p = 0; p < kPaths; ++p)
      t += std::string(names[p]) + " " + std::to_string((*this)[KolvaInternal::MergePath(p)]) + "; ";
    return t;
  }

 private:
  static constexpr int kPaths = int(KolvaInternal::MergePath::Count);
  uint64_t start_[kPaths];
};

// The copy paths a case must have run with a kernel: row-major blocks their
// own; bit-packed samples the fastloop runs; whole bytes with a bitmask, or
// with the scalar kernel, or of a size without row copies, the position
// tables; otherwise the row copies of whole parts and the dense grid of
// sub-boxes (and the spread rows where the case has rows with gaps).
void expectPaths(const Case& c, KolvaInternal::RowKernel kernel, bool write, const PathCounts& ran) {
  using KolvaInternal::MergePath;
  // Adds all the path counts to the message of any expectation below that fails, showing which
  // path ran instead.
  SCOPED_TRACE(ran.text());
  // Bits of a whole sample, all components together: "4*uint8" gives 32 and can use the row copies
  // for 4-byte samples, while "3*uint8" gives 24 and cannot.
  const int bits = KolvaDTypeBits(KolvaParseDType(std::string(c.type).substr(2).c_str())) * (c.type[0] - '0');
  const bool fast = kernel != KolvaInternal::RowKernel::Scalar && !c.bitfield &&
                    (bits == 8 || bits == 16 || bits == 32 || bits == 64);
  // A write gathers from the caller's buffer into blocks and a read copies the other way, and each
  // direction has its own counters.
  const uint64_t direct = ran[write ? MergePath::DirectGather : MergePath::DirectCopy];
  const uint64_t dense = ran[write ? MergePath::DenseGather : MergePath::DenseCopy];
  // Must come before the test on bits: the 1*uint3 case is bit-packed too, but its blocks are
  // row-major and take their own path.
  if (c.format == 1) {
    EXPECT_GT(ran[MergePath::RowMajor], 0u);
    return;
  }
  // Samples that do not fill whole bytes, such as 12 bits (12 % 8 = 4), need the walk with every
  // kernel, and none of the byte copies may have touched them.
  if (bits % 8 != 0) {
    EXPECT_GT(ran[MergePath::Walk], 0u);
    EXPECT_EQ(ran[MergePath::SubBox] + direct + dense, 0u);
    return;
  }
  EXPECT_EQ(ran[MergePath::Walk], 0u);
  // Reached by byte-sized samples with a bitmask, by the scalar kernel and by sizes such as 24 or
  // 40 bits. They must use the position tables and neither form of row copy.
  if (!fast) {
    EXPECT_GT(ran[MergePath::SubBox], 0u);
    EXPECT_EQ(direct + dense, 0u);
    return;
  }
  // Row copies are possible by sample size but not promised by the layout, as in the first case,
  // whose blocks hold just 4 one-byte samples. Nothing more is required of it.
  if (!c.rows) return;
  EXPECT_GT(dense, 0u);
  // Whole parts can be copied out even when their rows have gaps, but gathered straight only when
  // they have none, so a write needs the extra flag.
  if (!write || c.gather) {
    EXPECT_GT(direct, 0u);
  }
  if (c.spread) {
    EXPECT_GT(ran[MergePath::Spread], 0u);
  }
}

// Random boxes and level ranges read through the engine equal the model,
// sample for sample and request for request; the first read of each round
// is the whole data set.
TEST_P(QueryRead, ReadsMatchBruteForce) {
  const int index = std::get<0>(GetParam());
  const Case& c = kCases[index];
  const bool simd = std::get<1>(GetParam()) != KolvaInternal::RowKernel::Scalar;
  // Taken before any read, since the check at the end compares the difference with zero.
  const uint64_t copiesBefore = KolvaInternal::rowCopyCount();
  const PathCounts paths;
  FilePtr file = openHeader(c.box, fieldText(c), c.bits, c.bpb);
  ASSERT_TRUE(file);
  KolvaField* field = &file->fields[0];
  const int maxh = file->maxh + c.extraLevels;
  std::mt19937 rng(1234 + index);
  // Both rounds draw from the same generator, so the second has other blocks and boxes as well as
  // pending reads.
  for (bool pending : {false, true}) {
    BlockStore mem(file->bitsperblock);
    mem.pendingReads = pending;
    Model model(file.get(), field, maxh, mem);
    model.fill(rng, 0.8, c.format);
    // The last block fails to read in every trial. The query must still request it and finish,
    // leaving its samples as the caller had them; applyRead skips the block in the same way.
    mem.failRead.insert(model.blockCount() - 1);
    int ran = 0;
    for (int trial = 0; trial < 60; ++trial) {
      // Drawn from the power-of-two box rather than the file's own, so for "0 6 0 5 0 4" boxes may
      // reach samples that lie outside the 7 by 6 by 5 data.
      KolvaBox box = randomBox(rng, KolvaGetPow2Box(file.get(), maxh));
      // May be one above maxh, which covers both the cut to the existing levels and, when fromh
      // equals toh, a query without any samples.
      int toh = std::uniform_int_distribution<int>(0, maxh + 1)(rng);
      // Every third trial asks for a single level and the rest for 0 to toh, the two kinds of
      // range a query may have.
      int fromh = (trial % 3 == 0) ? toh : 0;
      if (trial == 0) {
        box = KolvaGetPow2Box(file.get(), maxh);
        fromh = 0;
        toh = maxh;
      }
      QueryPtr q(KolvaCreateQuery(file.get(), box, maxh, fromh, toh));
      std::vector<uint64_t> expectBlocks;
      if (!q) {
        // Null only when the box holds no sample of those levels.
        KolvaQuery probe{};
        // forEachWanted looks only at user_box, currenth and toh, so a bare query with these set
        // can stand in for the refused one. With currenth at fromh - 1 the count starts at level
        // fromh, and a count of zero shows the refusal was right.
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
      // The expected result starts from the same noise as the caller's buffers, so a byte the
      // engine should have left alone shows up as a difference.
      std::vector<uint8_t> wantData = got.data, wantMask = got.mask;
      // The model has to run before the engine: it starts at currenth + 1, and a finished read has
      // moved currenth to toh, after which no sample would be wanted.
      model.applyRead(q.get(), wantData, wantMask);
      std::vector<uint64_t> want = model.expectedBlocks(q.get());
      mem.requests.clear();
      ASSERT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), field, 0.0, got.get()),
                KOLVA_QUERY_FINISHED);
      EXPECT_EQ(mem.reads(), want) << "trial " << trial;
      EXPECT_EQ(mem.closes(), 1);
      EXPECT_EQ(got.data, wantData) << "trial " << trial;
      if (c.bitfield) {
        EXPECT_EQ(got.mask, wantMask) << "trial " << trial;
      }
      // Holds even when toh is above maxh: the query ends at the level asked for, not at the last
      // one that has samples.
      EXPECT_EQ(q->currenth, q->toh);
      // EXPECT failures do not leave the loop, so this stops at the first bad trial instead of
      // repeating the failure for the remaining ones.
      if (::testing::Test::HasFailure()) return;
    }
    // Refused queries skip the comparison; this makes sure enough of the 60 trials were really
    // read.
    EXPECT_GE(ran, 15);
  }
  const uint64_t copies = KolvaInternal::rowCopyCount() - copiesBefore;
  // Without this, a SIMD instance would still pass if all its copies fell back to the scalar
  // loops, because the data would be the same.
  if (simd && c.rows) {
    EXPECT_GT(copies, 0u) << "the row copies never ran";
  }
  if (!simd) {
    EXPECT_EQ(copies, 0u);
  }
  expectPaths(c, std::get<1>(GetParam()), false, paths);
}

// Writes of random boxes change exactly the model's samples; missing blocks
// start from zeros in the field's format.
TEST_P(QueryWrite, WritesMatchBruteForce) {
  const int index = std::get<0>(GetParam());
  const Case& c = kCases[index];
  const PathCounts paths;
  FilePtr file = openHeader(c.box, fieldText(c), c.bits, c.bpb);
  ASSERT_TRUE(file);
  KolvaField* field = &file->fields[0];
  const int maxh = file->maxh + c.extraLevels;
  std::mt19937 rng(99 + index);
  BlockStore mem(file->bitsperblock);
  Model model(file.get(), field, maxh, mem);
  model.fill(rng, 0.5, c.format);
  // The model writes into this second store while the engine writes into mem, and the two are
  // compared after each trial.
  BlockStore shadow(file->bitsperblock);
  for (int trial = 0; trial < 25; ++trial) {
    KolvaBox box = randomBox(rng, KolvaGetPow2Box(file.get(), maxh));
    int toh = std::uniform_int_distribution<int>(0, maxh)(rng);
    int fromh = (trial % 3 == 0) ? toh : 0;
    if (trial == 0) {
      box = KolvaGetPow2Box(file.get(), maxh);
      fromh = 0;
      toh = maxh;
    }
    QueryPtr q(KolvaCreateQuery(file.get(), box, maxh, fromh, toh));
    if (!q) continue;
    Buffers in(rng, field, q->totsamples);
    // Both sides start each trial from the same blocks. The engine's writes stay in mem, so later
    // trials also change blocks that earlier ones created.
    shadow.blocks = mem.blocks;
    Model expect(file.get(), field, maxh, shadow);
    // Like the expected blocks below, this must be worked out before the write moves currenth.
    expect.applyWrite(q.get(), in.data, in.mask);
    std::vector<uint64_t> want = model.expectedBlocks(q.get());
    mem.requests.clear();
    ASSERT_EQ(KolvaWriteQuery(file.get(), mem.access(), q.get(), field, 0.0, in.get()), KOLVA_QUERY_FINISHED);
    // A write reads each block before storing it, including blocks that do not exist yet, so the
    // reads and the writes list the same blocks in the same order.
    EXPECT_EQ(mem.reads(), want);
    EXPECT_EQ(mem.writes(), want);
    for (const BlockStore::Request& r : mem.requests)
      if (r.op != 'c') {
        // The reads that a write makes carry mode 'w' too.
        EXPECT_EQ(r.mode, 'w');
      }
    // Must precede the loop, where looking up a missing key in mem.blocks would create an empty
    // block. With equal sizes and every shadow block matched, the engine cannot have stored an
    // extra one.
    ASSERT_EQ(mem.blocks.size(), shadow.blocks.size());
    for (auto& [key, blk] : shadow.blocks) {
      const BlockStore::Block& got = mem.blocks[key];
      EXPECT_EQ(got.data, blk.data) << "block " << key.second << " trial " << trial;
      EXPECT_EQ(got.bitmask, blk.bitmask) << "block " << key.second << " trial " << trial;
      EXPECT_EQ(got.format, blk.format);
    }
    if (::testing::Test::HasFailure()) return;
  }
  expectPaths(c, std::get<1>(GetParam()), true, paths);
}

// Every case runs with every kernel; the range is taken from the size of kCases, so a new case
// joins both suites by itself.
INSTANTIATE_TEST_SUITE_P(Layouts, QueryRead,
                         ::testing::Combine(::testing::Range(0, int(sizeof(kCases) / sizeof(kCases[0]))),
                                            ::testing::ValuesIn(kKernels)));
// Deriving from QueryRead brings the fixture but not its parameters, so the write suite has to be
// instantiated separately.
INSTANTIATE_TEST_SUITE_P(Layouts, QueryWrite,
                         ::testing::Combine(::testing::Range(0, int(sizeof(kCases) / sizeof(kCases[0]))),
                                            ::testing::ValuesIn(kKernels)));

// The worked example of a V0101 data set with blocks of 4 samples.
TEST(BoxQuery, WorkedExample) {
  FilePtr file = openHeader("0 3 0 3", "a 1*uint8", "V0101", 2);
  ASSERT_TRUE(file);
  // The box takes five minimums, then five maximums: x from 0 to 1 and y from 0 to 3, which is 2
  // by 4 samples. A step in y therefore moves 2 samples in the caller's buffer.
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
  // Block 3 holds HZ 12 to 15, which all have x of 2 or 3, so it is not requested. Block 0 covers
  // levels 0 to 2 and is read once for the three of them.
  EXPECT_EQ(mem.reads(), (std::vector<uint64_t>{0, 1, 2}));
  // Rows y = 0..3 of x = 0..1: HZ 0 4 / 8 9 / 2 5 / 10 11.
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 4, 8, 9, 2, 5, 10, 11}));

  QueryPtr one(KolvaCreateQuery(file.get(), KolvaBoxMake(1, 0, 0, 0, 0, 3, 0, 0, 0, 0), 4, 0, 4));
  ASSERT_TRUE(one);
  // With all levels wanted the grid has a step of 1, so it can start at the odd x = 1 and holds x
  // = 1, 2 and 3.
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
  // The query finishes at the toh it was given, though the last samples are on level 4.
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
  // The exact sizes for 16 samples: 2 bytes each for the data and one bit each for the mask. The
  // first call is one data byte short and the second lacks the mask that a bitfield field needs.
  std::vector<uint8_t> data(32), mask(2);
  EXPECT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), f, 0,
                           KolvaMakeQueryBuffers(31, data.data(), 2, mask.data())),
            KOLVA_QUERY_FAILED);
  EXPECT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), f, 0,
                           KolvaMakeQueryBuffers(32, data.data(), 0, nullptr)),
            KOLVA_QUERY_FAILED);
  EXPECT_TRUE(mem.requests.empty()) << "a refused execution touches no block and does not close";
  // Missing blocks leave the zero-filled buffers alone and the query finishes.
  EXPECT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), f, 0,
                           KolvaMakeQueryBuffers(32, data.data(), 2, mask.data())),
            KOLVA_QUERY_FINISHED);
  EXPECT_EQ(data, std::vector<uint8_t>(32, 0));
  mem.requests.clear();
  EXPECT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), f, 0,
                           KolvaMakeQueryBuffers(32, data.data(), 2, mask.data())),
            KOLVA_QUERY_FINISHED);
  // The query has already reached toh, so another execution succeeds without requesting a block,
  // but it still closes the access once.
  EXPECT_TRUE(mem.reads().empty());
  EXPECT_EQ(mem.closes(), 1);
}

int alwaysAbort(void*) { return 1; }
// Lets as many calls pass as the budget holds: 3 becomes 2, 1, 0 and the fourth call, at -1,
// aborts.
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
  EXPECT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), f, 0,
                           KolvaMakeQueryBuffers(64, out.data(), 0, nullptr)),
            KOLVA_QUERY_ABORTED);
  // Still fromh - 1, so a later execution starts again from level 0.
  EXPECT_EQ(q->currenth, -1);
  EXPECT_TRUE(mem.reads().empty());
  EXPECT_EQ(mem.closes(), 1);

  int budget = 3;
  q->abort_arg = &budget;
  q->abort_callback = abortAfter;
  mem.requests.clear();
  EXPECT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), f, 0,
                           KolvaMakeQueryBuffers(64, out.data(), 0, nullptr)),
            KOLVA_QUERY_ABORTED);
  // A budget of 3 gives three reads because the callback is asked before each block.
  EXPECT_EQ(mem.reads().size(), 3u);
  EXPECT_EQ(mem.closes(), 1);

  // A pending read is not waited for once the query is aborted.
  mem.pendingReads = true;
  // Refilled because the run above used it up.
  budget = 2;
  mem.requests.clear();
  EXPECT_EQ(KolvaReadQuery(file.get(), mem.access(), q.get(), f, 0,
                           KolvaMakeQueryBuffers(64, out.data(), 0, nullptr)),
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
  // Missing blocks and invalid samples leave the caller's bytes as they are, so noise would differ
  // between the merged and the fresh result. Noise in the mask would also mark samples as valid
  // that were never read.
  std::fill(cb.data.begin(), cb.data.end(), 0);
  std::fill(cb.mask.begin(), cb.mask.end(), 0);
  ASSERT_EQ(KolvaReadQuery(file.get(), mem.access(), coarse.get(), f, 0, cb.get()), KOLVA_QUERY_FINISHED);

  // Two equal queries: fine takes levels 0 to 6 from the coarse result and reads the rest, while
  // fresh reads all its levels and serves as the reference.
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
  // Asked for after the merge, because the model starts at currenth + 1, which is now level 7.
  std::vector<uint64_t> want = model.expectedBlocks(fine.get());
  mem.requests.clear();
  ASSERT_EQ(KolvaReadQuery(file.get(), mem.access(), fine.get(), f, 0, fb.get()), KOLVA_QUERY_FINISHED);
  std::vector<uint64_t> got = mem.reads();
  ASSERT_FALSE(got.empty());
  for (uint64_t blk : got) {
    // The shift by 3 gives the first HZ address of a block of 8 samples. Above level 3 a block
    // lies within one level, so that address speaks for the whole block: block 8 starts at 64, on
    // level 7.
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
  // Empty buffers are enough, since none of the merges below gets as far as copying a sample.
  KolvaQueryBuffers none = KolvaMakeQueryBuffers(0, nullptr, 0, nullptr);
  int before = b->currenth;
  // Having no coarse query to merge counts as success and leaves the finer query where it was.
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

  // Each fault is applied to a fresh store in which only block 5 exists, out of the 16 blocks that
  // the 64 samples fill.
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
    EXPECT_EQ(KolvaWriteQuery(file.get(), mem.access(), q.get(), f, 0, bufs), KOLVA_QUERY_FAILED)
        << fault.what;
    // The level does not advance although other blocks may have been stored, so running the query
    // again would start from level 0.
    EXPECT_EQ(q->currenth, -1) << fault.what;
    // One error for the whole execution, however many blocks failed.
    EXPECT_EQ(log.count("ERROR"), 1) << fault.what << "\n" << log.dump();
    // The access is closed once after a failure too, and a failed close is enough to turn the
    // write into a failure, as the last fault shows.
    EXPECT_EQ(mem.closes(), 1);
    if (mem.failRead.count(5)) {
      // The inner parentheses keep the macro from splitting its arguments at the commas inside the
      // braces.
      EXPECT_EQ((mem.blocks[{"a", 5}].data), (std::vector<uint8_t>{1, 2, 3, 4}))
          << "unreadable block overwritten";
      // All 16 blocks but number 5: a block whose read failed is not written, and the write goes
      // on with the others.
      EXPECT_EQ(mem.writes().size(), 15u) << "the other blocks are still written";
    }
  }
}

}  // namespace
