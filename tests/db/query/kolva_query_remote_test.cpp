// RemoteQuery against the loopback test data server: the session, the exact
// request parameters of full and refinement passes, passes that rebuild the
// stored samples exactly (raw and compressed, with and without a bitmask,
// box and point queries, a filtered field shown on its region's box), every
// way the server can fail a pass, restarts and destruction while the server
// keeps silent.
#include "db/query/kolva_query_remote.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/db/query/kolva_query_testing.h"
#include "tests/support/kolva_test_data_server.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;
using KolvaQueryTesting::LocalDataset;
using KolvaTest::DataFault;
using KolvaTest::TestDataServer;

namespace {

using Params = std::map<std::string, std::string>;

// A fault on the answers of one action.
DataFault fault(DataFault::Kind kind, const char* action, int skip, int count, const char* header = "",
                const char* value = "") {
  DataFault f;
  f.kind = kind;
  f.action = action;
  f.skip = skip;
  f.count = count;
  f.header = header;
  f.value = value;
  return f;
}

KolvaBox box3(int x0, int y0, int z0, int x1, int y1, int z1) {
  return KolvaBoxMake(x0, y0, z0, 0, 0, x1, y1, z1, 0, 0);
}

class RemoteQueryTest : public ::testing::Test {
 protected:
  // 16 x 16 x 16 samples, 12 levels, on disk; served as "ds".
  void SetUp() override { serve("data 1*uint8 bitfield"); }

  void serve(const std::string& fields, bool maskComponent = false) {
    ASSERT_TRUE(ds.create("0 15 0 15 0 15", fields, "V012012012012", 6, 5, maskComponent));
    ASSERT_TRUE(server.addDataset("ds", ds.path));
    ASSERT_TRUE(server.start());
  }

  // A volume over the local header, opened from the server's url.
  Volume::Ptr volume(const std::string& extra = std::string()) {
    Volume::Ptr vol = KolvaQueryTesting::openVolume(ds.path);
    EXPECT_TRUE(vol);
    if (vol) vol->url = Url(server.url("ds", extra));
    return vol;
  }
  std::shared_ptr<RemoteQuery> query(const std::string& extra = std::string()) {
    return std::make_shared<RemoteQuery>(volume(extra), true);
  }

