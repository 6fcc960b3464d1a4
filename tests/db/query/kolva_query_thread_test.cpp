// The Query thread on real local data sets: versions published pass by
// pass, the timing lines, final images equal to the stored samples, restarts,
// aborts in the middle of a pass, destruction while waiting or reading,
// point queries, filtered fields and the levels of every pass.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "db/query/kolva_query.h"
#include "tests/db/query/kolva_query_testing.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;
using KolvaQueryTesting::GateAccess;
using KolvaQueryTesting::LocalDataset;

namespace {

// What the query published, pass by pass, copied on the query thread.
class Recorder : public QueryListener {
 public:
  struct Pass {
    QueryData::Version version;
    KolvaPoint dims;
    Matrix query2world;
    std::vector<uint8_t> samples;
  };
  void onQueryProgress(Query* q) override {
    Pass p;
    {
      ScopedLock lock(q->data->mutex);
      p.version = q->data->version;
      p.dims = q->data->image->dims;
      p.query2world = q->data->query2world;
      const MemoryBlock& b = q->data->image->buffer;
      p.samples.assign(b.data, b.data + b.size);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    passes_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Listeners run after the pass is published and the state is Idle: wait
  // for the call itself.
  void waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return passes_.size() >= n; });
  }
  static Pass take(Query& q) {
    Pass p;
    ScopedLock lock(q.data->mutex);
    p.version = q.data->version;
    p.dims = q.data->image->dims;
    p.query2world = q.data->query2world;
    const MemoryBlock& b = q.data->image->buffer;
    p.samples.assign(b.data, b.data + b.size);
    return p;
  }
  std::vector<Pass> passes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return passes_;
  }
  std::vector<std::pair<int, int>> versions() {
    std::vector<std::pair<int, int>> v;
    for (const Pass& p : passes()) v.emplace_back(p.version.major, p.version.minor);
    return v;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Pass> passes_;
};

using Versions = std::vector<std::pair<int, int>>;

KolvaBox box3(int x0, int y0, int z0, int x1, int y1, int z1) {
  return KolvaBoxMake(x0, y0, z0, 0, 0, x1, y1, z1, 0, 0);
}

class QueryThreadTest : public ::testing::Test {
 protected:
  // 16 x 16 x 16 samples, 12 levels, blocks of 64 samples in 16 block files.
  void SetUp() override { open("data 1*uint8"); }

  void open(const std::string& fields, bool maskComponent = false) {
    ds.reset(new LocalDataset);
    ASSERT_TRUE(ds->create("0 15 0 15 0 15", fields, "V012012012012", 6, 0, maskComponent));
    vol = KolvaQueryTesting::openVolume(ds->path);
    ASSERT_TRUE(vol);
    disk = KolvaQueryTesting::diskAccess(vol->vf);
  }

  // A query with the recorder listening (started thread).
  std::shared_ptr<Query> makeQuery(Access::Ptr access) {
    auto q = std::make_shared<Query>(vol, access, true);
    q->listeners.insert(&recorder);
    return q;
  }

  // A slice perpendicular to z at z (a coordinate that coarse levels hold:
  // a slice at an odd z has samples only at the finest level of z).
  static void sliceAt(Query& q, double z) {
    q.requested.type = QueryParameters::TypeSlice;
    q.requested.position = Matrix::translate(0, 0, z) * Matrix::scale(15, 15, 1);
  }

