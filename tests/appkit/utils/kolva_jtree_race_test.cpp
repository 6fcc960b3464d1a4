// JTree with its worker held at chosen points of a slice while the GUI side
// acts: new data during a build or a sweep, a threshold moved there and
// back before the worker takes it up, persistence changed during a sweep or
// a rebuild, shared data changed under a build, destruction while waiting
// or in a slice, and memory that cannot be had.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "appkit/utils/kolva_jtree.h"
#include "tests/appkit/utils/kolva_jtree_testing.h"
#include "tests/support/kolva_merge_tree_reference.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;
using namespace KolvaJTreeTesting;
using KolvaTest::RefTree;

namespace {

// A fixed seed gives the same field on each call within a run, so a tree built by the worker can
// be compared with a reference computed separately from the same vector. Values lie in [0, 1),
// inside the range makeTree sets.
std::vector<float> randomValues(int64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = uniform(rng);
  return v;
}

// The expected result, computed directly from the samples without any JTree: merge graph over [lo,
// hi], then pruned, then reduced to a comparable tree. The defaults match the settings makeTree
// leaves in place, so tests pass just what they changed.
RefTree reference(const std::vector<float>& v, Dims d, double lo = 0, double hi = 1, double persistence = 0) {
  auto g = KolvaTest::referenceMergeGraph(v.data(), d.x, d.y, d.z, lo, hi, false);
  g.prune(persistence, false);
  return g.tree();
}

class JTreeRaceTest : public ::testing::Test {
 protected:
  // A maxima tree over [0, 1], persistence 0, in small slices: 32^3
  // samples take four build slices and seventeen sweep slices.
  std::unique_ptr<JTree> makeTree(double persistence = 0) {
    auto jt = std::make_unique<JTree>(false);
    jt->setAutoRange(false);
    jt->setRange(0, 1);
    jt->setPersistence(persistence);
    // A budget this large keeps elapsed time from cutting slices short, so the two step counts
    // below decide where slices end. The skip counts given to the gates rely on that: 32768 / 8192
    // = 4 build slices, 32768 / 2000 rounded up = 17 sweep slices.
    jt->timeBudgetMs = 1000000;
    jt->samplesPerStep = 8192;
    jt->verticesPerStep = 2000;
    // The worker must be idle before the hook is installed, because it is the thread that calls
    // the hook. It also keeps slices caused by the settings above from reaching a gate.
    EXPECT_TRUE(waitIdle(*jt));
    jt->testHook = [this](JTree::Phase p) {
      first.reached(p);
      second.reached(p);
    };
    return jt;
  }

