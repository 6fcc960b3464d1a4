// HZ-order arithmetic, level geometry and fastloop tables, checked on the
// V0101 example and against brute-force references built from the
// definition of the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_foundation.h"
#include "kolvaio/kolva_query.h"
#include "tests/support/kolva_test_log.h"

namespace {

// Omitted coordinates become 0, which suits points and increments. A delta or an extent needs 1 on
// its unused axes, so those calls write all five numbers out, as in P(2, 4, 1, 1, 1).
KolvaPoint P(int a, int b = 0, int c = 0, int d = 0, int e = 0) { return KolvaPoint{{a, b, c, d, e}}; }

// Prints all five coordinates, so comparing the strings compares the whole point and a failed
// check shows both points in readable form.
std::string str(KolvaPoint p) {
  std::string s = "(";
  for (int k = 0; k < 5; ++k) s += std::to_string(p[k]) + (k < 4 ? "," : ")");
  return s;
}

#define EXPECT_POINT(a, b) EXPECT_EQ(str(a), str(b))
// The ASSERT form returns from the enclosing function on a mismatch, so it fits only in functions
// and lambdas that return void.
#define ASSERT_POINT(a, b) ASSERT_EQ(str(a), str(b))

// Opens a data set of the given pattern whose box is its whole pow2 box.
KolvaFile* openPattern(const std::string& pattern, int bitsperblock) {
  // Counts how often each axis occurs, skipping the leading V and stopping at a repeat group,
  // which adds nothing to the box. Each digit indexes the array directly, so it must lie between 0
  // and 4.
  int count[5] = {0, 0, 0, 0, 0};
  for (size_t i = 1; i < pattern.size() && pattern[i] != '{'; ++i) count[pattern[i] - '0']++;
  std::string box;
  // An axis named n times spans 0 to 2^n - 1. V0101 names axes 0 and 1 twice each, giving "0 3 0 3
  // 0 0 0 0 0 0".
  for (int k = 0; k < 5; ++k) box += "0 " + std::to_string((1 << count[k]) - 1) + " ";
  std::string text = "(version)\n6\n(box)\n" + box + "\n(fields)\nv 1*uint8\n(bits)\n" + pattern +
                     "\n(bitsperblock)\n" + std::to_string(bitsperblock) +
                     "\n(blocksperfile)\n4\n(filename_template)\n./v/%04x.bin\n";
  KolvaTest::LogCapture quiet;
  // The header text is a local string passed as a mutable pointer, and it is gone once this
  // function returns. The caller owns the returned file and closes it with KolvaClose.
  return KolvaOpenFromBuffer("/tmp/v.idx", &text[0]);
}

// Reference point of a Z address straight from the definition: position p
// naming axis a stands for 2^k on that axis, k = positions after p naming a.
KolvaPoint refZToPoint(const std::string& digits, uint64_t z) {
  // With digits 0101 and z = 6 (binary 0110), position 2 names axis 1 and one later position does
  // too, adding 2 to y. Position 3 names axis 0 with none after it, adding 1 to x. The point is
  // (1,2).
  int maxh = int(digits.size());
  KolvaPoint pt = KolvaPointFill(0);
  for (int p = 1; p <= maxh; ++p) {
    // Position 1 is the most significant of the maxh bits, so position p sits at bit maxh - p.
    if (!((z >> (maxh - p)) & 1)) continue;
    int a = digits[p - 1] - '0', k = 0;
    for (int q = p + 1; q <= maxh; ++q) k += digits[q - 1] - '0' == a;
    pt[a] += 1 << k;
  }
  return pt;
}

uint64_t refHzToZ(int maxh, uint64_t hz) {
  // Address 0 is handled apart because the loop below would leave h at 0 and the shift by h - 1
  // would be negative.
  if (hz == 0) return 0;
  int h = 0;
  while ((uint64_t(1) << h) <= hz) ++h;
  // Here h is the level and k the index within it. For maxh 4 and hz 5, h is 3 and k is 1, so z is
  // 3 shifted left by 1, which is 6. The address must be below 2^maxh, or the last shift count
  // turns negative.
  uint64_t k = hz - (uint64_t(1) << (h - 1));
  return (2 * k + 1) << (maxh - h);
}

}  // namespace

