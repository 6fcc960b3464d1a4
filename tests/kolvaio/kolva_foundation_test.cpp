/*
 * Checks the foundation functions on fixed inputs with known results: sample type codes and sizes,
 * point and box arithmetic, path handling, bit and sample copies, and the default memory, log and
 * fatal-error hooks. The two copy routines are also run on many seeded random layouts against slow
 * references written here, which work one bit or one point at a time. Both references read bits
 * through bitOf; the sample one draws its layouts from randomGrid and maps points to samples with
 * gridIndex. Messages are checked through LogCapture or captured standard error, and fatal errors
 * run in a child process because they end it.
 */
#include "kolvaio/kolva_foundation.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/kolva_test_log.h"
#include "tests/support/kolva_test_support.h"

using KolvaTest::LogCapture;
using KolvaTest::TempDir;

namespace {

// Axes left out become 0, which suits coordinates and shifts. Sample counts need their 1s spelled
// out, as in P(8, 1, 1, 1, 1), because a single 0 makes the product of the sizes 0.
KolvaPoint P(int a, int b = 0, int c = 0, int d = 0, int e = 0) { return KolvaPoint{{a, b, c, d, e}}; }

// Compares axis by axis so that a failure names the axis that differs.
void expectPoint(KolvaPoint p, KolvaPoint want) {
  for (int k = 0; k < 5; ++k) EXPECT_EQ(p[k], want[k]) << "axis " << k;
}

// Bits are numbered from the least significant bit of byte 0 upwards: bit 10 is bit 2 of byte 1,
// since 10 >> 3 is 1 and 10 & 7 is 2. The references below set bits by the same numbering.
bool bitOf(const std::vector<uint8_t>& b, int64_t i) { return (b[size_t(i >> 3)] >> (i & 7)) & 1; }

}  // namespace

// ---------------------------------------------------------------------------
// Sample types and numbers

TEST(SampleTypes, ParseDTypeTexts) {
  // The expected codes carry the bit count in their low part, with 0x20000 added for signed
  // integers and 0x10000 for floats: int16 is 0x20000 + 0x10. A name that lacks a bit count, such
  // as int or double, gives 0, as do bit1 and the empty text.
  struct Case {
    const char* text;
    KolvaDType code;
  } cases[] = {{"uint8", 0x8},      {"int8", 0x20008},     {"uint16", 0x10},    {"int16", 0x20010},
               {"uint32", 0x20},    {"int32", 0x20020},    {"float32", 0x10020}, {"float64", 0x10040},
               {"ufloat32", 0x10020}, {"uint12", 12},      {"int", 0},          {"float", 0},
               {"double", 0},       {"", 0},               {"uint", 0},         {"bit1", 0}};
  for (const auto& c : cases) EXPECT_EQ(KolvaParseDType(c.text), c.code) << c.text;
  EXPECT_EQ(KolvaParseDType(nullptr), 0);
}

TEST(SampleTypes, NumBytesRoundUpToWholeBytes) {
  // 13 one-bit samples need (13 + 7) / 8 = 2 bytes, as many as 16 do. For int32 the factors
  // multiply: 3 components * 5 samples * 32 bits = 480 bits, or 60 bytes.
  EXPECT_EQ(KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, 13), 2);
  EXPECT_EQ(KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, 16), 2);
  EXPECT_EQ(KolvaGetNumBytes(KOLVA_DTYPE_INT32, 3, 5), 60);
  EXPECT_EQ(KolvaGetNumBits(KOLVA_DTYPE_INT32, 3, 5), 480);
  // Grids beyond 2^31 samples.
  EXPECT_EQ(KolvaGetNumBytes(KOLVA_DTYPE_FLOAT32, 1, int64_t(1) << 33), int64_t(1) << 35);
}

