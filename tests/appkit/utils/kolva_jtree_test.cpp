// JTree on hand-made QueryData: the worked examples of the sweep and the
// simplification, index by index; edge cases of the sweep; the ranges derived
// from the data; world positions and their log line; data intake and the
// setters; and, on random fields of every sample type, the same tree as the
// textbook merge tree and the same simplification as a plain pruning.
#include "appkit/utils/kolva_jtree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tests/appkit/utils/kolva_jtree_testing.h"
#include "tests/support/kolva_merge_tree_reference.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;
using namespace KolvaJTreeTesting;
using KolvaTest::RefArc;
using KolvaTest::RefTree;

namespace {

// Drives a JTree as a caller would and compares what it publishes with trees worked out by hand or
// by a second algorithm. Usually makeTree fixes the range, persistence and noise setting, build
// hands over samples under a version number, waits for the worker and copies the graph under its
// lock, and treeOf turns the copy into sorted grid positions. Order matters: a version already
// taken is refused, and a graph is read after the worker has gone idle. The worked examples
// compare node and arc slots directly, since treeOf hides the array layout.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

class JTreeTest : public ::testing::Test {
 protected:
  // A JTree with automatic range off, the given range and persistence,
  // before any data.
  std::unique_ptr<JTree> makeTree(bool minima, double lo, double hi, double persistence = 0,
                                  bool reduceNoise = false) {
    auto jt = std::make_unique<JTree>(minima);
    // Has to be off before data arrives: with automatic range on, setData replaces the range given
    // here by one derived from the type or the samples.
    jt->setAutoRange(false);
    jt->setRange(lo, hi);
    jt->setPersistence(persistence);
    jt->setReduceNoise(reduceNoise);
    return jt;
  }

  // Gives the tree the data and waits until it is idle.
  template <class T>
  GraphCopy build(JTree& jt, Dims dims, const std::vector<T>& values, int version = 1) {
    // True means the data was taken, so a second build on the same tree needs another version;
    // with the default of 1 twice this expectation fails.
    EXPECT_TRUE(jt.setData(makeData(dims, values, version), true));
    EXPECT_TRUE(waitIdle(jt));
    GraphCopy g = readGraph(jt);
    // Covers the links that treeOf does not look at: it reads the two ends of an arc and ignores
    // the nodes' childArcs and parentArc.
    expectConsistent(g);
    return g;
  }