TEST(HzOrder, WorkedExampleV0101) {
  KolvaFile* f = openPattern("V0101", 2);
  ASSERT_NE(f, nullptr);
  // The three tables are indexed by HZ address. Levels start at addresses 0, 1, 2, 4 and 8, so
  // entry 5 is the second sample of level 3: z = 6 at point (1,2).
  const int zOf[16] = {0, 8, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15};
  const int xy[16][2] = {{0, 0}, {2, 0}, {0, 2}, {2, 2}, {1, 0}, {1, 2}, {3, 0}, {3, 2},
                         {0, 1}, {1, 1}, {0, 3}, {1, 3}, {2, 1}, {3, 1}, {2, 3}, {3, 3}};
  const int level[16] = {0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4};
  for (uint64_t hz = 0; hz < 16; ++hz) {
    uint64_t z = KolvaHzToZ(f->bitmask, 4, hz);
    EXPECT_EQ(z, uint64_t(zOf[hz])) << hz;
    EXPECT_EQ(KolvaZToHz(f->bitmask, 4, z), hz);
    EXPECT_POINT(KolvaZToPoint(f->bitmask, 4, z), P(xy[hz][0], xy[hz][1]));
    EXPECT_EQ(KolvaPointToZ(f->bitmask, 4, P(xy[hz][0], xy[hz][1])), z);
    EXPECT_EQ(KolvaGetHzLevel(hz), level[hz]);
  }
  // One expected row per level. The delta is a property of the pattern, not of the samples found:
  // level 2 holds only (0,2) and (2,2), with a single y value, yet its y delta is 4.
  struct LevelRow {
    uint64_t first, last;
    KolvaBox box;
    KolvaPoint delta, shift;
  } rows[] = {{0, 0, KolvaBoxMake(0, 0, 0, 0, 0, 0, 0, 0, 0, 0), P(1, 1, 1, 1, 1), P(0)},
              {8, 8, KolvaBoxMake(2, 0, 0, 0, 0, 2, 0, 0, 0, 0), P(4, 4, 1, 1, 1), P(2, 2)},
              {4, 12, KolvaBoxMake(0, 2, 0, 0, 0, 2, 2, 0, 0, 0), P(2, 4, 1, 1, 1), P(1, 2)},
              {2, 14, KolvaBoxMake(1, 0, 0, 0, 0, 3, 2, 0, 0, 0), P(2, 2, 1, 1, 1), P(1, 1)},
              {1, 15, KolvaBoxMake(0, 1, 0, 0, 0, 3, 3, 0, 0, 0), P(1, 2, 1, 1, 1), P(0, 1)}};
  for (int H = 0; H <= 4; ++H) {
    SCOPED_TRACE("level " + std::to_string(H));
    EXPECT_EQ(KolvaGetLevelFirstZ(f->bitmask, 4, H), rows[H].first);
    EXPECT_EQ(KolvaGetLevelLastZ(f->bitmask, 4, H), rows[H].last);
    EXPECT_TRUE(KolvaBoxEqual(KolvaGetLevelBox(f->bitmask, 4, H), rows[H].box));
    EXPECT_POINT(KolvaGetLevelDelta(f->bitmask, 4, H), rows[H].delta);
    EXPECT_POINT(KolvaGetLevelShift(f->bitmask, 4, H), rows[H].shift);
  }
  // Fastloop table of level 4 (table level 3).
  const KolvaFastLoopTable* t = f->fastloop[4];
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->n, 8);
  EXPECT_EQ(t->dims, 2);
  // Increments count grid steps, not coordinates. Level 4 has delta (1,2), so going from (1,1) to
  // (0,3) is a move of (-1,2) and is stored as (-1,1). The last entry has no successor and stays
  // zero.
  const int inc[8][2] = {{1, 0}, {-1, 1}, {1, 0}, {1, -1}, {1, 0}, {-1, 1}, {1, 0}, {0, 0}};
  for (int i = 0; i < 8; ++i) EXPECT_POINT(t->increments[i], P(inc[i][0], inc[i][1])) << i;
  // Blocks of 4 samples all have the extents (2, 2).
  for (uint64_t b = 0; b < 4; ++b) EXPECT_POINT(KolvaGetHzRangeDims(f, b * 4, b * 4 + 4), P(2, 2, 1, 1, 1)) << b;
  KolvaClose(f);
}