TEST(SampleTypes, SmallNumberHelpers) {
  // 65536 grows by 65536 / 4096 = 16, by 65536 / 16384 = 4 and by a constant 11. For INT32_MAX
  // such a sum would not fit 32 bits, so the result stops at INT32_MAX.
  EXPECT_EQ(KolvaCompressBound(0), 11);
  EXPECT_EQ(KolvaCompressBound(65536), 65536 + 16 + 4 + 11);
  EXPECT_EQ(KolvaCompressBound(INT32_MAX), INT32_MAX);
  // Inputs below 1 give 1 and an exact power gives itself. Just above 2^30 the next power, 2^31,
  // does not fit an int32_t, and the result is 0.
  const int32_t pow2[][2] = {{0, 1}, {1, 1}, {3, 4}, {4, 4}, {5, 8}, {-7, 1}, {1 << 30, 1 << 30}, {(1 << 30) + 1, 0}};
  for (const auto& c : pow2) EXPECT_EQ(KolvaNextPowerOfTwo(c[0]), c[1]) << c[0];
  // The logarithm is rounded down, so 3 gives 1. An input of 0 gives 0, although it has no
  // logarithm.
  const uint64_t logs[][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {1024, 10}, {~uint64_t(0), 63}};
  for (const auto& c : logs) EXPECT_EQ(KolvaLog2(c[0]), int32_t(c[1])) << c[0];
}

TEST(SampleTypes, RandomStaysInUnitInterval) {
  for (int i = 0; i < 100000; ++i) {
    // Both ends of the interval are accepted. ASSERT leaves the test at the first bad value
    // instead of printing a message per iteration.
    double r = KolvaRandom();
    ASSERT_GE(r, 0.0);
    ASSERT_LE(r, 1.0);
  }
}

// ---------------------------------------------------------------------------
// Points and boxes

TEST(Points, ArithmeticIsSixtyFourBitWhereItCounts) {
  // A stride is the product of the sizes before it: 1, 4, 4 * 3 = 12, 12 * 2 = 24, 24 * 5 = 120.
  // One more step, 120 * 7, gives the 840 of KolvaPointProduct.
  expectPoint(KolvaPointStride(P(4, 3, 2, 5, 7)), P(1, 4, 12, 24, 120));
  EXPECT_EQ(KolvaPointProduct(P(4, 3, 2, 5, 7)), 840);
  EXPECT_EQ(KolvaPointProduct(P(4, 0, 2, 5, 7)), 0);
  // 65536 * 65536 already exceeds 32 bits, so the factors must be widened before they are
  // multiplied. The dot product below has the same need for its 2^32 + 1.
  EXPECT_EQ(KolvaPointProduct(P(65536, 65536, 4, 1, 1)), int64_t(1) << 34);
  EXPECT_EQ(KolvaPointDot(P(1, 2, 3), P(10, 100, 1000)), 3210);
  EXPECT_EQ(KolvaPointDot(P(65536, 1), P(65536, 1)), (int64_t(1) << 32) + 1);
  EXPECT_TRUE(KolvaPointEqual(KolvaPointFill(3), P(3, 3, 3, 3, 3)));
  EXPECT_FALSE(KolvaPointEqual(KolvaPointFill(3), P(3, 3, 3, 3, 4)));
}

TEST(Points, ScanfPoint) {
  KolvaPoint p;
  // The result is true from two numbers on. One number still fills x, so a false result does not
  // mean that nothing was read.
  EXPECT_FALSE(KolvaScanfPoint("7", &p));
  expectPoint(p, P(7));
  EXPECT_TRUE(KolvaScanfPoint("7 8", &p));
  expectPoint(p, P(7, 8));
  // The point is full after five numbers; the sixth is ignored and does not make the call fail.
  EXPECT_TRUE(KolvaScanfPoint(" 1 2 3 4 5 6", &p));
  expectPoint(p, P(1, 2, 3, 4, 5));
  EXPECT_FALSE(KolvaScanfPoint("", &p));
  EXPECT_FALSE(KolvaScanfPoint(nullptr, &p));
  // The point held 1 2 3 4 5 before the two failing calls, so zeros here show that old coordinates
  // do not survive input without a number.
  expectPoint(p, P(0));
  // A number that does not fit 32 bits ends the reading.
  EXPECT_FALSE(KolvaScanfPoint("1 99999999999 3", &p));
  expectPoint(p, P(1));
}