  // One pixel per sample unit across, the depth over z.
  static void view(Query& q, double pixelsPerSample = 1.0) {
    q.requested.screen = Matrix::scale(pixelsPerSample, pixelsPerSample, 1.0 / 16);
    q.requested.viewport = Viewport(0, 0, 16, 16);
  }
  // start(), then wait for the first pass (or the end of the run).
  void startAndWait(Query& q) {
    q.start();
    q.state.wait(Query::Idle);
    collect(q);
  }
  // Leave for the next pass, then wait until it is published (or the run
  // ends).
  void nextPass(Query& q) {
    q.allowNextPass();
    q.state.wait(Query::Idle);
    collect(q);
  }
  // The pass just published, when the version changed.
  void collect(Query& q) {
    Recorder::Pass p = Recorder::take(q);
    if (p.version == QueryData::Version()) return;
    if (!published.empty() && published.back().version == p.version) return;
    published.push_back(std::move(p));
  }
  Versions versions() const {
    Versions v;
    for (const Recorder::Pass& p : published) v.emplace_back(p.version.major, p.version.minor);
    return v;
  }
  int count(const std::string& text) const {
    std::string log = app.logText();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  KolvaTest::TestApplication app;
  std::unique_ptr<LocalDataset> ds;
  Volume::Ptr vol;
  Access::Ptr disk;
  Recorder recorder;
  std::vector<Recorder::Pass> published;
};

TEST_F(QueryThreadTest, SlicePassesRefineUntilTheScreenLevel) {
  auto q = makeQuery(disk);
  sliceAt(*q, 8);
  view(*q);
  q->requested.endResolution = 6;
  startAndWait(*q);
  EXPECT_EQ(q->finished, 0);
  nextPass(*q);
  nextPass(*q);
  EXPECT_EQ(versions(), (Versions{{1, 6}, {1, 3}, {1, 0}}));
  EXPECT_EQ(q->finished, 0);
  EXPECT_EQ(count("query finished"), 0);
  nextPass(*q);  // the leave after the last pass ends the run
  EXPECT_EQ(q->finished, 1);
  EXPECT_EQ(count("QUERY  INFO query finished\n"), 1);
  EXPECT_EQ(published.size(), 3u);
  nextPass(*q);  // a finished query takes no leave
  EXPECT_EQ(published.size(), 3u);
  // The listener was told of every pass, on the query thread.
  recorder.waitFor(3);
  EXPECT_EQ(recorder.versions(), versions());
  EXPECT_EQ(recorder.passes().back().samples, published.back().samples);

  // Every pass holds exactly what a direct read of levels 0..toh gives.
  const KolvaBox slice = box3(0, 0, 8, 15, 15, 8);
  const int tohs[3] = {6, 9, 12};
  std::vector<Recorder::Pass> passes = published;
  for (int i = 0; i < 3; ++i) {
    KolvaQuery* direct = nullptr;
    std::vector<uint8_t> want = ds->read(slice, tohs[i], &direct);
    ASSERT_TRUE(direct);
    EXPECT_EQ(passes[i].samples, want) << "pass " << i;
    EXPECT_EQ(passes[i].dims[0], direct->nsamples[0]);
    EXPECT_EQ(passes[i].dims[1], direct->nsamples[1]);
    EXPECT_EQ(passes[i].dims[2], 1);
    KolvaFreeQuery(nullptr, direct);
  }
  // The last one is the stored slice itself.
  EXPECT_EQ(passes[2].dims[0], 16);
  EXPECT_EQ(passes[2].dims[1], 16);
  std::vector<uint8_t> stored;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) stored.push_back(*ds->at(KolvaBoxMake(x, y, 8, 0, 0, 0, 0, 0, 0, 0).min));
  EXPECT_EQ(passes[2].samples, stored);
  EXPECT_EQ(passes[2].query2world, Matrix(16, 0, 0, 0, 0, 16, 0, 0, 0, 0, 1, 8, 0, 0, 0, 1));
  {
    ScopedLock lock(q->data->mutex);
    EXPECT_EQ(q->data->position, q->requested.position);
    EXPECT_EQ(q->data->image->dtype, KOLVA_DTYPE_UINT8);
    EXPECT_EQ(q->data->image->ndtype, 1);
  }

  // One "new query" line and one timing line per pass read.
  std::string log = app.logText();
  EXPECT_EQ(count("QUERY  INFO new query 1\n"), 1);
  const std::regex timing(
      R"(  NKOLIO  INFO seconds\(\d+\.\d\d\) type\(FASTLOOP\) curh\((\d+)\) fromh\(0\) toh\((\d+)\) maxh\(12\) )"
      R"(deltah\((\d+)\) nsamples\((\d+),(\d+),1\) nread\([0-9.]+(kb|mb)?\) mb/sec\(\d+\)\n)");
  std::vector<std::string> seen;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), timing); it != std::sregex_iterator(); ++it) {
    seen.push_back((*it)[1].str() + "/" + (*it)[2].str() + "/" + (*it)[3].str() + "/" + (*it)[4].str());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"6/6/6/4", "9/9/3/8", "12/12/0/16"})) << log;
}

TEST_F(QueryThreadTest, BoxQueryFinalImageIsTheWholeDataSet) {
  auto q = makeQuery(disk);
  q->setBoxQuery(1.0);
  view(*q);
  q->requested.endResolution = 0;
  startAndWait(*q);
  ASSERT_EQ(versions(), (Versions{{1, 0}}));
  Recorder::Pass p = published[0];
  EXPECT_EQ(p.dims[0], 16);
  EXPECT_EQ(p.dims[1], 16);
  EXPECT_EQ(p.dims[2], 16);
  EXPECT_EQ(p.samples, ds->samples);
  EXPECT_EQ(p.query2world, Matrix::scale(16, 16, 16));
  nextPass(*q);
  EXPECT_EQ(q->finished, 1);
}