  static void view(Query& q, double pixelsPerSample = 1.0) {
    q.requested.screen = Matrix::scale(pixelsPerSample, pixelsPerSample, 1.0 / 16);
    q.requested.viewport = Viewport(0, 0, 16, 16);
  }
  static void sliceAt(Query& q, double z) {
    q.requested.type = QueryParameters::TypeSlice;
    q.requested.position = Matrix::translate(0, 0, z) * Matrix::scale(15, 15, 1);
  }
  void startAndWait(Query& q) {
    q.start();
    q.state.wait(Query::Idle);
  }
  void nextPass(Query& q) {
    q.allowNextPass();
    q.state.wait(Query::Idle);
  }
  // The published samples and version.
  static std::vector<uint8_t> samples(Query& q, QueryData::Version* version = nullptr,
                                      std::vector<uint8_t>* mask = nullptr) {
    ScopedLock lock(q.data->mutex);
    if (version) *version = q.data->version;
    const MemoryBlock& b = q.data->image->buffer;
    if (mask)
      mask->assign(q.data->image->bitfield.data, q.data->image->bitfield.data + q.data->image->bitfield.size);
    return std::vector<uint8_t>(b.data, b.data + b.size);
  }
  std::vector<KolvaTest::HttpTestRequest> queries() const { return server.requests("query"); }
  int count(const std::string& text) const {
    std::string log = app.logText();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  KolvaTest::TestApplication app;
  LocalDataset ds;
  TestDataServer server;
};

TEST_F(RemoteQueryTest, SessionFromTheServer) {
  auto q = query();
  EXPECT_EQ(q->session, "1");
  ASSERT_EQ(server.requests("createsession").size(), 1u);
  EXPECT_EQ(server.requests("createsession")[0].params, (Params{{"action", "createsession"}}));
  EXPECT_FALSE(q->access);
  EXPECT_EQ(query()->session, "2");
}

// Without a session (or without a data set name) nothing is ever asked, and
// no start can hang its owner: every run ends at once.
TEST_F(RemoteQueryTest, WithoutSessionOrDatasetEveryRunEndsAtOnce) {
  server.setFault(fault(DataFault::DropHeader, "createsession", 0, 1, "session"));
  auto noSession = query();
  EXPECT_EQ(noSession->session, "");
  auto vol = volume();
  vol->url = Url("http://127.0.0.1:" + std::to_string(server.port()) + "/mod_kolva?compression=zip");
  auto noDataset = std::make_shared<RemoteQuery>(vol, true);
  EXPECT_FALSE(noDataset->session.empty());
  for (auto* q : {noSession.get(), noDataset.get()}) {
    q->setBoxQuery(1.0);
    view(*q);
    q->requested.endResolution = 0;
    for (int i = 0; i < 3; ++i) {
      startAndWait(*q);
      EXPECT_EQ(q->finished, 1);
      nextPass(*q);
    }
  }
  EXPECT_TRUE(queries().empty());
  EXPECT_EQ(count("ERROR"), 0);
  noSession.reset();
  noDataset.reset();
}

TEST_F(RemoteQueryTest, UnreachableServerGivesNoSession) {
  auto vol = volume();
  vol->url = Url("http://127.0.0.1:1/mod_kolva?dataset=ds");
  RemoteQuery q(vol, true);
  EXPECT_EQ(q.session, "");
  startAndWait(q);
  EXPECT_EQ(q.finished, 1);
}

TEST_F(RemoteQueryTest, BoxPassesAskForOneLevelAtATimeAndRebuildTheSamples) {
  auto q = query();
  q->setBoxQuery(1.0);
  view(*q);
  q->requested.endResolution = 3;

  startAndWait(*q);
  for (int i = 0; i < 3; ++i) nextPass(*q);
  QueryData::Version v;
  std::vector<uint8_t> mask;
  std::vector<uint8_t> got = samples(*q, &v, &mask);
  EXPECT_EQ(v, (QueryData::Version{1, 0}));
  std::vector<KolvaTest::HttpTestRequest> r = queries();
  ASSERT_EQ(r.size(), 4u);
  // The full pass: levels 0 to 9 of the box.
  Params full = r[0].params;
  ASSERT_TRUE(full.count("debugid"));
  const int debugid = std::stoi(full["debugid"]);
  EXPECT_GE(debugid, 0);
  EXPECT_LT(debugid, 1024);
  full.erase("debugid");
  EXPECT_EQ(full, (Params{{"action", "query"},
                          {"box", "0 0 0 15 15 15"},
                          {"compression", "zip"},
                          {"dataset", "ds"},
                          {"field", "data"},
                          {"fromh", "0"},
                          {"maxh", "12"},
                          {"mode", "1"},
                          {"session", "1"},
                          {"time", "0"},
                          {"toh", "9"}}));
  // Parameters on the wire in key order, values percent-encoded.
  EXPECT_EQ(
      r[0].raw.rfind(
          "GET /mod_kolva?action=query&box=0%200%200%2015%2015%2015&compression=zip&dataset=ds&debugid=", 0),
      0u)
      << r[0].raw;
  // Refinements: one added level each.
  for (int i = 1; i < 4; ++i) {
    Params p = r[i].params;
    p.erase("debugid");
    EXPECT_EQ(p["fromh"], std::to_string(9 + i));
    EXPECT_EQ(p["toh"], std::to_string(9 + i));
    EXPECT_EQ(p["mode"], "1");
    EXPECT_EQ(p["box"], "0 0 0 15 15 15");
    EXPECT_FALSE(p.count("nsamples"));
  }
  // The merged passes hold the stored samples and bits.
  EXPECT_EQ(got, ds.samples);
  EXPECT_EQ(mask, ds.mask);
  nextPass(*q);
  EXPECT_EQ(q->finished, 1);
  EXPECT_EQ(count("QUERY  INFO query finished"), 1);
  // Timing lines: a full pass, then three refinements (two blanks before
  // "type").
  EXPECT_EQ(count(") zkb/sec("), 4);
  const std::regex fullLine(
      R"(QUERY  INFO msec\(\d+\) open\(\d+\) req/res\(\d+\) download\(\d+\) uncompress\(\d+\) merge\(0\) )"
      R"(data\(\d+kb/zip/\d+kb/\d+%\) zkb/sec\(\d+\) type\(FASTLOOP\) nsamples\(8,8,8\) deltah\(3\) debugid\(\d+\)\n)");
  EXPECT_TRUE(std::regex_search(app.logText(), fullLine)) << app.logText();
  const std::regex refineLine(
      R"(zkb/sec\(\d+\)  type\(FASTLOOP\) nsamples\(16,16,16\) deltah\(0\) debugid\(\d+\)\n)");
  EXPECT_TRUE(std::regex_search(app.logText(), refineLine)) << app.logText();
}

TEST_F(RemoteQueryTest, SlicePassesRebuildTheStoredSamplesRawAndCompressed) {
  size_t asked = 0;
  for (const std::string& extra :
       {std::string("compression="), std::string(), std::string("compression=zip")}) {
    auto q = query(extra);
    sliceAt(*q, 8);
    view(*q);
    q->requested.endResolution = 2;
    startAndWait(*q);
    nextPass(*q);
    nextPass(*q);
    QueryData::Version v;
    std::vector<uint8_t> got = samples(*q, &v);
    EXPECT_EQ(v, (QueryData::Version{1, 0})) << extra;
    EXPECT_EQ(got, ds.read(box3(0, 0, 8, 15, 15, 8), 12)) << extra;
    {
      ScopedLock lock(q->data->mutex);
      EXPECT_EQ(q->data->image->dims[0], 16);
      EXPECT_EQ(q->data->image->dims[1], 16);
      EXPECT_EQ(q->data->image->dims[2], 1);
      EXPECT_EQ(q->data->query2world, Matrix(16, 0, 0, 0, 0, 16, 0, 0, 0, 0, 1, 8, 0, 0, 0, 1));
    }
    EXPECT_EQ(queries().back().params.at("compression"), extra.empty() ? "zip" : extra.substr(12));
    // Levels 0..10, then level 11; level 12 (odd z only) holds nothing of
    // the slice at z = 8 and is not asked for.
    EXPECT_EQ(queries().size(), asked + 2) << extra;
    asked = queries().size();
  }
  EXPECT_EQ(count("ERROR"), 0) << app.logText();
}

TEST_F(RemoteQueryTest, PointQueryAsksForEveryPassWhole) {
  auto q = query();
  q->requested.type = QueryParameters::TypeSlice;
  q->requested.position = Matrix::translate(0, 7.5, 7.5) * Matrix::rotate(Point3d(1, 0, 0), 0.4) *
                          Matrix::translate(0, -7.5, 0) * Matrix::scale(15, 15, 1);
  view(*q);
  q->requested.endResolution = 4;
  startAndWait(*q);
  nextPass(*q);
  nextPass(*q);
  QueryData::Version v;
  std::vector<uint8_t> got = samples(*q, &v);
  EXPECT_EQ(v, (QueryData::Version{1, 0}));  // deltah 4, then 1, then 0
  std::vector<KolvaTest::HttpTestRequest> r = queries();
  ASSERT_EQ(r.size(), 3u);
  for (const auto& req : r) {
    EXPECT_EQ(req.param("mode", ""), "2");
    EXPECT_EQ(req.param("fromh", ""), "0");
    EXPECT_FALSE(req.params.count("box"));
    EXPECT_TRUE(req.params.count("nsamples"));
    EXPECT_TRUE(req.params.count("query2world"));
  }
  EXPECT_EQ(r[2].param("toh", ""), "12");
  Matrix q2w;
  KolvaPoint n = KolvaPointFill(1);
  {
    ScopedLock lock(q->data->mutex);
    q2w = q->data->query2world;
    n[0] = q->data->image->dims[0];
    n[1] = q->data->image->dims[1];
  }
  EXPECT_EQ(r[2].param("query2world", ""), q2w.toString());
  EXPECT_EQ(r[2].param("nsamples", ""), Point3d(n[0], n[1], 1).toString());
  RefCountedKolvaQuery::Ptr grid = createLocQuery(ds.file.get(), n, 12, 0, 12);
  MemoryBlock locs;
  ASSERT_TRUE(createLocs(ds.file.get(), grid, q2w, locs));
  const KolvaPoint* pts = reinterpret_cast<const KolvaPoint*>(locs.data);
  ASSERT_EQ(int64_t(got.size()), grid->c_query()->totsamples);
  int wrong = 0;
  for (int64_t i = 0; i < grid->c_query()->totsamples; ++i) {
    const bool valid = ds.validAt(pts[i]);
    if (got[size_t(i)] != (valid ? *ds.at(pts[i]) : 0)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(count("type(LOCBYLOC)"), 3);
}

TEST_F(RemoteQueryTest, NoPassWithoutEndResolutionAndOnePassAtZero) {
  auto q = query();
  q->setBoxQuery(1.0);
  view(*q);
  startAndWait(*q);  // end resolution -1
  EXPECT_TRUE(queries().empty());
  EXPECT_EQ(q->finished, 0);
  q->requested.endResolution = 0;
  startAndWait(*q);
  EXPECT_EQ(queries().size(), 1u);
  QueryData::Version v;
  EXPECT_EQ(samples(*q, &v), ds.samples);
  EXPECT_EQ(v, (QueryData::Version{2, 0}));
  nextPass(*q);
  EXPECT_EQ(q->finished, 1);
  EXPECT_EQ(count("query finished"), 1);
  EXPECT_EQ(queries().size(), 1u);
}

// Every way the server can spoil an answer ends the pass with its ERROR
// line; the query is then finished and keeps the last good pass.
TEST_F(RemoteQueryTest, ServerFailuresEndThePassCleanly) {
  struct Case {
    DataFault fault;
    const char* compression;
    const char* message;
  } cases[] = {
      {fault(DataFault::NotFound, "query", 0, 1), "zip", "Got data!=OK from server"},
      {fault(DataFault::BadHead, "query", 1, 1), "zip", "Got data!=OK from server"},
      {fault(DataFault::CloseEarly, "query", 0, 1), "", "Cannot read buffer/bitfield from server"},
      {fault(DataFault::CloseEarly, "query", 1, 1), "",
       "Cannot read single_buffer/single_bitfield from server"},
      {fault(DataFault::CloseEarly, "query", 0, 1), "zip", "Cannot read zbuffer/zbitfield from server"},
      {fault(DataFault::CloseEarly, "query", 1, 1), "zip",
       "Cannot read compressed buffer/bitfield from server"},
      {fault(DataFault::CorruptBody, "query", 0, 1), "zip",
       "Cannot uncompress zbuffer/zbitfield from server"},
      // Sizes that differ from the expected ones never size a buffer.
      {fault(DataFault::SetHeader, "query", 0, 1, "kolva-buffer-size", "999999999999"), "",
       "Cannot read buffer/bitfield from server"},
      {fault(DataFault::SetHeader, "query", 1, 1, "kolva-bitfield-size", "3"), "",
       "Cannot read single_buffer/single_bitfield from server"},
      {fault(DataFault::SetHeader, "query", 0, 1, "kolva-buffer-size", "-7"), "zip",
       "Cannot read zbuffer/zbitfield from server"},
      {fault(DataFault::SetHeader, "query", 0, 1, "kolva-buffer-size", "99999999999"), "zip",
       "Cannot read zbuffer/zbitfield from server"},
      {fault(DataFault::SetHeader, "query", 1, 1, "kolva-bitfield-size", "0"), "zip",
       "Cannot read compressed buffer/bitfield from server"},
  };
  for (const Case& c : cases) {
    server.clearFaults();
    server.setFault(c.fault);
    auto q = query(std::string("compression=") + c.compression);
    q->setBoxQuery(1.0);
    view(*q);
    q->requested.endResolution = 1;
    app.clearLog();
    startAndWait(*q);
    QueryData::Version first;
    std::vector<uint8_t> firstSamples = samples(*q, &first);
    if (q->finished == 0) nextPass(*q);
    EXPECT_EQ(q->finished, 1) << c.message;
    EXPECT_EQ(count(std::string("QUERY ERROR file(")), 1) << c.message << "\n" << app.logText();
    EXPECT_EQ(count(std::string(c.message) + "\n"), 1) << c.message << "\n" << app.logText();
    // The published pass is the last good one (none when the first failed).
    QueryData::Version v;
    std::vector<uint8_t> after = samples(*q, &v);
    EXPECT_EQ(v, first);
    EXPECT_EQ(after, firstSamples);
    // The next run works again.
    server.clearFaults();
    q->requested.endResolution = 0;
    startAndWait(*q);
    EXPECT_EQ(q->finished, 0) << c.message;
    EXPECT_EQ(samples(*q, &v).size(), 4096u);
  }
}

TEST_F(RemoteQueryTest, RestartWhileTheServerKeepsSilent) {
  server.setFault(fault(DataFault::Stall, "query", 0, 1));
  auto q = query();
  q->setBoxQuery(1.0);
  view(*q);
  q->requested.endResolution = 0;
  q->start();
  ASSERT_TRUE(server.waitForRequests(2));  // createsession and the stalled query
  q->start();                              // the abort makes the waiting transfer fail; run 2 follows
  q->state.wait(Query::Idle);
  QueryData::Version v;
  EXPECT_EQ(samples(*q, &v), ds.samples);
  EXPECT_EQ(v, (QueryData::Version{2, 0}));
  // The waiting step fails with its line: the answer's head (or, when the
  // abort came before the request was out, the request).
  EXPECT_EQ(count("Got data!=OK from server") + count("Cannot write params to server"), 1) << app.logText();
  EXPECT_EQ(count("QUERY ERROR"), 1) << app.logText();
}

TEST_F(RemoteQueryTest, DestructionWhileTheServerKeepsSilent) {
  server.setFault(fault(DataFault::StallMidBody, "query", 0, -1));
  auto q = query("compression=");
  q->setBoxQuery(1.0);
  view(*q);
  q->requested.endResolution = 0;
  q->start();
  ASSERT_TRUE(server.waitForRequests(2));
  q.reset();  // aborts the transfer and joins the thread
  SUCCEED();
}

TEST_F(RemoteQueryTest, PassesNeverAskBeyondTheScreenLevel) {
  // Two sample units per pixel: the screen level is 9. An end resolution
  // of 12 clamps the first pass at level 0; refinements then add levels 1
  // to 9, one per leave once the level rises, and never ask for more.
  auto q = query();
  q->setBoxQuery(1.0);
  view(*q, 0.5);
  q->requested.endResolution = 12;
  startAndWait(*q);
  for (int i = 0; i < 12; ++i) nextPass(*q);
  QueryData::Version v;
  std::vector<uint8_t> got = samples(*q, &v);
  EXPECT_EQ(v, (QueryData::Version{1, 0}));
  std::vector<KolvaTest::HttpTestRequest> r = queries();
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0].param("toh", ""), "0");
  for (int i = 1; i < 10; ++i) EXPECT_EQ(r[size_t(i)].param("fromh", ""), std::to_string(i));
  EXPECT_EQ(got, ds.read(box3(0, 0, 0, 15, 15, 15), 9));
  EXPECT_EQ(count("ERROR"), 0) << app.logText();
  nextPass(*q);
  EXPECT_EQ(q->finished, 1);
}

// A filtered field: the boxes asked for are those of the filter cells, and
// every pass shows the region's part of them, placed on the region's box
// (identity filter: the server's stored values are the samples).
class FilteredRemoteQueryTest : public RemoteQueryTest {
 protected:
  void SetUp() override { serve("data 1*uint8 filter(identity)"); }
};

TEST_F(FilteredRemoteQueryTest, BoxesAreFilterAlignedAndPassesShowTheRegion) {
  struct Region {
    const char* name;
    int type;
    Matrix position;
    KolvaBox box;  // the region's box in view
    Matrix query2world;
  };
  const Region regions[] = {
      // Odd z first: even the finest level's pairs widen the box.
      {"box", QueryParameters::TypeBox, Matrix::translate(3, 5, 3) * Matrix::scale(9, 7, 10),
       box3(3, 5, 3, 12, 12, 13), Matrix(10, 0, 0, 3, 0, 8, 0, 5, 0, 0, 11, 3, 0, 0, 0, 1)},
      {"slice", QueryParameters::TypeSlice, Matrix::translate(0, 0, 8) * Matrix::scale(15, 15, 1),
       box3(0, 0, 8, 15, 15, 8), Matrix(16, 0, 0, 0, 0, 16, 0, 0, 0, 0, 1, 8, 0, 0, 0, 1)},
  };
  size_t asked = 0;
  for (const Region& region : regions) {
    SCOPED_TRACE(region.name);
    auto q = query();
    q->requested.type = region.type;
    q->requested.position = region.position;
    view(*q);
    q->requested.endResolution = 2;
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("pass " + std::to_string(i));
      if (i == 0) {
        startAndWait(*q);
      } else {
        nextPass(*q);
      }
      const int toh = 10 + i;
      KolvaQuery* direct = nullptr;
      std::vector<uint8_t> want = ds.read(region.box, toh, &direct);
      ASSERT_TRUE(direct);
      const KolvaPoint n = direct->nsamples;
      KolvaFreeQuery(nullptr, direct);
      EXPECT_TRUE(samples(*q) == want);
      ScopedLock lock(q->data->mutex);
      const KolvaPoint& dims = q->data->image->dims;
      if (region.type == QueryParameters::TypeSlice) {
        EXPECT_EQ(dims[0], n[0]);
        EXPECT_EQ(dims[1], n[1]);
        EXPECT_EQ(dims[2], 1);
      } else {
        EXPECT_TRUE(KolvaPointEqual(dims, n));
      }
      EXPECT_EQ(q->data->query2world, region.query2world);
    }
    // The boxes asked for: the region's box widened to whole cells of each
    // level's filter step (for the slice, thicker than the slice).
    std::vector<KolvaTest::HttpTestRequest> r = queries();
    ASSERT_EQ(r.size(), asked + 3);
    for (size_t i = 0; i < 3; ++i) {
      const int toh = 10 + int(i);
      KolvaBox b = alignBoxToFilter(ds.file.get(), region.box, 12, toh, 2);
      EXPECT_EQ(r[asked + i].param("box", ""),
                Box3d(b.min[0], b.min[1], b.min[2], b.max[0], b.max[1], b.max[2]).toString())
          << i;
      EXPECT_EQ(r[asked + i].param("toh", ""), std::to_string(toh));
    }
    asked = r.size();
  }
  EXPECT_EQ(count("ERROR"), 0) << app.logText();
}

}  // namespace