TEST(Boxes, ScanfBoxCases) {
  KolvaBox b;
  EXPECT_TRUE(KolvaScanfBox("0 10 0 20", &b));
  // The text gives minimum and maximum axis by axis, while KolvaBoxMake takes the five minima
  // first and then the five maxima. Axes the text does not name run from 0 to 0.
  EXPECT_TRUE(KolvaBoxEqual(b, KolvaBoxMake(0, 0, 0, 0, 0, 10, 20, 0, 0, 0)));
  EXPECT_TRUE(KolvaScanfBox("0 511 0 511 0 255 ", &b));
  EXPECT_TRUE(KolvaBoxEqual(b, KolvaBoxMake(0, 0, 0, 0, 0, 511, 511, 255, 0, 0)));
  // In turn: an odd count of numbers, a single axis, a minimum above its maximum, no text, a
  // negative coordinate, a number beyond 32 bits and a word in place of a number.
  const char* bad[] = {"0 10 0", "0 10", "5 1 0 0", "", "-1 3 0 0", "0 4294967296 0 1", "x 1 2 3"};
  for (const char* t : bad) {
    // The box starts out valid, so the comparison below shows that a failed read writes the
    // invalid box instead of leaving the old one.
    b = KolvaBoxMake(0, 0, 0, 0, 0, 1, 1, 1, 1, 1);
    EXPECT_FALSE(KolvaScanfBox(t, &b)) << t;
    EXPECT_TRUE(KolvaBoxEqual(b, KolvaBoxInvalid())) << t;
  }
  EXPECT_FALSE(KolvaScanfBox(nullptr, &b));
}

TEST(Boxes, Relations) {
  // Maxima are inclusive. Box a covers x = 0..9, so face, starting at 9, shares one column with
  // it, while apart, starting at 10, lies right next to it without a common point.
  KolvaBox a = KolvaBoxMake(0, 0, 0, 0, 0, 9, 9, 0, 0, 0);
  KolvaBox face = KolvaBoxMake(9, 0, 0, 0, 0, 15, 9, 0, 0, 0);
  KolvaBox apart = KolvaBoxMake(10, 0, 0, 0, 0, 15, 9, 0, 0, 0);
  EXPECT_TRUE(KolvaBoxIntersectsBox(a, face));
  EXPECT_FALSE(KolvaBoxIntersectsBox(a, apart));
  EXPECT_FALSE(KolvaBoxIsValid(KolvaBoxIntersection(a, apart)));
  EXPECT_TRUE(KolvaBoxEqual(KolvaBoxIntersection(a, face), KolvaBoxMake(9, 0, 0, 0, 0, 9, 9, 0, 0, 0)));
  EXPECT_TRUE(KolvaBoxEqual(KolvaBoxUnion(a, apart), KolvaBoxMake(0, 0, 0, 0, 0, 15, 9, 0, 0, 0)));
  EXPECT_TRUE(KolvaBoxContainsBox(KolvaBoxUnion(a, apart), a));
  EXPECT_FALSE(KolvaBoxContainsBox(a, face));
  EXPECT_TRUE(KolvaBoxContainsPoint(a, P(9, 0)));
  EXPECT_FALSE(KolvaBoxContainsPoint(a, P(9, 10)));
  // With inclusive bounds a size is max - min + 1: 15 - 9 + 1 = 7 and 9 - 0 + 1 = 10. An axis
  // running from 0 to 0 counts as 1, so the product of the sizes remains a sample count.
  expectPoint(KolvaBoxSize(face), P(7, 10, 1, 1, 1));
  EXPECT_FALSE(KolvaBoxIsValid(KolvaBoxInvalid()));
  EXPECT_TRUE(KolvaBoxIsValid(KolvaBoxMake(0, 0, 0, 0, 0, 0, 0, 0, 0, 0)));
}

// ---------------------------------------------------------------------------
// Paths

TEST(Paths, MakeDirsCreatesEveryLevel) {
  TempDir tmp;
  char cwd[4096];
  // The relative paths below need the temporary folder as working directory. The old one is saved
  // here and restored before the absolute paths are tried; between the two chdir calls stand
  // EXPECTs, which do not leave the test, so a failed check cannot skip the restore.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  EXPECT_TRUE(KolvaMakeDirs("a/b/c/"));
  EXPECT_TRUE(KolvaTest::fileExists("a/b/c"));
  EXPECT_TRUE(KolvaMakeDirs("a/b/c/"));  // already there
  // A backslash separates folders just as a slash does: this makes x and then y inside it, not one
  // folder with a backslash in its name.
  EXPECT_TRUE(KolvaMakeDirs("x\\y"));
  EXPECT_TRUE(KolvaTest::fileExists("x/y"));
  ASSERT_EQ(chdir(cwd), 0);

  // Absolute paths create their intermediate folders too.
  EXPECT_TRUE(KolvaMakeDirs((tmp.path() + "/p/q/r").c_str()));
  EXPECT_TRUE(KolvaTest::fileExists(tmp.file("p/q/r")));

  EXPECT_FALSE(KolvaMakeDirs("/"));
  EXPECT_FALSE(KolvaMakeDirs(""));
  EXPECT_FALSE(KolvaMakeDirs(nullptr));
  // A regular file stands where a folder would be needed, so no level below it can be made.
  ASSERT_TRUE(KolvaTest::writeFileBytes(tmp.file("plain"), {1}));
  EXPECT_FALSE(KolvaMakeDirs(tmp.file("plain/sub").c_str()));
  EXPECT_FALSE(KolvaMakeDirs(std::string(2000, 'a').c_str()));
}