TEST(HzOrder, RandomPatternsMatchTheDefinition) {
  // The fixed seed makes each run draw the same patterns, so a failure can be repeated.
  std::mt19937 rng(2024);
  for (int iter = 0; iter < 40; ++iter) {
    int axes = 1 + int(rng() % 5);
    int maxh = 1 + int(rng() % 20);
    if (iter % 4) maxh = 1 + int(rng() % 12);  // mostly small, some up to 20
    std::string digits;
    for (int i = 0; i < maxh; ++i) digits += char('0' + rng() % axes);
    // A block holds at most 2^maxh samples, so at least one whole block fits and the block loop
    // further down stays within the address range.
    int bpb = 1 + int(rng() % maxh);
    KolvaFile* f = openPattern("V" + digits, bpb);
    ASSERT_NE(f, nullptr) << digits;
    SCOPED_TRACE("V" + digits);
    const uint64_t total = uint64_t(1) << maxh;

    // Conversions for every address.
    std::vector<KolvaPoint> pointOfHz(total);
    for (uint64_t z = 0; z < total; ++z) {
      KolvaPoint ref = refZToPoint(digits, z);
      KolvaPoint got = KolvaZToPoint(f->bitmask, maxh, z);
      ASSERT_TRUE(KolvaPointEqual(got, ref)) << "z " << z;
      ASSERT_EQ(KolvaPointToZ(f->bitmask, maxh, ref), z);
      uint64_t hz = KolvaZToHz(f->bitmask, maxh, z);
      ASSERT_EQ(refHzToZ(maxh, hz), z) << "z " << z;
      ASSERT_EQ(KolvaHzToZ(f->bitmask, maxh, hz), z);
      // Stores the reference point, not the library's, so the later checks rest on the definition.
      // The assertions above tie each hz to its own z, so no two addresses share a slot and all
      // slots get filled.
      pointOfHz[hz] = ref;
    }

    for (int H = 0; H <= maxh; ++H) {
      // The level covers the half-open range from 2^(H-1) to 2^H; level 0 holds address 0 alone.
      // Level 3, for example, is 4 to 7.
      uint64_t from = H == 0 ? 0 : uint64_t(1) << (H - 1), to = H == 0 ? 1 : uint64_t(1) << H;
      // The level's samples are exactly the grid first + j * delta.
      KolvaBox lb = KolvaGetLevelBox(f->bitmask, maxh, H);
      KolvaPoint delta = KolvaGetLevelDelta(f->bitmask, maxh, H);
      std::set<std::vector<int>> pts;
      for (uint64_t hz = from; hz < to; ++hz) {
        const KolvaPoint& p = pointOfHz[hz];
        ASSERT_TRUE(KolvaBoxContainsPoint(lb, p)) << "H " << H;
        // Containment was asserted first, so the difference is not negative and a zero remainder
        // really means the point lies on the grid.
        for (int k = 0; k < 5; ++k) ASSERT_EQ((p[k] - lb.min[k]) % delta[k], 0) << "H " << H;
        pts.insert(std::vector<int>(p.x, p.x + 5));
      }
      // The samples are on the grid and inside the box. If the grid also has as many points as the
      // level has samples, and the samples are distinct, then the two sets are equal.
      int64_t gridCount = 1;
      for (int k = 0; k < 5; ++k) gridCount *= (lb.max[k] - lb.min[k]) / delta[k] + 1;
      ASSERT_EQ(gridCount, int64_t(to - from)) << "H " << H;
      ASSERT_EQ(pts.size(), size_t(to - from));
      KolvaPoint shift = KolvaGetLevelShift(f->bitmask, maxh, H);
      for (int k = 0; k < 5; ++k) ASSERT_EQ(1 << shift[k], delta[k]);

      // Fastloop walk over the level.
      KolvaFastLoopTable* t = f->fastloop[H];
      ASSERT_NE(t, nullptr);
      KolvaPoint cur = pointOfHz[from];
      for (uint64_t k = 0; from + k + 1 < to; ++k) {
        const KolvaPoint& want = pointOfHz[from + k + 1];
        // A table describes n samples but only n - 1 moves. Once the level is longer than the
        // table, the walk must reload its position at each multiple of n: level 13 has 4096
        // samples and takes four runs of a 1024-entry table.
        if ((k + 1) % uint64_t(t->n) != 0) {
          const KolvaPoint& inc = t->increments[k % uint64_t(t->n)];
          // Increments can be negative, so they are multiplied by the power of two; left-shifting
          // a negative value was undefined before C++20.
          for (int a = 0; a < 5; ++a) cur[a] += inc[a] * (1 << shift[a]);
          ASSERT_TRUE(KolvaPointEqual(cur, want)) << "H " << H << " k " << k;
        } else {
          cur = want;
        }
      }

      // Clipping a random box to the level against the samples inside it.
      for (int c = 0; c < 4; ++c) {
        KolvaBox box;
        for (int k = 0; k < 5; ++k) {
          int32_t hi = f->pow2_box.max[k];
          int32_t a = int32_t(rng() % uint32_t(hi + 1)), b = int32_t(rng() % uint32_t(hi + 1));
          box.min[k] = std::min(a, b);
          box.max[k] = std::max(a, b);
        }
        // The brute-force answer is the bounding box and count of the level's samples inside the
        // random box. The first sample replaces the invalid box, so no union with an invalid box
        // is needed.
        KolvaBox inside = KolvaBoxInvalid();
        bool any = false;
        int64_t count = 0;
        for (uint64_t hz = from; hz < to; ++hz) {
          if (!KolvaBoxContainsPoint(box, pointOfHz[hz])) continue;
          KolvaBox one{pointOfHz[hz], pointOfHz[hz]};
          inside = any ? KolvaBoxUnion(inside, one) : one;
          any = true;
          ++count;
        }
        KolvaBox clipped = box;
        // The -7 values are markers: when no sample is hit, the call must return 0 and leave both
        // this point and the box as they were.
        KolvaPoint n = P(-7, -7, -7, -7, -7);
        int r = KolvaClipBoxToLevel(&n, maxh, f, &clipped, H);
        ASSERT_EQ(r, any ? 1 : 0) << "H " << H;
        if (any) {
          ASSERT_TRUE(KolvaBoxEqual(clipped, inside)) << "H " << H;
          ASSERT_EQ(KolvaPointProduct(n), count);
        } else {
          ASSERT_TRUE(KolvaBoxEqual(clipped, box));
          ASSERT_EQ(n[0], -7);
        }
      }
    }

    // Block extents: distinct coordinates per axis of each block's samples.
    uint64_t bs = uint64_t(1) << bpb;
    // Starts at block 0 and then skips ahead by 1 to 3, testing a random selection of blocks to
    // limit the work on large patterns.
    for (uint64_t b = 0; b * bs < total; b += 1 + rng() % 3) {
      std::set<int> values[5];
      for (uint64_t hz = b * bs; hz < (b + 1) * bs; ++hz)
        for (int k = 0; k < 5; ++k) values[k].insert(pointOfHz[hz][k]);
      KolvaPoint d = KolvaGetHzRangeDims(f, b * bs, (b + 1) * bs);
      for (int k = 0; k < 5; ++k) ASSERT_EQ(size_t(d[k]), values[k].size()) << "block " << b << " axis " << k;
      // The product of the distinct coordinate counts equals the block size only if the block's
      // samples form a full grid.
      ASSERT_EQ(uint64_t(KolvaPointProduct(d)), bs);
    }
    KolvaClose(f);
  }
}