  // One instance serves all trees of a test, so logText can still hold lines of an earlier tree; a
  // search for an absent line needs clearLog first.
  KolvaTest::TestApplication app;
};

// ---------------------------------------------------------------------------
// Worked examples, index by index

struct ExpectedArc {
  // index is a slot in the graph's arc array, child and parent are slots in its node array, not
  // grid positions. value is the difference between the samples at the two ends.
  int index, child, parent;
  float value;
};

// Pins the array layout as well as the shape of the tree. Pruning leaves slots in place, so
// removed nodes still need an entry to keep the later indices right.
struct Example {
  const char* name;
  bool minima;
  bool autoRange;
  double persistence;
  bool reduceNoise;
  std::vector<int64_t> nodes;     // position of each node, -1 for a removed one
  std::vector<ExpectedArc> arcs;  // arcs in use
  int arcCount;                   // arcs in the array, removed ones included
};

// For maxima the samples are taken downwards: 5 at position 4, 4 at 2 and 3 at 0 start leaves, 1
// at position 1 joins the last two, and 0 at position 3 joins the rest and is the root. That gives
// the nodes {4, 2, 0, 1, 3} and arcs such as 3 - 1 = 2 for arc 0.
TEST_F(JTreeTest, WorkedExamplesGiveTheseNodesAndArcs) {
  const std::vector<float> field = {3, 1, 4, 0, 5};
  // At persistence 2.5 arc 0 (2) goes with its leaf; the join at position 1, left with one child,
  // is dissolved, and arcs 1 and 2 merge into a new arc 4 of 3 + 1 = 4 at the end of the array. At
  // 4.5 with noise reduction that arc goes too, though it ends at the root. The automatic range of
  // 2.5 to 5 admits positions 4, 2 and 0, which do not touch, so there are no arcs.
  const std::vector<Example> examples = {
      {"maxima",
       false,
       false,
       0,
       false,
       {4, 2, 0, 1, 3},
       {{0, 2, 3, 2}, {1, 1, 3, 3}, {2, 3, 4, 1}, {3, 0, 4, 5}},
       4},
      {"persistence 2.5", false, false, 2.5, false, {4, 2, -1, -1, 3}, {{3, 0, 4, 5}, {4, 1, 4, 4}}, 5},
      {"persistence 4.5 reducing noise", false, false, 4.5, true, {4, -1, -1, -1, 3}, {{3, 0, 4, 5}}, 5},
      {"minima", true, false, 0, false, {3, 1, 2, 4}, {{0, 1, 2, 3}, {1, 0, 2, 4}, {2, 2, 3, 1}}, 3},
      {"automatic range", false, true, 0, false, {4, 2, 0}, {}, 0},
  };
  for (const Example& ex : examples) {
    SCOPED_TRACE(ex.name);
    auto jt = makeTree(ex.minima, 0, 5, ex.persistence, ex.reduceNoise);
    // Comes after makeTree has set 0 to 5 but before the data, so the intake replaces that range
    // by 2.5 to 5.
    if (ex.autoRange) jt->setAutoRange(true);
    GraphCopy g = build(*jt, {5, 1, 1}, field);
    ASSERT_EQ(g.nodes.size(), ex.nodes.size());
    for (size_t n = 0; n < ex.nodes.size(); ++n) {
      EXPECT_EQ(bool(g.nodes[n].removed), ex.nodes[n] < 0) << "node " << n;
      if (ex.nodes[n] >= 0) {
        EXPECT_EQ(positionOf(g.nodes[n], {5, 1, 1}), ex.nodes[n]) << "node " << n;
      }
    }
    ASSERT_EQ(int(g.arcs.size()), ex.arcCount);
    // The array size and the number of arcs in use are checked apart because pruned arcs keep
    // their slots: 5 slots but 2 in use at persistence 2.5.
    int inUse = 0;
    for (const JTree::Arc& a : g.arcs) inUse += !a.removed;
    EXPECT_EQ(inUse, int(ex.arcs.size()));
    for (const ExpectedArc& e : ex.arcs) {
      const JTree::Arc& a = g.arcs[e.index];
      EXPECT_FALSE(a.removed) << "arc " << e.index;
      EXPECT_EQ(a.child, e.child) << "arc " << e.index;
      EXPECT_EQ(a.parent, e.parent) << "arc " << e.index;
      EXPECT_EQ(a.value, e.value) << "arc " << e.index;
    }
  }
}

TEST_F(JTreeTest, AutomaticRangeOfTheWorkedExampleIsItsUpperHalf) {
  // Made without makeTree, which would switch automatic range off. For maxima the range runs from
  // the middle of the data range to its top: (0 + 5) / 2 = 2.5 up to 5.
  auto jt = std::make_unique<JTree>(false);
  build(*jt, {5, 1, 1}, std::vector<float>{3, 1, 4, 0, 5});
  double lo, hi;
  jt->getDataRange(lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 5);
  jt->getRange(lo, hi);
  EXPECT_EQ(lo, 2.5);
  EXPECT_EQ(hi, 5);
  // The upper limit is the width of the data range, 5 - 0, not that of the threshold range, which
  // is 2.5.
  jt->getPersistenceRange(lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 5);
}

// ---------------------------------------------------------------------------
// Edge cases of the sweep and the pruning

struct SweepCase {
  // The values are doubles so that one table serves both sample types; they are converted before
  // the build. The expected tree is given in grid positions and so does not depend on the order of
  // the slots.
  const char* name;
  Dims dims;
  std::vector<double> values;  // as int8 when int8 is set, else float
  bool int8;
  double lo, hi, persistence;
  bool reduceNoise;
  RefTree expected;
};

// Pruning takes arcs strictly below the persistence, so 2 against 2 stays. An arc that ends at the
// root is spared unless noise reduction is on; then it can go too, and a root left without
// children goes with it. In the three-leaf field 8, 7 and 6 are all below 10, so nothing remains.
TEST_F(JTreeTest, SweepEdgeCases) {
  // Ties are broken by position: the constant field is taken from sample 5 down to 0, giving one
  // arc of value 0. A sample out of range cuts the grid, as -10 does between the two 4s, and each
  // side gets its own root. The int8 arc is 100 - (-100) = 200, more than int8 can hold, so
  // differences need a wider type.
  const std::vector<SweepCase> cases = {
      {"constant: leaf at the last sample, root at the first",
       {3, 2, 1},
       {7, 7, 7, 7, 7, 7},
       false,
       0,
       10,
       0,
       false,
       {{0, 5}, {{5, 0, 0}}}},
      {"int8 from -100 to 100", {2, 1, 1}, {-100, 100}, true, -128, 127, 0, false, {{0, 1}, {{1, 0, 200}}}},
      {"one sample in range", {3, 1, 1}, {1, 5, 1}, false, 4, 6, 0, false, {{1}, {}}},
      {"two maxima apart",
       {5, 1, 1},
       {5, 4, -10, 4, 6},
       false,
       0,
       10,
       0,
       false,
       {{0, 1, 3, 4}, {{0, 1, 1}, {4, 3, 2}}}},
      {"a join of three",
       {3, 3, 1},
       {0, 9, 0, 8, 1, 7, 0, 0, 0},
       false,
       1,
       10,
       0,
       false,
       {{1, 3, 4, 5}, {{1, 4, 8}, {3, 4, 7}, {5, 4, 6}}}},
      {"a root with three leaves keeps them without noise reduction",
       {3, 3, 1},
       {0, 9, 0, 8, 1, 7, 0, 0, 0},
       false,
       1,
       10,
       10,
       false,
       {{1, 3, 4, 5}, {{1, 4, 8}, {3, 4, 7}, {5, 4, 6}}}},
      {"a root with three leaves goes with the last of them",
       {3, 3, 1},
       {0, 9, 0, 8, 1, 7, 0, 0, 0},
       false,
       1,
       10,
       10,
       true,
       {{}, {}}},
      {"one leaf and its root stay whatever the persistence",
       {2, 1, 1},
       {1, 3},
       false,
       0,
       5,
       100,
       false,
       {{0, 1}, {{1, 0, 2}}}},
      {"one leaf and its root go with noise reduction", {2, 1, 1}, {1, 3}, false, 0, 5, 2.5, true, {{}, {}}},
      {"an arc equal to the persistence stays",
       {2, 1, 1},
       {1, 3},
       false,
       0,
       5,
       2,
       true,
       {{0, 1}, {{1, 0, 2}}}},
      // Leaves 3 and 5 under a join whose parent arc is 4: 3 goes first,
      // the other leaf hangs from the root by 9, which then goes too.
      {"a contraction's arc is pruned next", {4, 1, 1}, {4, 1, 6, -3}, false, -10, 10, 10, true, {{}, {}}},
      {"a contraction's arc under a root stays",
       {4, 1, 1},
       {4, 1, 6, -3},
       false,
       -10,
       10,
       10,
       false,
       {{2, 3}, {{2, 3, 9}}}},
      // Equal arcs: the order of the standard heap operations decides.
      {"equal arcs",
       {5, 1, 1},
       {4, 1, 4, 0, 9},
       false,
       0,
       10,
       3.5,
       false,
       {{0, 3, 4}, {{0, 3, 4}, {4, 3, 9}}}},
  };
  // In the equal-arcs field the leaves at 0 and 2 both hang from the join at 1 by 3. The leaf at 2
  // goes, and the one at 0 then reaches the root at 3 by 3 + 1 = 4.
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto jt = makeTree(false, c.lo, c.hi, c.persistence, c.reduceNoise);
    GraphCopy g;
    if (c.int8) {
      g = build(*jt, c.dims, std::vector<int8_t>(c.values.begin(), c.values.end()));
    } else {
      g = build(*jt, c.dims, std::vector<float>(c.values.begin(), c.values.end()));
    }
    // treeOf sorts what it returns, so the handwritten tree has to be sorted as well before the
    // two can compare equal.
    RefTree expected = c.expected;
    expected.sort();
    EXPECT_EQ(treeOf(g, c.dims), expected) << treeOf(g, c.dims).describe();
  }
}