TEST(Paths, SplitPath) {
  char folder[1024], name[1024];
  // The split is at the last slash or backslash, and that separator goes to neither part. /top
  // therefore yields an empty folder, the same as a plain name does, and a caller cannot tell the
  // two apart from the outputs.
  ASSERT_TRUE(KolvaSplitPath("C:/data/volume.idx", folder, name));
  EXPECT_STREQ(folder, "C:/data");
  EXPECT_STREQ(name, "volume.idx");
  ASSERT_TRUE(KolvaSplitPath("d\\e\\f.bin", folder, name));
  EXPECT_STREQ(folder, "d\\e");
  EXPECT_STREQ(name, "f.bin");
  ASSERT_TRUE(KolvaSplitPath("plain.idx", folder, name));
  EXPECT_STREQ(folder, "");
  EXPECT_STREQ(name, "plain.idx");
  ASSERT_TRUE(KolvaSplitPath("/top", folder, name));
  EXPECT_STREQ(folder, "");
  EXPECT_STREQ(name, "top");
  EXPECT_FALSE(KolvaSplitPath("", folder, name));
  // 1500 characters cannot fit the 1024-byte outputs; the path is refused, not cut short.
  EXPECT_FALSE(KolvaSplitPath(std::string(1500, 'x').c_str(), folder, name));
}

// ---------------------------------------------------------------------------
// Bit copies

TEST(CopyBits, FourBitSamplesAtAnOddOffset) {
  // The low half of a byte comes first, so 0x21 holds the sample 1 followed by the sample 2.
  std::vector<uint8_t> src = {0x21, 0x43, 0x65};  // nibbles 1..6
  std::vector<uint8_t> dst = {0xFA, 0xFF, 0xFF};
  KolvaCopyBits(4, 1, 3, dst.data(), 1, src.data(), 0);
  // Destination bits 0..3 kept (0xA), bits 4..15 are source bits 0..11.
  EXPECT_EQ(dst[0], 0x1A);
  // Byte 1 takes sample 2 in its low half and sample 3 in its high half, which gives 0x32. The
  // copy ends there, so byte 2 keeps its old value.
  EXPECT_EQ(dst[1], 0x32);
  EXPECT_EQ(dst[2], 0xFF);
}

TEST(CopyBits, MatchesBitByBitReference) {
  // The fixed seed repeats the same cases in each run, so a failing iteration can be reproduced.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    int bits = 1 + int(rng() % 24);
    int ndtype = 1 + int(rng() % 3);
    int64_t s = bits * ndtype;
    int64_t n = rng() % 40, so = rng() % 30, dof = rng() % 30;
    // Room for n + 40 samples, rounded up to whole bytes with one to spare. Both offsets stay
    // below 30, so offset + n samples fit in either buffer.
    size_t bytes = size_t((s * (n + 40) + 7) / 8 + 1);
    std::vector<uint8_t> src(bytes), dst(bytes);
    for (auto& b : src) b = uint8_t(rng());
    for (auto& b : dst) b = uint8_t(rng());
    // The reference starts from the random destination and changes just the n * s addressed bits.
    // Comparing whole buffers then also catches a copy that disturbs bits before or after its
    // range.
    std::vector<uint8_t> want = dst;
    for (int64_t i = 0; i < n * s; ++i) {
      int64_t d = dof * s + i, r = so * s + i;
      uint8_t m = uint8_t(1u << (d & 7));
      want[size_t(d >> 3)] = bitOf(src, r) ? (want[size_t(d >> 3)] | m) : (want[size_t(d >> 3)] & ~m);
    }
    KolvaCopyBits(bits, ndtype, n, dst.data(), dof, src.data(), so);
    ASSERT_EQ(dst, want) << "bits " << bits << " ndtype " << ndtype << " n " << n << " src " << so << " dst "
                         << dof;
  }
}