TEST(HzOrder, AddressesOfSixtyThreePositions) {
  std::vector<int8_t> bm(512, 0);
  bm[0] = 'V';
  // Entries hold axis numbers, not digit characters, and positions count from 1. Each of the three
  // axes gets 21 positions, so coordinates stay below 2^21 and fit in an int.
  for (int p = 1; p <= 63; ++p) bm[p] = int8_t(p % 3);
  const uint64_t last = (uint64_t(1) << 63) - 1;
  // Walking 2^63 addresses is impossible, so round trips are checked at both ends and at two
  // values between.
  for (uint64_t hz : {uint64_t(0), uint64_t(1), uint64_t(12345678901234ull), last}) {
    uint64_t z = KolvaHzToZ(bm.data(), 63, hz);
    EXPECT_EQ(KolvaZToHz(bm.data(), 63, z), hz);
    EXPECT_EQ(KolvaPointToZ(bm.data(), 63, KolvaZToPoint(bm.data(), 63, z)), z);
  }
  EXPECT_EQ(KolvaGetHzLevel(last), 63);
  // Level 1 is the single address with only the top bit set, 2^62. The finest level holds the odd
  // Z addresses, so its last one has all 63 bits set.
  EXPECT_EQ(KolvaGetLevelFirstZ(bm.data(), 63, 1), uint64_t(1) << 62);
  EXPECT_EQ(KolvaGetLevelLastZ(bm.data(), 63, 63), last);
}