TEST_F(JTreeTest, NothingInRangeLogsZeroVerticesAndPublishesAnEmptyTree) {
  // All 64 samples are 1 and lie below the range. The empty result still counts as a publication,
  // so changeCount moves and a reader can tell it from a tree not yet built.
  auto jt = makeTree(false, 100, 200);
  GraphCopy g = build(*jt, {4, 4, 4}, std::vector<float>(64, 1.0f), 7);
  EXPECT_TRUE(g.nodes.empty());
  EXPECT_TRUE(g.arcs.empty());
  EXPECT_GT(g.changeCount, 0u);
  const std::string log = app.logText();
  EXPECT_NE(log.find("0 vertices processed in "), std::string::npos) << log;
  EXPECT_NE(log.find("msec (data version=7.0)"), std::string::npos) << log;
}

TEST_F(JTreeTest, SweepLogCountsTheSamplesTaken) {
  // The range takes 3, 4 and 5 and leaves out 1 and 0, so the log must say 3, not the 5 samples of
  // the field.
  auto jt = makeTree(false, 2, 10);
  build(*jt, {5, 1, 1}, std::vector<float>{3, 1, 4, 0, 5}, 3);
  EXPECT_NE(app.logText().find("JTREE  INFO 3 vertices processed in "), std::string::npos) << app.logText();
}