// ---------------------------------------------------------------------------
// Sample copies between grids

namespace {

// A grid in the form KolvaCopySamples takes: box holds the coordinates covered, shift the spacing
// per axis as a power of two and dims the samples per axis. data is packed by bits and mask has
// one bit per sample; hasMask decides whether the mask or a null pointer is passed on.
struct TestGrid {
  KolvaBox box;
  KolvaPoint shift, dims;
  std::vector<uint8_t> data, mask;
  bool hasMask = false;
};

// Clamps the point into the grid box, rounds it down to a sample and counts samples with x running
// fastest. With min 2, shift 1 and 4 samples the box ends at 8: x = 5 gives (5 - 2) >> 1 = 1, and
// x = 10 is clamped to 8 and gives 3.
int64_t gridIndex(const TestGrid& g, KolvaPoint p) {
  int64_t idx = 0, stride = 1;
  for (int k = 0; k < 5; ++k) {
    int64_t c = p[k];
    if (c < g.box.min[k]) c = g.box.min[k];
    if (c > g.box.max[k]) c = g.box.max[k];
    idx += ((c - g.box.min[k]) >> g.shift[k]) * stride;
    stride *= g.dims[k];
  }
  return idx;
}

TestGrid randomGrid(std::mt19937& rng, int sampleBits, int axes) {
  TestGrid g;
  for (int k = 0; k < 5; ++k) {
    bool used = k < axes;
    g.shift[k] = used ? int(rng() % 3) : 0;
    g.dims[k] = used ? 1 + int(rng() % 5) : 1;
    g.box.min[k] = used ? int(rng() % 6) : 0;
    // The maximum is the coordinate of the last sample, so box and dims agree: min 2, 3 samples
    // and shift 2 end at 2 + (2 << 2) = 10. A larger maximum would let gridIndex run past the
    // data.
    g.box.max[k] = g.box.min[k] + ((g.dims[k] - 1) << g.shift[k]);
  }
  int64_t n = KolvaPointProduct(g.dims);
  g.data.resize(size_t((n * sampleBits + 7) / 8));
  for (auto& b : g.data) b = uint8_t(rng());
  g.mask.resize(size_t((n + 7) / 8));
  for (auto& b : g.mask) b = uint8_t(rng());
  g.hasMask = rng() % 2;
  return g;
}

}  // namespace