TEST_F(QueryThreadTest, DefaultParametersReadNothing) {
  auto q = makeQuery(disk);
  startAndWait(*q);  // type 0, end resolution -1
  EXPECT_EQ(count("new query 1\n"), 1);
  EXPECT_EQ(q->finished, 0);
  EXPECT_TRUE(published.empty());
  nextPass(*q);  // leave with no run: the thread marks the query finished
  EXPECT_EQ(q->finished, 1);
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(count("NKOLIO"), 0);
}

TEST_F(QueryThreadTest, RestartWhileWaitingBeginsTheNextRun) {
  auto q = makeQuery(disk);
  sliceAt(*q, 8);
  view(*q);
  q->requested.endResolution = 3;
  startAndWait(*q);
  q->setSliceQuery(1);
  q->requested.endResolution = 0;
  startAndWait(*q);
  EXPECT_EQ(versions(), (Versions{{1, 3}, {2, 0}}));
  EXPECT_EQ(count("new query 2\n"), 1);
  // The second run's slice is perpendicular to y.
  EXPECT_EQ(published[1].query2world, Matrix(16, 0, 0, 0, 0, 0, 1, 7, 0, 16, 0, 0, 0, 0, 0, 1));
}

TEST_F(QueryThreadTest, AbortInTheMiddleOfAPassPublishesNothing) {
  auto gate = std::make_shared<GateAccess>(disk);
  auto q = makeQuery(gate);
  q->setSliceQuery(2);
  view(*q);
  q->requested.endResolution = 0;
  gate->close();
  q->start();
  gate->waitForHeldRead();
  q->abort();
  q->state.wait(Query::Idle);
  EXPECT_EQ(q->finished, 1);
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(count("NKOLIO"), 0);
  {
    ScopedLock lock(q->data->mutex);
    EXPECT_EQ(q->data->version, QueryData::Version());
  }
  // A later start reads normally, as run 2.
  gate->open();
  startAndWait(*q);
  EXPECT_EQ(versions(), (Versions{{2, 0}}));
}

TEST_F(QueryThreadTest, StartInTheMiddleOfAPassRestartsWithTheNextRunNumber) {
  auto gate = std::make_shared<GateAccess>(disk);
  auto q = makeQuery(gate);
  q->setSliceQuery(2);
  view(*q);
  q->requested.endResolution = 0;
  gate->close();
  q->start();
  gate->waitForHeldRead();
  q->start();  // aborts the held pass, waits for the thread, starts run 2
  EXPECT_GE(gate->aborts(), 1);
  gate->waitForHeldRead();
  gate->open();
  q->state.wait(Query::Idle);
  collect(*q);
  EXPECT_EQ(versions(), (Versions{{2, 0}}));
  EXPECT_EQ(count("new query 2\n"), 1);
}

TEST_F(QueryThreadTest, DestructionWhileWaitingAfterAPass) {
  auto gate = std::make_shared<GateAccess>(disk);
  auto q = makeQuery(gate);
  sliceAt(*q, 8);
  view(*q);
  q->requested.endResolution = 3;
  startAndWait(*q);
  ASSERT_EQ(published.size(), 1u);
  recorder.waitFor(1);
  q.reset();  // returns once the thread has ended
  EXPECT_EQ(recorder.passes().size(), 1u);
  EXPECT_GE(gate->aborts(), 1);
}

TEST_F(QueryThreadTest, DestructionInTheMiddleOfAReadReturns) {
  auto gate = std::make_shared<GateAccess>(disk);
  auto q = makeQuery(gate);
  q->setSliceQuery(2);
  view(*q);
  q->requested.endResolution = 0;
  gate->close();
  q->start();
  gate->waitForHeldRead();
  // The read waits for a block that never comes: the destructor aborts the
  // access, so the pass ends and the thread can be joined.
  q.reset();
  EXPECT_GE(gate->aborts(), 1);
  EXPECT_TRUE(recorder.passes().empty());
}

TEST_F(QueryThreadTest, DestructionOfANeverStartedQuery) {
  { Query q(vol, disk, false); }
  {
    auto q = makeQuery(disk);
    q->start();  // destroyed while the first pass may still be read
  }
  SUCCEED();
}