TEST(LevelGeometry, EdgeCases) {
  KolvaFile* f = openPattern("V0101", 2);
  ASSERT_NE(f, nullptr);
  // Sample shift.
  EXPECT_POINT(KolvaGetSampleShift(KolvaBoxMake(0, 0, 0, 0, 0, 9, 6, 0, 0, 0), P(1, 3, 1, 1, 1)), P(0, 1));
  // A delta that is not a power of two rounds down: 5 gives shift 2, as 3 gives 1 above. The axis
  // with delta 0 and a single coordinate gives 0.
  EXPECT_POINT(KolvaGetSampleShift(KolvaBoxMake(0, 0, 0, 0, 0, 16, 0, 0, 0, 0), P(5, 0, 1, 1, 1)), P(2));
  // Boxes beyond the file's maxh: no group, so the zero entries double axis 0.
  EXPECT_TRUE(KolvaBoxEqual(KolvaGetBox(f, 4), f->box));
  EXPECT_TRUE(KolvaBoxEqual(KolvaGetBox(f, 2), f->box));
  EXPECT_TRUE(KolvaBoxEqual(KolvaGetBox(f, 5), KolvaBoxMake(0, 0, 0, 0, 0, 7, 3, 0, 0, 0)));
  // Level 6 is two positions past maxh 4, so the x extent doubles twice, from 4 to 16, while y
  // keeps its 4.
  EXPECT_TRUE(KolvaBoxEqual(KolvaGetPow2Box(f, 6), KolvaBoxMake(0, 0, 0, 0, 0, 15, 3, 0, 0, 0)));
  EXPECT_EQ(KolvaGetPointDim(f), 2);
  // Clipping outside the levels.
  KolvaBox b = f->pow2_box;
  KolvaPoint n;
  EXPECT_EQ(KolvaClipBoxToLevel(&n, 4, f, &b, 5), 0);
  EXPECT_EQ(KolvaClipBoxToLevel(&n, 4, f, &b, -1), 0);
  // A missing output pointer also yields 0. These rejected calls must leave b unchanged, because
  // the successful call below starts from it as the full pow2 box.
  EXPECT_EQ(KolvaClipBoxToLevel(nullptr, 4, f, &b, 2), 0);
  KolvaBox miss = KolvaBoxMake(1, 1, 0, 0, 0, 1, 1, 0, 0, 0);  // no level-2 sample there
  EXPECT_EQ(KolvaClipBoxToLevel(&n, 4, f, &miss, 2), 0);
  ASSERT_EQ(KolvaClipBoxToLevel(&n, 4, f, &b, 4), 1);
  EXPECT_POINT(n, P(4, 2, 1, 1, 1));  // pow2 extents (4, 4) over the delta (1, 2)
  // Align keeps invalid boxes and shrinks onto the grid.
  EXPECT_TRUE(KolvaBoxEqual(KolvaAlignBox(KolvaBoxInvalid(), P(0), P(2, 2, 1, 1, 1)), KolvaBoxInvalid()));
  EXPECT_TRUE(KolvaBoxEqual(KolvaAlignBox(KolvaBoxMake(1, 0, 0, 0, 0, 6, 3, 0, 0, 0), P(0, 1), P(4, 2, 1, 1, 1)),
                            KolvaBoxMake(4, 3, 0, 0, 0, 4, 3, 0, 0, 0)));
  KolvaClose(f);

  KolvaFile* g = openPattern("V012", 1);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(KolvaGetPointDim(g), 3);
  KolvaClose(g);
}