TEST(CopySamples, MatchesPointByPointReference) {
  std::mt19937 rng(11);
  // Bits per component and number of components. The products run from 1 to 96 bits and include
  // sizes below a byte, whole bytes and 12 bits, where samples straddle byte borders.
  const int sizes[][2] = {{1, 1}, {4, 1}, {8, 1}, {4, 3}, {16, 1}, {8, 3}, {32, 1}, {8, 6}, {64, 1}, {32, 3}, {12, 1}};
  for (int iter = 0; iter < 1500; ++iter) {
    int bits = sizes[iter % 11][0], ndtype = sizes[iter % 11][1];
    int s = bits * ndtype;
    int axes = 1 + int(rng() % 5);
    TestGrid src = randomGrid(rng, s, axes), dst = randomGrid(rng, s, axes);
    KolvaBox box;
    KolvaPoint step;
    for (int k = 0; k < 5; ++k) {
      bool used = k < axes;
      step[k] = used ? 1 + int(rng() % 4) : 1;
      box.min[k] = used ? int(rng() % 8) : 0;
      // The extent added to the minimum is -1 to 12. With -1 the maximum falls below the minimum,
      // and one such axis leaves the whole box without points.
      box.max[k] = used ? box.min[k] + int(rng() % 14) - 1 : 0;  // sometimes empty
    }
    if (iter % 4 == 0) {
      // Unit steps and spacings inside both grids: whole runs move at once.
      for (int k = 0; k < 5; ++k) {
        // Setting the shift to 0 calls for new maxima, because randomGrid computed the old ones
        // for its own spacing. The sample counts, and with them the data sizes, stay as they are.
        src.shift[k] = dst.shift[k] = 0;
        src.box.max[k] = src.box.min[k] + src.dims[k] - 1;
        dst.box.max[k] = dst.box.min[k] + dst.dims[k] - 1;
        step[k] = 1;
      }
      box = KolvaBoxIntersection(src.box, dst.box);
    }
    TestGrid want = dst;
    bool empty = false;
    for (int k = 0; k < 5; ++k) empty |= box.min[k] > box.max[k];
    if (!empty) {
      KolvaPoint p;
      // The order of the loops matters, with x innermost and coordinates rising: several points
      // can be clamped or rounded to one destination sample, and the last one visited decides its
      // value.
      for (p[4] = box.min[4]; p[4] <= box.max[4]; p[4] += step[4])
        for (p[3] = box.min[3]; p[3] <= box.max[3]; p[3] += step[3])
          for (p[2] = box.min[2]; p[2] <= box.max[2]; p[2] += step[2])
            for (p[1] = box.min[1]; p[1] <= box.max[1]; p[1] += step[1])
              for (p[0] = box.min[0]; p[0] <= box.max[0]; p[0] += step[0]) {
                int64_t si = gridIndex(src, p), di = gridIndex(dst, p);
                if (!src.hasMask || bitOf(src.mask, si)) {
                  for (int b = 0; b < s; ++b) {
                    int64_t d = di * s + b;
                    uint8_t m = uint8_t(1u << (d & 7));
                    if (bitOf(src.data, si * s + b))
                      want.data[size_t(d >> 3)] |= m;
                    else
                      want.data[size_t(d >> 3)] &= uint8_t(~m);
                  }
                }
                // This is set even when the source bit was clear: the destination mask records
                // which points were visited, not which received data.
                if (dst.hasMask) want.mask[size_t(di >> 3)] |= uint8_t(1u << (di & 7));
              }
    }
    TestGrid got = dst;
    // Success is expected for an empty box too, in which case the result must equal the
    // destination as it was.
    ASSERT_TRUE(KolvaCopySamples(bits, ndtype, box, step, got.box, got.shift, got.dims, got.data.data(),
                                 got.hasMask ? got.mask.data() : nullptr, src.box, src.shift, src.dims,
                                 src.data.data(), src.hasMask ? src.mask.data() : nullptr));
    ASSERT_EQ(got.data, want.data) << "iteration " << iter << " sample bits " << s;
    ASSERT_EQ(got.mask, want.mask) << "iteration " << iter;
  }
}

TEST(CopySamples, ClearSourceBitmaskCopiesNothingButMarksVisited) {
  KolvaBox box = KolvaBoxMake(0, 0, 0, 0, 0, 7, 0, 0, 0, 0);
  KolvaPoint one = KolvaPointFill(1), zero = KolvaPointFill(0), dims = P(8, 1, 1, 1, 1);
  std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6, 7, 8}, dst(8, 0xEE);
  uint8_t srcMask = 0, dstMask = 0;
  // The step of 2 visits x = 0, 2, 4 and 6, whose bits add up to 1 + 4 + 16 + 64 = 0x55 in the
  // destination mask. The source mask is 0, so the 0xEE bytes stay.
  ASSERT_TRUE(KolvaCopySamples(KOLVA_DTYPE_UINT8, 1, box, P(2, 1, 1, 1, 1), box, zero, dims, dst.data(), &dstMask,
                               box, zero, dims, src.data(), &srcMask));
  EXPECT_EQ(dst, std::vector<uint8_t>(8, 0xEE));
  EXPECT_EQ(dstMask, 0x55);  // x = 0, 2, 4, 6
  (void)one;
}

TEST(CopySamples, PointsOutsideAGridAreClamped) {
  // Destination x = 1..3, source x = 0..3: x = 0 lands on destination x = 1,
  // which then receives source sample 1.
  KolvaPoint zero = KolvaPointFill(0);
  std::vector<uint8_t> src = {10, 11, 12, 13}, dst = {0, 0, 0};
  std::vector<uint8_t> trace;
  ASSERT_TRUE(KolvaCopySamples(KOLVA_DTYPE_UINT8, 1, KolvaBoxMake(0, 0, 0, 0, 0, 0, 0, 0, 0, 0), KolvaPointFill(1),
                               KolvaBoxMake(1, 0, 0, 0, 0, 3, 0, 0, 0, 0), zero, P(3, 1, 1, 1, 1), dst.data(), nullptr,
                               KolvaBoxMake(0, 0, 0, 0, 0, 3, 0, 0, 0, 0), zero, P(4, 1, 1, 1, 1), src.data(),
                               nullptr));
  EXPECT_EQ(dst, (std::vector<uint8_t>{10, 0, 0}));  // after x = 0 alone
  ASSERT_TRUE(KolvaCopySamples(KOLVA_DTYPE_UINT8, 1, KolvaBoxMake(0, 0, 0, 0, 0, 3, 0, 0, 0, 0), KolvaPointFill(1),
                               KolvaBoxMake(1, 0, 0, 0, 0, 3, 0, 0, 0, 0), zero, P(3, 1, 1, 1, 1), dst.data(), nullptr,
                               KolvaBoxMake(0, 0, 0, 0, 0, 3, 0, 0, 0, 0), zero, P(4, 1, 1, 1, 1), src.data(),
                               nullptr));
  EXPECT_EQ(dst, (std::vector<uint8_t>{11, 12, 13}));
}