  KolvaTest::TestApplication app;
  // Two gates let one test stop the worker at two successive points. They belong to the fixture,
  // so they outlive the trees local to each test, whose workers call them through the hook.
  Gate first, second;
  const Dims big{32, 32, 32};
  const Dims small{8, 8, 8};
  const std::vector<float> bigValues = randomValues(32 * 32 * 32, 1);
  const std::vector<float> smallValues = randomValues(8 * 8 * 8, 2);
};

TEST_F(JTreeRaceTest, NewDataDuringABuildOrASweepIsTheDataOfTheTree) {
  struct Case {
    const char* name;
    JTree::Phase phase;
    int skip;
  };
  // The skip count passes over that many arrivals: 3 holds at the fourth and last build slice, 6
  // at the seventh of seventeen sweep slices.
  const std::vector<Case> cases = {
      {"after the last build slice", JTree::AfterBuild, 3},
      {"in the middle of the sweep", JTree::AfterSweep, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by both cases; without clearing it, the first case's version 2.0 entry
    // could satisfy the second.
    app.clearLog();
    auto jt = makeTree();
    first.arm(c.phase, c.skip);
    ASSERT_TRUE(jt->setData(makeData(big, bigValues, 1), true));
    ASSERT_TRUE(first.waitHeld());
    // Proves that the hold came before the first tree was finished, so the second setData really
    // interrupts work in progress.
    EXPECT_EQ(app.logText().find("vertices processed"), std::string::npos);
    ASSERT_TRUE(jt->setData(makeData(small, smallValues, 2), true));
    first.release();
    ASSERT_TRUE(waitIdle(*jt));
    GraphCopy g = readGraph(*jt);
    expectConsistent(g);
    expectSameTree(treeOf(g, small), reference(smallValues, small));
    const std::string log = app.logText();
    // The abandoned build must leave no report of its own: version 2.0 is logged, 1.0 is not, and
    // the last dims entry is that of the small field.
    EXPECT_NE(log.find("(data version=2.0)"), std::string::npos) << log;
    EXPECT_EQ(log.find("(data version=1.0)"), std::string::npos) << log;
    EXPECT_EQ(log.rfind("dims="), log.rfind("dims=8 8 8")) << log;
  }
}

TEST_F(JTreeRaceTest, AThresholdMovedThereAndBackBeforeItIsTakenUpLeavesTheTree) {
  auto jt = makeTree();
  ASSERT_TRUE(jt->setData(makeData(big, bigValues, 1), true));
  ASSERT_TRUE(waitIdle(*jt));
  const RefTree before = treeOf(readGraph(*jt), big);
  ASSERT_EQ(before, reference(bigValues, big));

  first.arm(JTree::SliceStart);
  ASSERT_TRUE(jt->setRange(0.5, 1));
  ASSERT_TRUE(first.waitHeld());
  double lo, hi;
  // getRange reports the requested range at once, even while the worker is still held and has not
  // acted on it.
  jt->getRange(lo, hi);
  EXPECT_EQ(lo, 0.5);
  EXPECT_TRUE(jt->setRange(0, 1));
  jt->getRange(lo, hi);
  EXPECT_EQ(lo, 0);
  first.release();
  ASSERT_TRUE(waitIdle(*jt));
  expectSameTree(treeOf(readGraph(*jt), big), before);
  jt->getRange(lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 1);
}

TEST_F(JTreeRaceTest, PersistenceChangedDuringASweepIsThePersistenceOfTheTree) {
  auto jt = makeTree();
  first.arm(JTree::AfterSweep, 6);
  ASSERT_TRUE(jt->setData(makeData(big, bigValues, 1), true));
  ASSERT_TRUE(first.waitHeld());
  ASSERT_TRUE(jt->setPersistence(0.3));
  first.release();
  ASSERT_TRUE(waitIdle(*jt));
  EXPECT_EQ(jt->persistence, 0.3);
  expectSameTree(treeOf(readGraph(*jt), big), reference(bigValues, big, 0, 1, 0.3));
}

TEST_F(JTreeRaceTest, PersistenceChangedDuringARebuildPrunesThePreviousTreeFirst) {
  auto jt = makeTree();
  ASSERT_TRUE(jt->setData(makeData(small, smallValues, 1), true));
  ASSERT_TRUE(waitIdle(*jt));
  // Both gates are armed before setData wakes the worker; arming the second later could miss the
  // simplification.
  first.arm(JTree::AfterBuild);
  second.arm(JTree::AfterSimplify);
  ASSERT_TRUE(jt->setData(makeData(big, bigValues, 2), true));
  ASSERT_TRUE(first.waitHeld());
  ASSERT_TRUE(jt->setPersistence(0.3));
  first.release();
  ASSERT_TRUE(second.waitHeld());
  // The old tree, with its own dims, simplified with the new persistence.
  GraphCopy g = readGraph(*jt);
  expectConsistent(g);
  expectSameTree(treeOf(g, small), reference(smallValues, small, 0, 1, 0.3));
  EXPECT_NE(app.logText().rfind("dims=8 8 8"), std::string::npos);
  second.release();
  ASSERT_TRUE(waitIdle(*jt));
  expectSameTree(treeOf(readGraph(*jt), big), reference(bigValues, big, 0, 1, 0.3));
}

TEST_F(JTreeRaceTest, SharedDataChangedUnderTheBuildIsBuiltAnew) {
  auto jt = makeTree();
  auto shared = makeData(big, bigValues, 1);
  first.arm(JTree::AfterBuild);
  ASSERT_TRUE(jt->setData(shared, false));
  ASSERT_TRUE(first.waitHeld());
  {
    // The owner publishes smaller samples into the shared record.
    std::lock_guard<std::mutex> lock(shared->mutex);
    ASSERT_TRUE(shared->image->buffer.resize(int64_t(smallValues.size() * sizeof(float))));
    std::memcpy(shared->image->buffer.data, smallValues.data(), smallValues.size() * sizeof(float));
    shared->image->dims = KolvaPoint{{small.x, small.y, small.z, 1, 1}};
    shared->query2world = Matrix::scale(small.x, small.y, small.z);
  }
  first.release();
  ASSERT_TRUE(waitIdle(*jt));
  expectSameTree(treeOf(readGraph(*jt), small), reference(smallValues, small));
}

TEST_F(JTreeRaceTest, DestructionEndsAWaitingWorker) {
  { JTree idle(false); }
  auto jt = makeTree();
  ASSERT_TRUE(jt->setData(makeData(small, smallValues, 1), true));
  ASSERT_TRUE(waitIdle(*jt));
  jt.reset();
  SUCCEED();
}

TEST_F(JTreeRaceTest, DestructionInASliceEndsAfterThatSlice) {
  auto jt = std::make_unique<JTree>(false);
  jt->setAutoRange(false);
  jt->setRange(0, 1);
  jt->samplesPerStep = 1000;
  ASSERT_TRUE(waitIdle(*jt));
  // The hook needs its own pointer: unique_ptr::reset clears jt before it runs the destructor,
  // while the worker is still calling the hook.
  JTree* raw = jt.get();
  std::atomic<int> slicesAfterExit{0}, held{0};
  jt->testHook = [&](JTree::Phase p) {
    if (raw->exitRequested.load() && p == JTree::SliceStart) ++slicesAfterExit;
    // The exchange returns 0 just once, so one build slice is held and later ones pass. With 1000
    // samples a step, 32768 samples need 33 slices, which leaves plenty of work to be abandoned.
    if (p != JTree::AfterBuild || held.exchange(1)) return;
    // Hold the first slice until the destructor has asked the worker to end.
    for (int i = 0; i < 60000 && !raw->exitRequested.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_TRUE(jt->setData(makeData(big, bigValues, 1), true));
  for (int i = 0; i < 60000 && !held.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(held.load(), 1);
  jt.reset();
  EXPECT_EQ(slicesAfterExit.load(), 0);
}

TEST_F(JTreeRaceTest, MemoryThatCannotBeHadKeepsTheLastTree) {
  const Dims dims{64, 64, 64};
  const std::vector<float> values = randomValues(dims.count(), 3);
  auto jt = makeTree();
  ASSERT_TRUE(jt->setData(makeData(small, smallValues, 1), true));
  ASSERT_TRUE(waitIdle(*jt));
  const GraphCopy before = readGraph(*jt);
  auto source = makeData(dims, values, 2);
  {
    // Room for the copy (1 MiB) but not for the queue of every sample.
    std::lock_guard<std::mutex> lock(app->memoryMutex);
    // The field has 262144 floats, 1 MiB. After the copy about 1.5 MiB of the allowance remain,
    // roughly 6 bytes a sample.
    app->memLimit = app->memCurrent + 2 * 1024 * 1024 + 512 * 1024;
  }
  app.clearLog();
  // setData succeeds because the copy fits; the shortage arises later in the worker, which reports
  // it through the log and leaves the published graph and its changeCount alone.
  ASSERT_TRUE(jt->setData(source, true));
  ASSERT_TRUE(waitIdle(*jt));
  const GraphCopy after = readGraph(*jt);
  EXPECT_EQ(after.changeCount, before.changeCount);
  expectSameTree(treeOf(after, small), treeOf(before, small));
  const std::string log = app.logText();
  EXPECT_NE(log.find("JTREE ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("not enough memory for the join tree"), std::string::npos) << log;

  // A threshold that takes few samples fits.
  ASSERT_TRUE(jt->setRange(0.9, 1));
  ASSERT_TRUE(waitIdle(*jt));
  expectSameTree(treeOf(readGraph(*jt), dims), reference(values, dims, 0.9, 1));
}

TEST_F(JTreeRaceTest, AFailedCopyIsRefusedAndItsVersionCountsAsSeen) {
  auto jt = makeTree();
  auto source = makeData(big, bigValues, 5);
  {
    std::lock_guard<std::mutex> lock(app->memoryMutex);
    // 1 KiB cannot hold the 128 KiB copy, so setData itself fails. The scope releases the mutex
    // before that call.
    app->memLimit = app->memCurrent + 1024;
  }
  EXPECT_FALSE(jt->setData(source, true));
  {
    std::lock_guard<std::mutex> lock(app->memoryMutex);
    app->memLimit = 0;
  }
  // Memory is available again, yet version 5.0 is refused as already seen. Raising the minor
  // number to 1 is enough for the same record to be accepted.
  EXPECT_FALSE(jt->setData(source, true));
  source->version.minor = 1;
  EXPECT_TRUE(jt->setData(source, true));
  ASSERT_TRUE(waitIdle(*jt));
  expectSameTree(treeOf(readGraph(*jt), big), reference(bigValues, big));
}

}  // namespace
