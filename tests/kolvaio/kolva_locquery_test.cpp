// Point query engine and loc cache: random point lists read and written
// against a brute-force model, with and without the loc cache.
#include <gtest/gtest.h>

#include <random>
#include <map>
#include <set>
#include <vector>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_query.h"
#include "tests/kolvaio/kolva_query_model.h"

using namespace KolvaQueryModel;

namespace {

// One data set layout for the parameterized test. The box and the bit pattern fix the sample grid,
// a block holds 2^bpb samples, and type, bitfield and format end up in the field text. The box may
// be smaller than the grid its pattern spans: 0 6 0 5 0 4 lies inside the 8 x 8 x 8 grid of
// V012012012.
struct PointCase {
  const char* box;
  const char* bits;
  int bpb;
  const char* type;
  bool bitfield;
  int format;
};

// The rows vary what changes the addressing: two to five axes, boxes that do not fill their grid,
// and samples from 1 to 64 bits. A row's index also enters the random seed, so inserting a row in
// the middle changes the random data of the rows behind it.
const PointCase kPointCases[] = {
    {"0 7 0 7 0 7", "V012012012", 4, "1*uint8", false, 0},
    {"0 6 0 5 0 4", "V012012012", 3, "1*uint12", true, 0},
    {"0 6 0 5 0 4", "V012012012", 5, "1*float64", true, 1},
    {"0 31 0 15", "V010101010", 4, "3*uint8", false, 1},
    {"0 15 0 7", "V0001010101", 3, "1*uint1", true, 0},
    {"0 3 0 3 0 1 0 1", "V0123012", 3, "1*uint16", false, 0},
    {"0 1 0 1 0 1 0 1 0 1", "V01234", 2, "1*uint32", true, 1},
};

// Format 0 adds no text and so relies on the parser's default. The float64 row becomes "a
// 1*float64 bitfield format(1)".
std::string pointField(const PointCase& c) {
  std::string t = std::string("a ") + c.type;
  if (c.bitfield) t += " bitfield";
  if (c.format == 1) t += " format(1)";
  return t;
}

// Points around the file box: most inside, some beyond it on one axis.
std::vector<KolvaPoint> randomPoints(std::mt19937& rng, const KolvaBox& box, int n) {
  std::vector<KolvaPoint> pts(static_cast<size_t>(n));
  std::bernoulli_distribution outside(0.1);
  for (KolvaPoint& p : pts) {
    for (int k = 0; k < 5; ++k) p[k] = std::uniform_int_distribution<int>(box.min[k], box.max[k])(rng);
    // The shift leaves the box on whichever axis is drawn, because every box in the table starts
    // at 0 and is widest on axis 0. With 0 31 0 15, y = 4 becomes 4 + 34 = 38, beyond 15. A box
    // wider on another axis would break this.
    if (outside(rng)) p[std::uniform_int_distribution<int>(0, 4)(rng)] += box.max[0] + 3;
  }
  return pts;
}

// What a point query must deliver and request.
struct PointExpect {
  // Both buffers are complete, including the samples a read must leave alone. The block list is
  // ascending and free of duplicates, since it is filled from a std::set.
  std::vector<uint8_t> data, mask;
  std::vector<uint64_t> blocks;
};

// HZ address of the sample that stands for p when the query ends at resolution toh. ANDing with
// the point of the level's last Z clears the coordinate bits that finer levels would need, so p is
// rounded down onto the coarser grid and several points can share one address. Callers must drop
// points outside the box first: on an axis of three bits, x = 8 would be masked to 0 and pass for
// a real sample.
uint64_t snappedHz(KolvaFile* f, const KolvaPoint& p, int toh) {
  const int maxh = f->maxh;
  KolvaPoint m = KolvaZToPoint(f->bitmask, maxh, KolvaGetLevelLastZ(f->bitmask, maxh, toh));
  KolvaPoint s = p;
  for (int k = 0; k < 5; ++k) s[k] &= m[k];
  return KolvaZToHz(f->bitmask, maxh, KolvaPointToZ(f->bitmask, maxh, s));
}

class PointModel : public ::testing::TestWithParam<int> {};

// Each trial reads a random point list, compares the result with a sample-by-sample prediction,
// then writes random samples through the same query and checks the stored blocks.
TEST_P(PointModel, ReadsAndWritesMatchBruteForce) {
  const PointCase& c = kPointCases[GetParam()];
  FilePtr file = openHeader(c.box, pointField(c), c.bits, c.bpb);
  ASSERT_TRUE(file);
  KolvaFile* f = file.get();
  KolvaField* field = &f->fields[0];
  const int b = f->bitsperblock, bits = KolvaDTypeBits(field->dtype) * field->ndtype;
  std::mt19937 rng(500 + GetParam());
  // The round without the cache has to come first: the cache is created on the file object and
  // stays there for the second round.
  for (bool cached : {false, true}) {
    if (cached) {
      LogCapture log;
      ASSERT_EQ(KolvaCreateLocCache(f), 1);
      EXPECT_TRUE(log.contains("loc cache built in")) << log.dump();
      ASSERT_NE(f->loccache[f->maxh], nullptr);
    }
    // The store lives for a whole round, so what one trial writes is what the next one reads.
    BlockStore mem(b);
    Model model(f, field, f->maxh, mem);
    model.fill(rng, 0.8, c.format);
    for (int trial = 0; trial < 12; ++trial) {
      std::vector<KolvaPoint> pts = randomPoints(rng, f->box, 1 + trial * 7);
      const int toh = std::uniform_int_distribution<int>(0, f->maxh)(rng);
      // A point query takes its sample count from the dimensions, here n x 1 x 1 x 1 x 1, and the
      // coordinates from q->points. The vector keeps ownership of the points and must outlive
      // every use of the query.
      QueryPtr q(KolvaCreateLocQuery(f, KolvaPoint{{int32_t(pts.size()), 1, 1, 1, 1}}, f->maxh, 0, toh));
      ASSERT_TRUE(q);
      q->points = pts.data();
      Buffers got(rng, field, q->totsamples);
      // The prediction starts as a copy of the buffers before the read, so a sample the engine
      // should skip but overwrites shows up as a difference.
      PointExpect want{got.data, got.mask, {}};
      std::set<uint64_t> blocks;
      for (size_t k = 0; k < pts.size(); ++k) {
        if (!KolvaBoxContainsPoint(f->box, pts[k])) continue;
        const uint64_t hz = snappedHz(f, pts[k], toh);
        // Recorded before the lookup, because a block absent from the store is still expected to
        // be requested; its samples then keep their old contents.
        blocks.insert(hz >> b);
        auto it = mem.blocks.find({"a", hz >> b});
        if (it == mem.blocks.end()) continue;
        // The position depends on the format stored with the block, not on the field's format.
        const int64_t pos = model.posInBlock(hz, it->second.format);
        if (c.bitfield && !getBitAt(it->second.bitmask, pos)) continue;
        copySample(want.data, int64_t(k), it->second.data, pos, bits);
        if (c.bitfield) putBitAt(want.mask, int64_t(k), true);
      }
      want.blocks.assign(blocks.begin(), blocks.end());
      mem.requests.clear();
      LogCapture log;
      ASSERT_EQ(KolvaReadQuery(f, mem.access(), q.get(), field, 0, got.get()), KOLVA_QUERY_FINISHED);
      // Without the cache every read reports its absence exactly once.
      EXPECT_EQ(log.count("The loc cache has not been created"), cached ? 0 : 1);
      EXPECT_EQ(mem.reads(), want.blocks);
      EXPECT_EQ(mem.closes(), 1);
      EXPECT_EQ(got.data, want.data) << "trial " << trial << (cached ? " cached" : "");
      if (c.bitfield) {
        EXPECT_EQ(got.mask, want.mask) << "trial " << trial;
      }
      EXPECT_EQ(q->currenth, toh);

      // Writing the same points stores each point's sample (the last of
      // points sharing a sample wins) into its block.
      Buffers in(rng, field, q->totsamples);
      BlockStore shadow(b);
      shadow.blocks = mem.blocks;
      for (uint64_t blk : want.blocks) {
        if (shadow.blocks.count({"a", blk})) continue;
        BlockStore::Block& B = shadow.blocks[{"a", blk}];
        // An absent block is expected to start as zeros with no mask bit set. For 3*uint8 and 4
        // bits per block that is 16 * 3 = 48 bytes.
        B.data.assign(size_t(KolvaGetNumBytes(field->dtype, field->ndtype, int64_t(1) << b)), 0);
        if (c.bitfield) B.bitmask.assign(size_t(KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, int64_t(1) << b)), 0);
        B.format = c.format;
      }
      std::map<uint64_t, size_t> writer;  // snapped HZ -> the point whose sample it keeps
      for (size_t k = 0; k < pts.size(); ++k) {
        if (!KolvaBoxContainsPoint(f->box, pts[k])) continue;
        // With a bitfield, an input sample whose mask bit is clear must not be stored, so it is no
        // candidate for the address.
        if (c.bitfield && !getBitAt(in.mask, int64_t(k))) continue;
        writer[snappedHz(f, pts[k], toh)] = k;
      }
      mem.requests.clear();
      ASSERT_EQ(KolvaWriteQuery(f, mem.access(), q.get(), field, 0, in.get()), KOLVA_QUERY_FINISHED);
      EXPECT_EQ(mem.writes(), want.blocks);
      for (auto& [hz, k] : writer) {
        BlockStore::Block& B = mem.blocks[{"a", hz >> b}];
        const int64_t pos = model.posInBlock(hz, B.format);
        // Sixteen bytes hold the widest sample of the table, a float64. Both buffers start at zero
        // so that the unused bits of a 1-bit or 12-bit sample compare equal.
        std::vector<uint8_t> one(16, 0), expect(16, 0);
        copySample(one, 0, B.data, pos, bits);
        // Points that share a sample: any of them may win; check it is one.
        bool match = false;
        for (size_t j = 0; j < pts.size() && !match; ++j) {
          if (!KolvaBoxContainsPoint(f->box, pts[j]) || snappedHz(f, pts[j], toh) != hz) continue;
          if (c.bitfield && !getBitAt(in.mask, int64_t(j))) continue;
          // Clears what the previous candidate left behind, which would otherwise spoil the
          // whole-buffer comparison.
          std::fill(expect.begin(), expect.end(), 0);
          copySample(expect, 0, in.data, int64_t(j), bits);
          match = one == expect;
        }
        EXPECT_TRUE(match) << "sample of HZ " << hz << " is no point's sample";
        if (c.bitfield) {
          EXPECT_TRUE(getBitAt(B.bitmask, pos));
        }
        shadow.blocks[{"a", hz >> b}].data = B.data;  // compared sample by sample above
        if (c.bitfield) shadow.blocks[{"a", hz >> b}].bitmask = B.bitmask;
      }
      // Nothing else changed.
      for (auto& [key, blk] : shadow.blocks) {
        EXPECT_EQ(mem.blocks[key].data, blk.data) << "block " << key.second;
        EXPECT_EQ(mem.blocks[key].bitmask, blk.bitmask) << "block " << key.second;
      }
      // Stop at the first bad trial: later ones build on the same store and would only repeat the
      // failure.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The range end comes from the array size, so a new row is run without a change here.
INSTANTIATE_TEST_SUITE_P(Layouts, PointModel,
                         ::testing::Range(0, int(sizeof(kPointCases) / sizeof(kPointCases[0]))));

// Sixteen blocks of four samples are filled so that each sample's value equals its HZ address,
// which lets the expected values be worked out by hand.
TEST(PointQuery, EdgeCases) {
  FilePtr file = openHeader("0 7 0 7", "a 1*uint8", "V010101", 2);
  ASSERT_TRUE(file);
  KolvaFile* f = file.get();
  KolvaField* field = &f->fields[0];
  BlockStore mem(2);
  for (uint64_t blk = 0; blk < 16; ++blk)
    for (int i = 0; i < 4; ++i) mem.blocks[{"a", blk}].data.push_back(uint8_t(blk * 4 + i));
  const KolvaPoint one{{1, 1, 1, 1, 1}};
  // A count of zero or a negative end resolution yields no query, while an end resolution above
  // the maximum of 6 is lowered to it.
  EXPECT_EQ(KolvaCreateLocQuery(f, KolvaPoint{{0, 1, 1, 1, 1}}, 6, 0, 6), nullptr);
  EXPECT_EQ(KolvaCreateLocQuery(f, one, 6, 0, -1), nullptr);
  QueryPtr clamped(KolvaCreateLocQuery(f, one, 6, 0, 40));
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->toh, 6);

  // Worked example for the first row: x = 5 (101) and y = 3 (011) interleave to Z 100111 = 39.
  // Setting bit 6 gives 103, which has no trailing zeros to strip, and dropping the last bit gives
  // HZ 51. Block 51 >> 2 = 12 is read and the value is 51.
  struct Row {
    std::vector<KolvaPoint> pts;
    int toh;
    std::vector<uint64_t> blocks;
    std::vector<uint8_t> values;
  } rows[] = {
      {{KolvaPoint{{5, 3, 0, 0, 0}}}, 6, {12}, {51}},  // one point, one block
      {{KolvaPoint{{5, 3, 0, 0, 0}}, KolvaPoint{{5, 3, 0, 0, 0}}}, 6, {12}, {51, 51}},
      {{KolvaPoint{{5, 3, 0, 0, 0}}, KolvaPoint{{7, 7, 0, 0, 0}}}, 0, {0}, {0, 0}},  // all snap to the origin
      {{KolvaPoint{{8, 0, 0, 0, 0}}, KolvaPoint{{0, 9, 0, 0, 0}}}, 6, {}, {0xEE, 0xEE}},  // outside: untouched
      {{KolvaPoint{{8, 0, 0, 0, 0}}, KolvaPoint{{1, 0, 0, 0, 0}}}, 6, {4}, {0xEE, 16}},
  };
  for (const Row& r : rows) {
    std::vector<KolvaPoint> pts = r.pts;
    QueryPtr q(KolvaCreateLocQuery(f, KolvaPoint{{int32_t(pts.size()), 1, 1, 1, 1}}, 6, 0, r.toh));
    ASSERT_TRUE(q);
    q->points = pts.data();
    // 0xEE is not a value any block holds, so it marks the samples the read left untouched.
    std::vector<uint8_t> out(pts.size(), 0xEE);
    mem.requests.clear();
    LogCapture quiet;
    EXPECT_EQ(KolvaReadQuery(f, mem.access(), q.get(), field, 0,
                             KolvaMakeQueryBuffers(int64_t(out.size()), out.data(), 0, nullptr)),
              KOLVA_QUERY_FINISHED);
    EXPECT_EQ(mem.reads(), r.blocks);
    EXPECT_EQ(out, r.values);
  }

  // No point list, or too small a buffer: failed, close still called.
  QueryPtr q(KolvaCreateLocQuery(f, KolvaPoint{{2, 1, 1, 1, 1}}, 6, 0, 6));
  std::vector<uint8_t> out(2);
  LogCapture quiet;
  mem.requests.clear();
  EXPECT_EQ(KolvaReadQuery(f, mem.access(), q.get(), field, 0, KolvaMakeQueryBuffers(2, out.data(), 0, nullptr)),
            KOLVA_QUERY_FAILED);
  std::vector<KolvaPoint> pts(2, KolvaPointFill(0));
  q->points = pts.data();
  EXPECT_EQ(KolvaReadQuery(f, mem.access(), q.get(), field, 0, KolvaMakeQueryBuffers(1, out.data(), 0, nullptr)),
            KOLVA_QUERY_FAILED);
  // Two failed reads give two closes, and no block was requested: both conditions are detected
  // before the first read.
  EXPECT_EQ(mem.closes(), 2);
  EXPECT_TRUE(mem.reads().empty());
}

// The 64 points cover the whole grid, so every one of the 16 blocks takes part in each read and
// write.
TEST(PointQuery, PendingBlocksAndWriteFailures) {
  FilePtr file = openHeader("0 7 0 7", "a 1*uint8", "V010101", 2);
  ASSERT_TRUE(file);
  KolvaFile* f = file.get();
  KolvaField* field = &f->fields[0];
  BlockStore mem(2);
  for (uint64_t blk = 0; blk < 16; ++blk)
    for (int i = 0; i < 4; ++i) mem.blocks[{"a", blk}].data.push_back(uint8_t(blk * 4 + i));
  std::vector<KolvaPoint> pts;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) pts.push_back(KolvaPoint{{x, y, 0, 0, 0}});
  QueryPtr q(KolvaCreateLocQuery(f, KolvaPoint{{8, 8, 1, 1, 1}}, 6, 0, 6));
  q->points = pts.data();
  std::vector<uint8_t> direct(64), pending(64);
  LogCapture quiet;
  ASSERT_EQ(KolvaReadQuery(f, mem.access(), q.get(), field, 0, KolvaMakeQueryBuffers(64, direct.data(), 0, nullptr)),
            KOLVA_QUERY_FINISHED);
  mem.pendingReads = true;
  ASSERT_EQ(KolvaReadQuery(f, mem.access(), q.get(), field, 0, KolvaMakeQueryBuffers(64, pending.data(), 0, nullptr)),
            KOLVA_QUERY_FINISHED);
  EXPECT_EQ(direct, pending);
  mem.pendingReads = false;

  // A write first reads the block it changes. Block 3 fails at that read and is never sent for
  // writing; block 7 is sent and fails there.
  mem.failRead.insert(3);
  mem.failWrite.insert(7);
  const std::vector<uint8_t> block3 = mem.blocks[{"a", 3}].data;
  quiet.clear();
  EXPECT_EQ(KolvaWriteQuery(f, mem.access(), q.get(), field, 0, KolvaMakeQueryBuffers(64, direct.data(), 0, nullptr)),
            KOLVA_QUERY_FAILED);
  EXPECT_EQ(quiet.count("2 block(s) could not be written"), 1) << quiet.dump();
  EXPECT_EQ((mem.blocks[{"a", 3}].data), block3);
  // One failed block does not stop the others: 16 blocks less block 3 are sent, and block 7 counts
  // among the 15 although it fails.
  EXPECT_EQ(mem.writes().size(), 15u);
}

}  // namespace