TEST_F(QueryThreadTest, TiltedSliceIsReadPointByPoint) {
  auto q = makeQuery(disk);
  q->requested.type = QueryParameters::TypeSlice;
  q->requested.position = Matrix::translate(0, 7.5, 7.5) * Matrix::rotate(Point3d(1, 0, 0), 0.4) *
                          Matrix::translate(0, -7.5, 0) * Matrix::scale(15, 15, 1);
  view(*q);
  q->requested.endResolution = 3;
  startAndWait(*q);
  nextPass(*q);
  ASSERT_EQ(versions(), (Versions{{1, 3}, {1, 0}}));
  EXPECT_EQ(count("type(LOCBYLOC)"), 2);
  EXPECT_EQ(count("type(FASTLOOP)"), 0);

  // The last pass (at the maximum level) holds the stored sample at every
  // point of the grid over the published region.
  Recorder::Pass last = published[1];
  KolvaPoint n = KolvaPointFill(1);
  n[0] = last.dims[0];
  n[1] = last.dims[1];
  RefCountedKolvaQuery::Ptr grid = createLocQuery(vol->vf, n, vol->vf->maxh, 0, vol->vf->maxh);
  ASSERT_TRUE(grid);
  MemoryBlock locs;
  ASSERT_TRUE(createLocs(vol->vf, grid, last.query2world, locs));
  const KolvaPoint* pts = reinterpret_cast<const KolvaPoint*>(locs.data);
  ASSERT_EQ(int64_t(last.samples.size()), grid->c_query()->totsamples);
  int wrong = 0;
  for (int64_t i = 0; i < grid->c_query()->totsamples; ++i) {
    if (last.samples[size_t(i)] != *ds->at(pts[i])) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(n[0], 10);
  EXPECT_GT(n[1], 10);
}

TEST_F(QueryThreadTest, LevelsOfEveryPassStayWithinTheScreenLevel) {
  // Two sample units per pixel: the screen level is 9. With an end
  // resolution of 15 the first passes clamp at level 0, the later ones
  // climb to 9 and never beyond.
  auto q = makeQuery(disk);
  q->setBoxQuery(1.0);
  view(*q, 0.5);
  q->requested.endResolution = 15;
  startAndWait(*q);
  for (int i = 0; i < 5; ++i) nextPass(*q);
  EXPECT_EQ(versions(), (Versions{{1, 15}, {1, 12}, {1, 9}, {1, 6}, {1, 3}, {1, 0}}));
  std::string log = app.logText();
  std::regex toh(R"( toh\((\d+)\) )");
  std::vector<std::string> levels;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), toh); it != std::sregex_iterator(); ++it)
    levels.push_back((*it)[1].str());
  EXPECT_EQ(levels, (std::vector<std::string>{"0", "3", "6", "9"})) << log;
  KolvaQuery* direct = nullptr;
  std::vector<uint8_t> want = ds->read(box3(0, 0, 0, 15, 15, 15), 9, &direct);
  ASSERT_TRUE(direct);
  std::vector<Recorder::Pass> passes = published;
  EXPECT_EQ(passes.back().samples, want);
  EXPECT_EQ(passes.back().dims[0], direct->nsamples[0]);
  EXPECT_EQ(passes.back().dims[2], direct->nsamples[2]);
  // The passes that added no level show the samples they had.
  EXPECT_EQ(passes[1].samples, passes[0].samples);
  EXPECT_EQ(passes[2].samples, passes[0].samples);
  KolvaFreeQuery(nullptr, direct);
}

TEST_F(QueryThreadTest, MissingFieldEndsTheRun) {
  auto q = makeQuery(disk);
  q->setBoxQuery(1.0);
  view(*q);
  q->requested.endResolution = 0;
  q->requested.field = "nosuchfield";
  startAndWait(*q);
  EXPECT_EQ(q->finished, 1);
  EXPECT_TRUE(published.empty());
}

// A field stored with a filter: the passes undo it level by level, and the
// last one shows the samples as they were before the data set was filtered.
class FilteredQueryTest : public QueryThreadTest {
 protected:
  void SetUp() override {
    open("data 2*uint8 filter(discretedehaar)", true);
    QueryFilter::Ptr filter = createQueryFilter(vol->vf, &vol->vf->fields[0]);
    ASSERT_TRUE(filter);
    KolvaPoint window = KolvaPointFill(1);
    window[0] = window[1] = window[2] = 8;
    KolvaQueryTesting::DiskPtr writer(KolvaCreateAccess(ds->file.get(), 0));
    ASSERT_TRUE(filter->applyToDataset(ds->file.get(), &ds->file->fields[0], 0.0f, writer.get(), 1,
                                       ds->file->maxh, window));
    KolvaDiskClose(writer.get());
    // The volume reopens the filtered data set (the old disk access goes
    // first: it reads the old volume's file).
    disk.reset();
    vol = KolvaQueryTesting::openVolume(ds->path);
    ASSERT_TRUE(vol);
    disk = KolvaQueryTesting::diskAccess(vol->vf);
  }
};