// ---------------------------------------------------------------------------
// Ranges from the data

struct RangeCase {
  // dataMin and dataMax are the expected data range; lo and hi are the threshold range derived
  // from it, its upper half for maxima and its lower half for minima.
  const char* name;
  KolvaDType type;
  bool minima;
  std::vector<double> values;
  double dataMin, dataMax, lo, hi;
};

TEST_F(JTreeTest, AutomaticRangesFollowTheTypeOrTheSamples) {
  // The 8-bit types take the limits of the type, so {7, 8, 9} still gives 0 to 255 with 127.5 as
  // the middle; the others are scanned. In {2, 1, 9} missing the last sample would give 1 to 2.
  // The large uint64 value is exact as a double and would be negative if read as signed. With
  // nothing but NaN the initial -1 to 1 remains.
  const std::vector<RangeCase> cases = {
      {"uint8 maxima, unscanned", 0x8, false, {7, 8, 9}, 0, 255, 127.5, 255},
      {"uint8 minima, unscanned", 0x8, true, {7, 8, 9}, 0, 255, 0, 127.5},
      {"int8 maxima, unscanned", 0x20008, false, {7, 8, 9}, -128, 127, -0.5, 127},
      {"int8 minima, unscanned", 0x20008, true, {7, 8, 9}, -128, 127, -128, -0.5},
      {"float, odd count: the third sample counts", 0x10020, false, {2, 1, 9}, 1, 9, 5, 9},
      {"float, NaN and infinities skipped", 0x10020, true, {kNaN, 3, INFINITY, -2, 5}, -2, 5, -2, 1.5},
      {"int16", 0x20010, false, {-300, 5, 100}, -300, 100, -100, 100},
      {"uint64 as unsigned",
       0x40,
       false,
       {1, 18446744073709549568.0},
       1,
       18446744073709549568.0,
       9223372036854774784.0,
       18446744073709549568.0},
      {"float64 all NaN: the ranges stay", 0x10040, false, {kNaN, kNaN}, -1, 1, -1, 1},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    JTree jt(c.minima);
    const Dims dims{int(c.values.size()), 1, 1};
    QueryData::Ptr d;
    // The codes are those dtypeOf gives for the sample types; the default branch serves 0x10020,
    // float.
    switch (c.type) {
      case 0x8:
        d = makeData(dims, std::vector<uint8_t>(c.values.begin(), c.values.end()), 1);
        break;
      case 0x20008:
        d = makeData(dims, std::vector<int8_t>(c.values.begin(), c.values.end()), 1);
        break;
      case 0x20010:
        d = makeData(dims, std::vector<int16_t>(c.values.begin(), c.values.end()), 1);
        break;
      case 0x40:
        d = makeData(dims, std::vector<uint64_t>{1, 18446744073709549568ull}, 1);
        break;
      case 0x10040:
        d = makeData(dims, std::vector<double>(c.values.begin(), c.values.end()), 1);
        break;
      default:
        d = makeData(dims, std::vector<float>(c.values.begin(), c.values.end()), 1);
        break;
    }
    // Samples that the ranges must not depend on: scanned types would see them.
    ASSERT_TRUE(jt.setData(d, true));
    // The ranges are read before waitIdle: setData has to have derived them by the time it
    // returns, not leave them to the worker.
    double lo, hi;
    jt.getDataRange(lo, hi);
    EXPECT_EQ(lo, c.dataMin);
    EXPECT_EQ(hi, c.dataMax);
    jt.getRange(lo, hi);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
    EXPECT_TRUE(waitIdle(jt));
  }
}