TEST(CopySamples, RefusesInvalidGridsAndSteps) {
  KolvaBox ok = KolvaBoxMake(0, 0, 0, 0, 0, 3, 0, 0, 0, 0);
  KolvaPoint zero = KolvaPointFill(0), one = KolvaPointFill(1), dims = P(4, 1, 1, 1, 1);
  uint8_t a[4] = {1, 2, 3, 4}, b[4] = {0, 0, 0, 0};
  EXPECT_FALSE(KolvaCopySamples(8, 1, ok, one, KolvaBoxInvalid(), zero, dims, b, nullptr, ok, zero, dims, a, nullptr));
  EXPECT_FALSE(KolvaCopySamples(8, 1, ok, one, ok, zero, dims, b, nullptr, KolvaBoxInvalid(), zero, dims, a, nullptr));
  // A step of 0 would not get past the first point, and the shift of 40 in the next call is wider
  // than a 32-bit coordinate. Both are refused before a byte is written, as the sum over b shows.
  EXPECT_FALSE(KolvaCopySamples(8, 1, ok, zero, ok, zero, dims, b, nullptr, ok, zero, dims, a, nullptr));
  EXPECT_FALSE(KolvaCopySamples(8, 1, ok, one, ok, P(40), dims, b, nullptr, ok, zero, dims, a, nullptr));
  EXPECT_EQ(b[0] + b[1] + b[2] + b[3], 0);
  // An empty iteration box copies nothing and succeeds.
  EXPECT_TRUE(KolvaCopySamples(8, 1, KolvaBoxInvalid(), one, ok, zero, dims, b, nullptr, ok, zero, dims, a, nullptr));
  EXPECT_EQ(b[0], 0);
}

// ---------------------------------------------------------------------------
// Default hooks, start and end

TEST(DefaultMemoryHook, AllocatesResizesAndFrees) {
  LogCapture log;
  // One function covers the life of a block: a null pointer allocates, a block with a new size is
  // resized and keeps its contents, and size 0 frees it and returns null. After that last call p
  // must not be used again.
  char* p = static_cast<char*>(KolvaDefaultMalloc(__FILE__, __LINE__, nullptr, 16));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "0123456789abcdef", 16);
  p = static_cast<char*>(KolvaDefaultMalloc(__FILE__, __LINE__, p, 64));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0);
  EXPECT_EQ(KolvaDefaultMalloc(__FILE__, __LINE__, p, 0), nullptr);
  EXPECT_EQ(KolvaDefaultMalloc(__FILE__, __LINE__, nullptr, 0), nullptr);
  EXPECT_EQ(KolvaDefaultMalloc(__FILE__, __LINE__, nullptr, -5), nullptr);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(DefaultMemoryHook, TooBigIsRefusedAndTheOldBlockKept) {
  LogCapture log;
  char* p = static_cast<char*>(KOLVA_MALLOC(8));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "kolva!!", 8);
  // A refused resize returns null and leaves the old block alive in the caller's hands. Assigning
  // the result to p would lose it; p is still read and then freed below.
  EXPECT_EQ(KolvaDefaultMalloc(__FILE__, __LINE__, p, INT64_MAX), nullptr);
  EXPECT_EQ(KolvaDefaultMalloc(__FILE__, __LINE__, nullptr, int64_t(1) << 50), nullptr);
  EXPECT_EQ(log.count("KOLVAIO ERROR Requested to allocate memory too big for the current OS"), 2) << log.dump();
  EXPECT_STREQ(p, "kolva!!");
  KOLVA_FREE(p);
  // A 4 GiB block is fine on this platform.
  void* big = KolvaDefaultMalloc(__FILE__, __LINE__, nullptr, int64_t(1) << 32);
  EXPECT_NE(big, nullptr);
  KOLVA_FREE(big);
}