TEST_F(FilteredQueryTest, LastPassRestoresTheStoredSamples) {
  auto q = makeQuery(disk);
  q->setBoxQuery(1.0);
  view(*q);
  q->requested.endResolution = 6;
  startAndWait(*q);
  nextPass(*q);
  nextPass(*q);
  ASSERT_EQ(versions(), (Versions{{1, 6}, {1, 3}, {1, 0}}));
  EXPECT_EQ(published.back().samples, ds->samples);
  // The plain read of the same data differs: the filter did its work.
  EXPECT_NE(ds->read(box3(0, 0, 0, 15, 15, 15), 12), ds->samples);
}

TEST_F(FilteredQueryTest, EndResolutionBeyondTheScreenLevel) {
  // A first pass clamped at level 0: the later passes climb to the screen
  // level (12) and stop there.
  auto q = makeQuery(disk);
  q->setBoxQuery(1.0);
  view(*q);
  q->requested.endResolution = 18;
  startAndWait(*q);
  for (int i = 0; i < 6; ++i) nextPass(*q);
  ASSERT_EQ(versions().size(), 7u);
  EXPECT_EQ(versions().back(), std::make_pair(1, 0));
  EXPECT_EQ(published.back().samples, ds->samples);
  nextPass(*q);
  EXPECT_EQ(q->finished, 1);
}

TEST_F(FilteredQueryTest, FirstPassAsAPointQueryEndsTheRun) {
  auto q = makeQuery(disk);
  q->requested.type = QueryParameters::TypeSlice;
  q->requested.position = Matrix::translate(0, 7.5, 7.5) * Matrix::rotate(Point3d(1, 0, 0), 0.4) *
                          Matrix::translate(0, -7.5, 0) * Matrix::scale(15, 15, 1);
  view(*q);
  q->requested.endResolution = 0;
  startAndWait(*q);
  EXPECT_EQ(q->finished, 1);
  EXPECT_TRUE(published.empty());
}

}  // namespace

namespace {

// A data set whose box does not start at the origin: filter cells at its
// edges hold no sample of the coarse levels.
TEST(OffsetQueryTest, FilteredDataBoxAwayFromTheOrigin) {
  KolvaTest::TestApplication app;
  LocalDataset ds;
  ASSERT_TRUE(ds.create("5 14 3 12 0 0", "data 2*uint8 filter(min)", "V01010101", 3, 0, true));
  QueryFilter::Ptr filter = createQueryFilter(ds.file.get(), &ds.file->fields[0]);
  ASSERT_TRUE(filter);
  {
    KolvaQueryTesting::DiskPtr writer(KolvaCreateAccess(ds.file.get(), 0));
    ASSERT_TRUE(filter->applyToDataset(ds.file.get(), &ds.file->fields[0], 0.0f, writer.get(), 1,
                                       ds.file->maxh, KolvaBoxMake(2, 2, 1, 1, 1, 0, 0, 0, 0, 0).min));
    KolvaDiskClose(writer.get());
  }
  Volume::Ptr vol = KolvaQueryTesting::openVolume(ds.path);
  ASSERT_TRUE(vol);
  auto disk = KolvaQueryTesting::diskAccess(vol->vf);
  Query q(vol, disk, true);
  q.setBoxQuery(1.0);
  q.requested.screen = Matrix::scale(1, 1, 1);
  q.requested.viewport = Viewport(0, 0, 16, 16);
  q.requested.endResolution = 4;
  q.start();
  q.state.wait(Query::Idle);
  for (int i = 0; i < 2; ++i) {
    q.allowNextPass();
    q.state.wait(Query::Idle);
  }
  ScopedLock lock(q.data->mutex);
  EXPECT_EQ(q.data->version, (QueryData::Version{1, 0}));
  EXPECT_EQ(q.data->image->dims[0], 10);
  EXPECT_EQ(q.data->image->dims[1], 10);
  const MemoryBlock& b = q.data->image->buffer;
  EXPECT_EQ(std::vector<uint8_t>(b.data, b.data + b.size), ds.samples);
}

}  // namespace