// Every table of every level, and tables of levels beyond maxh (where the
// repeated group, or axis 0, continues the pattern), equal the table built
// entry by entry from points of the definition, for random patterns of 1
// to 5 axes.
TEST(FastLoopTables, EqualTheTablesBuiltEntryByEntry) {
  std::mt19937 rng(77);
  for (int iter = 0; iter < 60; ++iter) {
    const int axes = 1 + iter % 5;
    // Up to 30 positions are affordable because this test compares tables of at most 1024 entries
    // instead of visiting every address. Even if one axis takes all 30, its box maximum 2^30 - 1
    // fits in an int.
    const int maxh = 1 + int(rng() % 30);
    std::string digits;
    for (int i = 0; i < maxh; ++i) digits += char('0' + rng() % axes);
    std::string pattern = "V" + digits;
    if (iter % 3 == 1) {
      std::string group;
      for (int i = 0, n = 1 + int(rng() % 3); i < n; ++i) group += char('0' + rng() % axes);
      pattern += "{" + group + "}*";
    }
    KolvaFile* f = openPattern(pattern, 1);
    ASSERT_NE(f, nullptr) << pattern;
    SCOPED_TRACE(pattern);
    // Positions 1 .. L as the decoded bitmask has them.
    auto reference = [&](int L, std::vector<KolvaPoint>* inc, int* dims) {
      std::string at;
      // L may exceed maxh by up to 12, so this reads bitmask entries past the pattern's own
      // positions.
      for (int p = 1; p <= L; ++p) at += char('0' + f->bitmask[p]);
      // The table has 2^b entries with b clamped to 0 to 10: L = -1 gives one entry, L = 3 gives
      // 8, and L = 12 gives 1024.
      const int b = std::min(std::max(L, 0), 10);
      inc->assign(size_t(1) << b, P(0));
      *dims = 2;
      // Stops one short so the last entry stays zero. For positions 010, z from 1 to 2 goes from
      // (1,0) to (0,1), giving the increment (-1,1).
      for (uint64_t z = 0; z + 1 < inc->size(); ++z) {
        const KolvaPoint lo = refZToPoint(at, z), hi = refZToPoint(at, z + 1);
        for (int k = 0; k < 5; ++k) {
          (*inc)[z][k] = hi[k] - lo[k];
          // The dimension count is the highest axis that moves plus one, but at least 2.
          if ((*inc)[z][k] != 0) *dims = std::max(*dims, k + 1);
        }
      }
    };
    auto expectTable = [&](const KolvaFastLoopTable* t, int L) {
      std::vector<KolvaPoint> want;
      int dims = 0;
      reference(L, &want, &dims);
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(t->n, int(want.size())) << "L " << L;
      EXPECT_EQ(t->dims, dims) << "L " << L;
      for (size_t z = 0; z < want.size(); ++z) ASSERT_POINT(t->increments[z], want[z]) << "L " << L << " z " << z;
    };
    // Level H uses the table built for H - 1, so level 0 asks for L = -1. These tables belong to
    // the file and are not freed here, unlike those created in the next loop.
    for (int H = 0; H <= maxh; ++H) expectTable(f->fastloop[H], H - 1);
    for (int L = maxh; L <= maxh + 12; ++L) {
      KolvaFastLoopTable* t = KolvaCreateFastLoopTable(f, L, nullptr);
      expectTable(t, L);
      KolvaFreeFastLoopTable(f, t);
    }
    KolvaClose(f);
    // A fatal assertion inside the lambda leaves only the lambda, so this check is what ends the
    // test after a bad pattern.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(FastLoopTables, SizesAndDims) {
  KolvaFile* f = openPattern("V000000000000000", 4);  // one axis, 15 positions
  ASSERT_NE(f, nullptr);
  int mem = 0;
  for (int L : {-1, 0}) {
    KolvaFastLoopTable* t = KolvaCreateFastLoopTable(f, L, &mem);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->n, 1);
    EXPECT_POINT(t->increments[0], P(0));
    // mem is not reset between the two calls, yet it must be 32 both times, so the size is
    // assigned rather than added up.
    EXPECT_EQ(mem, 12 + 20);
    KolvaFreeFastLoopTable(f, t);
  }
  KolvaFastLoopTable* t = KolvaCreateFastLoopTable(f, 12, nullptr);
  ASSERT_NE(t, nullptr);
  // Level 12 would need 4096 entries, but the table is capped at 1024. On one axis each move is
  // one step, and the final entry is zero.
  EXPECT_EQ(t->n, 1024);
  EXPECT_EQ(t->dims, 2);  // at least 2 even for one axis
  EXPECT_POINT(t->increments[0], P(1));
  EXPECT_POINT(t->increments[1023], P(0));
  KolvaFreeFastLoopTable(f, t);
  // Freeing a null table must be accepted.
  KolvaFreeFastLoopTable(f, nullptr);
  KolvaClose(f);
}