TEST_F(JTreeTest, SwitchingAutomaticRangeOnDerivesTheRangesFromTheData) {
  JTree jt(false);
  jt.setAutoRange(false);
  jt.setRange(0, 1);
  ASSERT_TRUE(jt.setData(makeData({4, 1, 1}, std::vector<int32_t>{10, 30, 20, 50}, 1), true));
  ASSERT_TRUE(waitIdle(jt));
  double lo, hi;
  jt.getRange(lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 1);
  // Works on the data already taken, without another setData: 10 to 50 has its middle at 30, and
  // the new ranges are in force when the call returns.
  EXPECT_TRUE(jt.setAutoRange(true));
  jt.getDataRange(lo, hi);
  EXPECT_EQ(lo, 10);
  EXPECT_EQ(hi, 50);
  jt.getRange(lo, hi);
  EXPECT_EQ(lo, 30);
  EXPECT_EQ(hi, 50);
  ASSERT_TRUE(waitIdle(jt));
  // 30 and 50 are in range and the 20 between them is not, so each stands alone as a node.
  EXPECT_EQ(treeOf(readGraph(jt), {4, 1, 1}).nodes, (std::vector<int64_t>{1, 3}));
  EXPECT_FALSE(jt.setAutoRange(true));
}

TEST_F(JTreeTest, TypedDataRangeClampsTheThresholdAndThePersistence) {
  struct Case {
    const char* name;
    double lo, hi;  // threshold range before
    double min, max;
    bool answer;
    double expectLo, expectHi, expectPersistence;
  };
  // The persistence starts at 21 and is capped at the width of the new data range: 5 - 0 = 5 and 7
  // - 3 = 4, while 0 to 30 leaves it alone. Threshold ends outside the data range move to the
  // nearest bound, so 6 to 9 against 0 to 5 becomes 5 to 5.
  const std::vector<Case> cases = {
      {"range above the new maximum collapses", 6, 9, 0, 5, true, 5, 5, 5},
      {"range inside stays", 2, 4, 0, 30, false, 2, 4, 21},
      {"range cut at both ends", 1, 9, 3, 7, true, 3, 7, 4},
      {"max below min refused", 2, 4, 5, 1, false, 2, 4, 21},
      {"NaN refused", 2, 4, kNaN, 1, false, 2, 4, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JTree jt(false);
    jt.setAutoRange(false);
    jt.setRange(c.lo, c.hi);
    EXPECT_EQ(jt.setDataRange(c.min, c.max), c.answer);
    double lo, hi;
    jt.getRange(lo, hi);
    EXPECT_EQ(lo, c.expectLo);
    EXPECT_EQ(hi, c.expectHi);
    EXPECT_EQ(jt.persistence, c.expectPersistence);
    // False covers both bounds that clamp nothing and bounds that are refused, so the data range
    // is compared only after true.
    if (c.answer) {
      jt.getDataRange(lo, hi);
      EXPECT_EQ(lo, c.min);
      EXPECT_EQ(hi, c.max);
    }
  }
}

// ---------------------------------------------------------------------------
// World positions

TEST_F(JTreeTest, NodesArePublishedInWorldCoordinates) {
  const Dims dims{100, 50, 25};
  std::vector<float> values(dims.count(), 0.0f);
  // The two peaks sit at grid points (3, 4, 5) and (50, 20, 10), with x fastest; the zeros around
  // them are below the range, so neither peak gets an arc.
  values[3 + 100 * (4 + 50 * 5)] = 1;
  values[50 + 100 * (20 + 50 * 10)] = 1;
  auto d = makeData(dims, values, 1);
  // The matrix starts from the unit cube, so a grid index is first divided by its dim: x = 50
  // becomes 50 / 100 * 200 + 10 = 110 and x = 3 becomes 16. In the log line T is the last column
  // and S the step per sample, 200 / 100 = 2.
  d->query2world = Matrix(200, 0, 0, 10, 0, 100, 0, 20, 0, 0, 50, 30, 0, 0, 0, 1);
  auto jt = makeTree(false, 0.5, 2);
  ASSERT_TRUE(jt->setData(d, true));
  ASSERT_TRUE(waitIdle(*jt));
  GraphCopy g = readGraph(*jt);
  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.nodes[0].x, 110);  // the higher position is taken first
  EXPECT_EQ(g.nodes[0].y, 60);
  EXPECT_EQ(g.nodes[0].z, 50);
  EXPECT_EQ(g.nodes[1].x, 16);
  EXPECT_EQ(g.nodes[1].y, 28);
  EXPECT_EQ(g.nodes[1].z, 40);
  EXPECT_NE(app.logText().find("JTREE  INFO transforming vertices, T=10 20 30, S=2 2 2, dims=100 50 25"),
            std::string::npos)
      << app.logText();
}