#if !defined(__SANITIZE_ADDRESS__)
// Left out under AddressSanitizer, whose allocator by default ends the program on such a request
// instead of returning null.
TEST(DefaultMemoryHook, FailedAllocationLogsItsSizeInKilobytes) {
  LogCapture log;
  // 2^46 bytes: below the address-space cap, above what the machine grants.
  EXPECT_EQ(KolvaDefaultMalloc(__FILE__, __LINE__, nullptr, int64_t(1) << 46), nullptr);
  EXPECT_EQ(log.count("KOLVAIO ERROR Cannot malloc memory of size 0kb"), 1) << log.dump();
}
#endif

TEST(DefaultLogHook, WritesOneFormattedLineToStandardError) {
  testing::internal::CaptureStderr();
  KolvaDefaultLog("some/file.cpp", 12, "NKOLVAIO", "INFO", "value %d of %s", 42, "x");
  std::string out = testing::internal::GetCapturedStderr();
  // The line starts with a number with three decimals, followed by category, level and the
  // formatted text. The file argument does not appear in it.
  EXPECT_TRUE(testing::internal::RE::FullMatch(out, "[0-9]+\\.[0-9]{3} NKOLVAIO  INFO value 42 of x\n")) << out;
  EXPECT_EQ(out.find("file.cpp"), std::string::npos);

  testing::internal::CaptureStderr();
  KolvaDefaultLog("f", 1, "QUERY", "ERROR", "%s", std::string(3000, 'z').c_str());
  out = testing::internal::GetCapturedStderr();
  // 3000 characters are cut to a bounded line. The line end has to survive the cut, or the next
  // message would continue on the same line.
  EXPECT_LT(out.size(), 1100u);
  EXPECT_EQ(out.back(), '\n');
}

TEST(FatalErrors, RaiseErrorLogsAndExitsWithMinusOne) {
  // An exit code of -1 reaches the parent as its low 8 bits, 255. EXPECT_EXIT runs the statement
  // in a child process, so the test program itself goes on.
  EXPECT_EXIT(KolvaRaiseError("kolvaio/x.cpp", 3, "bad %d", 7), testing::ExitedWithCode(255),
              "NKOLVIIO ERROR KolvaRaiseError at kolvaio/x.cpp. Error message: bad 7");
}

TEST(FatalErrors, AssertionCallsTheHookWithTheExpression) {
  // The macro hands on the source text of its expression as the message, so the failed condition
  // can be read in the output.
  EXPECT_EXIT(
      {
        int flat = 1;
        KOLVA_ASSERT(flat == 2);
      },
      testing::ExitedWithCode(255), "Error message: flat == 2");
}

TEST(StartAndEnd, InitializeLogsOnceAndShutdownOnce) {
  LogCapture log;
  // The first call logs and the second returns 1 without logging, which is why three lines are
  // expected after both. Shutdown follows the same rule further down.
  EXPECT_EQ(KolvaInitialize(), 1);
  EXPECT_EQ(KolvaInitialize(), 1);
  ASSERT_EQ(log.lines().size(), 3u) << log.dump();
  // rfind with position 0 tests whether the text starts with the given prefix, without searching
  // further along.
  EXPECT_EQ(log.lines()[0].rfind("NKOLVAIO INFO KolvaInitialize()\n*****", 0), 0u) << log.lines()[0];
  // 13 banner lines of 52 characters between the first line and the end.
  std::string banner = log.lines()[0].substr(std::strlen("NKOLVAIO INFO KolvaInitialize()\n"));
  // A banner line counts its 52 characters and a line end, so the whole is 13 * 53 = 689
  // characters.
  EXPECT_EQ(banner.size(), 13u * 53u);
  EXPECT_EQ(log.lines()[1], "NKOLVAIO INFO KOLVA_SVN_REVISION 8746");
  EXPECT_EQ(log.lines()[2], "NKOLVAIO INFO Operating system " + std::to_string(sizeof(void*) * 8) + " bit");
  EXPECT_EQ(KolvaShutdown(), 1);
  EXPECT_EQ(KolvaShutdown(), 1);
  EXPECT_EQ(log.count("NKOLVAIO INFO KolvaShutdown()"), 1) << log.dump();
}