// ---------------------------------------------------------------------------
// Data intake and setters

TEST_F(JTreeTest, DataThatCannotBeTakenIsRefused) {
  struct Case {
    const char* name;
    std::function<void(QueryData&)> spoil;
  };
  // Each entry breaks one property of a valid record of four samples. With dims[2] = 2 the dims
  // ask for 4 * 1 * 2 = 8 samples, which has to be refused before anything reads past the buffer's
  // end.
  const std::vector<Case> cases = {
      {"three components", [](QueryData& d) { d.image->ndtype = 3; }},
      {"a type of no join tree", [](QueryData& d) { d.image->dtype = 0x1; }},
      {"a buffer shorter than the dims", [](QueryData& d) { d.image->dims[2] = 2; }},
      {"a dim of 0", [](QueryData& d) { d.image->dims[1] = 0; }},
      {"a negative dim", [](QueryData& d) { d.image->dims[0] = -4; }},
      {"no image", [](QueryData& d) { d.image.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.clearLog();
    auto jt = makeTree(false, 0, 10);
    auto d = makeData({4, 1, 1}, std::vector<float>{1, 2, 3, 4}, 1);
    c.spoil(*d);
    // Both ways of taking data, by copy and in place, have to apply the same checks.
    EXPECT_FALSE(jt->setData(d, true));
    EXPECT_FALSE(jt->setData(d, false));
    EXPECT_TRUE(waitIdle(*jt));
    EXPECT_EQ(app.logText().find("new data"), std::string::npos);
  }
  auto jt = makeTree(false, 0, 10);
  EXPECT_FALSE(jt->setData(nullptr, true));
}

TEST_F(JTreeTest, EveryNewVersionRebuildsAndTheSameVersionIsIgnored) {
  auto jt = makeTree(false, 0, 10);
  const std::vector<float> values = {1, 5, 2};
  build(*jt, {3, 1, 1}, values, 4);
  const uint64_t first = readGraph(*jt).changeCount;
  // A separate record with the same version: the version decides, not the object. The next call
  // passes the same samples as 4.1, and they are taken and published again.
  EXPECT_FALSE(jt->setData(makeData({3, 1, 1}, values, 4), true));
  EXPECT_TRUE(jt->setData(makeData({3, 1, 1}, values, 4, 1), true));
  ASSERT_TRUE(waitIdle(*jt));
  EXPECT_GT(readGraph(*jt).changeCount, first);
  const std::string log = app.logText();
  EXPECT_NE(log.find("JTREE  INFO new data, version=4.0"), std::string::npos) << log;
  EXPECT_NE(log.find("JTREE  INFO new data, version=4.1"), std::string::npos) << log;
}

TEST_F(JTreeTest, SettersAnswerFalseForTheValueInForce) {
  JTree jt(false);
  // A new JTree has automatic range on, persistence 21, noise reduction off and the range -1 to 1,
  // so the first four calls change nothing. NaN needs its own check, as it compares unequal to any
  // value in force.
  EXPECT_FALSE(jt.setAutoRange(true));
  EXPECT_FALSE(jt.setPersistence(21.0));
  EXPECT_FALSE(jt.setReduceNoise(false));
  EXPECT_FALSE(jt.setRange(-1, 1));
  EXPECT_FALSE(jt.setRange(kNaN, 1));
  EXPECT_FALSE(jt.setPersistence(kNaN));
  // 3 is wider than the initial data range of -1 to 1 and is still stored as given; the cap seen
  // with setDataRange does not apply here.
  EXPECT_TRUE(jt.setPersistence(3));
  EXPECT_EQ(jt.persistence, 3);
  EXPECT_TRUE(jt.setReduceNoise(true));
  EXPECT_TRUE(jt.reduceNoise);
  EXPECT_TRUE(jt.setRange(0, 2));
  EXPECT_FALSE(jt.setRange(0, 2));
}

TEST_F(JTreeTest, SettersBeforeDataLeaveTheWorkerIdleAndKeepTheRange) {
  JTree jt(false);
  jt.setAutoRange(false);
  // 2 to 10 reaches beyond the initial data range of -1 to 1 and must still be kept for the data
  // to come. No tree may be published on the way, so changeCount is still 0 below.
  EXPECT_TRUE(jt.setRange(2, 10));
  EXPECT_TRUE(jt.setPersistence(0));
  EXPECT_TRUE(waitIdle(jt));
  double lo, hi;
  jt.getRange(lo, hi);
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(hi, 10);
  EXPECT_EQ(readGraph(jt).changeCount, 0u);
  ASSERT_TRUE(jt.setData(makeData({5, 1, 1}, std::vector<float>{3, 1, 4, 0, 5}, 1), true));
  ASSERT_TRUE(waitIdle(jt));
  EXPECT_EQ(treeOf(readGraph(jt), {5, 1, 1}).nodes, (std::vector<int64_t>{0, 2, 4}));
}

TEST_F(JTreeTest, ANewSampleTypeGetsAWorkOfItsType) {
  auto jt = makeTree(false, 0, 10);
  build(*jt, {3, 1, 1}, std::vector<uint8_t>{1, 5, 2}, 1);
  // Version 2 is needed for the data to be taken. In {6, 1, 2, 8} the leaves 6 and 8 meet at 1,
  // which is also the last sample taken, so the arcs are 5 and 7.
  GraphCopy g = build(*jt, {4, 1, 1}, std::vector<double>{6, 1, 2, 8}, 2);
  RefTree expected{{0, 1, 3}, {{0, 1, 5}, {3, 1, 7}}};
  expected.sort();
  EXPECT_EQ(treeOf(g, {4, 1, 1}), expected) << treeOf(g, {4, 1, 1}).describe();
}

TEST_F(JTreeTest, SharedDataIsReadInPlace) {
  auto jt = makeTree(false, 0, 10);
  auto d = makeData({5, 1, 1}, std::vector<float>{3, 1, 4, 0, 5}, 1);
  // With false the tree reads the samples from d itself, so whoever changes them later has to hold
  // d->mutex.
  ASSERT_TRUE(jt->setData(d, false));
  ASSERT_TRUE(waitIdle(*jt));
  EXPECT_EQ(treeOf(readGraph(*jt), {5, 1, 1}).nodes.size(), 5u);
  // The owner publishes new samples into the same record; then a copy.
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    // Without a new version setData would ignore the record. Raising sample 1 to 4.5 makes it a
    // leaf, with samples 0 and 2 on its slopes, so five nodes become three.
    d->version.minor = 1;
    reinterpret_cast<float*>(d->image->buffer.data)[1] = 4.5f;
  }
  ASSERT_TRUE(jt->setData(d, false));
  ASSERT_TRUE(waitIdle(*jt));
  EXPECT_EQ(treeOf(readGraph(*jt), {5, 1, 1}).nodes, (std::vector<int64_t>{1, 3, 4}));
  // The samples are unchanged, so going from shared to copied data must give the same tree.
  d->version.minor = 2;
  ASSERT_TRUE(jt->setData(d, true));
  ASSERT_TRUE(waitIdle(*jt));
  EXPECT_EQ(treeOf(readGraph(*jt), {5, 1, 1}).nodes, (std::vector<int64_t>{1, 3, 4}));
}

// ---------------------------------------------------------------------------
// Random fields against the references

template <class T>
std::vector<T> randomField(std::mt19937& rng, int64_t n) {
  // Draws from few distinct values, so the fields are full of ties and the tree has to break them
  // in the same way as the reference.
  std::vector<T> v(n);
  std::uniform_int_distribution<int> small(0, 7);
  for (int64_t i = 0; i < n; ++i) {
    const int r = small(rng);
    // Has to come before the test of the size, as double also has 8 bytes. The values run from -2
    // to 3.25 in steps of 0.75, which float holds exactly, and about a quarter of the draws of 7
    // become NaN.
    if constexpr (std::is_floating_point<T>::value) {
      v[i] = (r == 7 && (rng() & 3) == 0) ? T(kNaN) : T(r) * T(0.75) - T(2);
    } else if constexpr (sizeof(T) == 8) {
      // Values at both ends of the type: differences need all 64 bits.
      v[i] = (rng() & 1) ? T(std::numeric_limits<T>::max() - T(r)) : T(std::numeric_limits<T>::min() + T(r));
    } else {
      // About one sample in eight is a limit of the type, so that a difference such as 127 -
      // (-128) = 255 overflows int8; the rest are 1 to 8.
      v[i] = (rng() & 7) == 0 ? ((rng() & 1) ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min())
                              : T(r + 1);
    }
  }
  return v;
}

template <class T>
class JTreeReferenceTest : public JTreeTest {};
using SampleTypes =
    ::testing::Types<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t, float, double>;
TYPED_TEST_SUITE(JTreeReferenceTest, SampleTypes);

TYPED_TEST(JTreeReferenceTest, TreeEqualsTheTextbookMergeTree) {
  using T = TypeParam;
  // Ranges from a single sample through a line and a field of width 1 in x to 64 * 64 * 64 =
  // 262144 samples, which counts as large and runs on the full range only.
  const std::vector<Dims> shapes = {{1, 1, 1}, {7, 1, 1}, {1, 6, 5}, {4, 5, 3}, {17, 9, 6}, {64, 64, 64}};
  std::mt19937 rng(1234 + sizeof(T));
  for (const Dims& dims : shapes) {
    const std::vector<T> values = randomField<T>(rng, dims.count());
    const bool large = dims.count() > 100000;
    for (bool minima : {false, true}) {
      for (bool partial : {false, true}) {
        if (large && partial) continue;
        SCOPED_TRACE(testing::Message() << "dims " << dims.x << "x" << dims.y << "x" << dims.z << " minima "
                                        << minima << " partial " << partial);
        // A partial range starts at the first sample's value.
        const double lo = partial && !std::isnan(double(values[0])) ? double(values[0]) : -1e300;
        // Plus and minus 1e300 enclose all numbers that randomField produces. A first sample of
        // NaN falls back to the full range, since setRange refuses NaN.
        const double hi = 1e300;
        auto jt = this->makeTree(minima, lo, hi);
        // Small slices, so that builds and sweeps take several.
        jt->samplesPerStep = dims.count() > 1000 ? 5000 : 3;
        // The step sizes are set before build hands over the data. At 17 * 9 * 6 = 918 samples the
        // small steps still apply, so that field alone takes 918 / 3 = 306 steps of samples.
        jt->verticesPerStep = dims.count() > 1000 ? 2000 : 2;
        // Some with the 64-bit positions of very large data.
        jt->testWidePositions = partial && dims.count() > 50;
        GraphCopy g = this->build(*jt, dims, values);
        const RefTree expected =
            KolvaTest::referenceMergeTree(values.data(), dims.x, dims.y, dims.z, lo, hi, minima);
        expectSameTree(treeOf(g, dims), expected);
      }
    }
  }
}

TEST_F(JTreeTest, SimplificationEqualsPlainPruningOnDistinctValues) {
  std::mt19937 rng(99);
  // Random doubles make equal arcs very unlikely. With equal arcs the result would depend on the
  // order in which the heap yields them, and plain pruning need not share that order.
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (const Dims& dims : std::vector<Dims>{{9, 7, 1}, {7, 6, 5}, {20, 20, 20}}) {
    std::vector<double> values(dims.count());
    for (double& v : values) v = uniform(rng);
    for (bool minima : {false, true}) {
      for (double persistence : {0.05, 0.2, 0.6}) {
        for (bool reduceNoise : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << "dims " << dims.x << "x" << dims.y << "x" << dims.z << " minima " << minima
                       << " persistence " << persistence << " noise " << reduceNoise);
          // All samples lie within 0 to 1, so the sweep takes the whole field and any difference
          // comes from the tree or its pruning, not from the range.
          auto jt = makeTree(minima, 0, 1, persistence, reduceNoise);
          GraphCopy g = build(*jt, dims, values);
          auto ref = KolvaTest::referenceMergeGraph(values.data(), dims.x, dims.y, dims.z, 0, 1, minima);
          ref.prune(persistence, reduceNoise);
          expectSameTree(treeOf(g, dims), ref.tree());
        }
      }
    }
  }
}

// Each pruning has to start from the full tree, not from its last result, or what 0.5 removed
// could not come back at 0.
TEST_F(JTreeTest, ASmallerPersistenceUndoesALargerOne) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> values(8 * 8 * 8);
  for (double& v : values) v = uniform(rng);
  auto jt = makeTree(false, 0, 1, 0);
  const RefTree full = treeOf(build(*jt, {8, 8, 8}, values), {8, 8, 8});
  ASSERT_TRUE(jt->setPersistence(0.5));
  ASSERT_TRUE(waitIdle(*jt));
  // Makes sure that 0.5 did remove nodes; otherwise the last comparison would hold with nothing to
  // undo.
  EXPECT_LT(treeOf(readGraph(*jt), {8, 8, 8}).nodes.size(), full.nodes.size());
  ASSERT_TRUE(jt->setPersistence(0));
  ASSERT_TRUE(waitIdle(*jt));
  expectSameTree(treeOf(readGraph(*jt), {8, 8, 8}), full);
}

}  // namespace
