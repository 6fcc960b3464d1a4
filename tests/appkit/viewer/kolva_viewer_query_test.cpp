// Query creation for scene items (which query kind over which access) and
// the end resolution of a restart.
#include "appkit/viewer/kolva_viewer_query.h"

#include <gtest/gtest.h>

#include <climits>

#include "db/access/kolva_access_disk.h"
#include "db/access/kolva_access_lruram.h"
#include "db/access/kolva_access_multiplex.h"
#include "db/access/kolva_access_network.h"
#include "db/query/kolva_kdquery.h"
#include "db/query/kolva_query_remote.h"
#include "tests/appkit/viewer/kolva_viewer_test_support.h"
#include "tests/support/kolva_test_data_server.h"

using namespace KolvaCpp;

namespace {

// Progress is ignored: the tests only need an address to look for in a query's listener set.
class Listener : public QueryListener {
 public:
  void onQueryProgress(Query*) override {}
};

class ViewerQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 32 x 32 x 32 is 2^15 samples, so blocks of 2^10 split the data set into 32 blocks.
    path3 = sets.make("cube", 32, 32, 32, 10);
    ASSERT_FALSE(path3.empty());
  }
  // A volume opened from url (named name) over the header at path.
  Volume::Ptr volume(const std::string& name, const std::string& url, const std::string& path) {
    auto v = std::make_shared<Volume>();
    v->name = name;
    v->url = Url(url);
    // An ASSERT needs a function returning void, so a header that fails to open is reported here
    // and the volume is returned all the same.
    EXPECT_TRUE(v->setFile(KolvaOpen(path.c_str())));
    return v;
  }
  ViewerQueryContext context(const std::string& viewerXml = "<viewer/>") {
    // The context borrows the fixture's cache slot and listener by address, so it must not outlive
    // the test. Filling the slot through one context is visible to later ones.
    ViewerQueryContext c;
    c.config = StringTree::fromXml(viewerXml);
    c.ramCache = &ramCache;
    c.listener = &listener;
    c.levelFactor = 5;
    c.peerTimeoutMs = 2000;
    return c;
  }
  std::vector<std::string> queryLines() { return KolvaTest::logLines(app.logText(), "QUERY"); }

  // Declared first, so the application is constructed before the other members and destroyed after
  // them.
  KolvaTest::TestApplication app;
  KolvaTest::ConvertedDatasets sets;
  std::string path3;
  Access::Ptr ramCache;
  Listener listener;
};

TEST_F(ViewerQueryTest, LocalDataSetGetsAQueryOverADiskAccess) {
  Volume::Ptr v = volume("cube", KolvaTest::ConvertedDatasets::fileUrl(path3), path3);
  // Drops what was logged up to here, including by opening the volume, so that the first QUERY
  // line below comes from createViewerQuery.
  app.clearLog();
  Query::Ptr q = createViewerQuery(context(), 0, v, false);
  ASSERT_TRUE(q);
  EXPECT_FALSE(std::dynamic_pointer_cast<RemoteQuery>(q));
  EXPECT_FALSE(std::dynamic_pointer_cast<KdQuery>(q));
  auto disk = std::dynamic_pointer_cast<DiskAccess>(q->access);
  ASSERT_TRUE(disk);
  EXPECT_TRUE(disk->canRead() && disk->canWrite());
  EXPECT_EQ(q->listeners, (std::set<QueryListener*>{&listener}));
  EXPECT_EQ(q->requested.levelFactor, 5);
  {
    // The state is read under its mutex, and the block releases the lock before the log is
    // examined.
    std::lock_guard<std::mutex> lock(q->state.mutex);
    EXPECT_EQ(q->state.state, Query::Idle);
  }
  std::vector<std::string> lines = queryLines();
  // Stops the test before front(), [1] and back() could read lines that are not there.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), std::string("INFO ") + kQueryRule);
  EXPECT_EQ(std::string(kQueryRule), std::string(43, '-'));
  EXPECT_EQ(lines[1], "INFO Created new query with the following access");
  EXPECT_EQ(lines.back(), std::string("INFO ") + kQueryRule);
  // Searched in the raw text because logLines would strip the padding in front of the category.
  EXPECT_NE(app.logText().find("    DISK  INFO chdmod('rw')"), std::string::npos) << app.logText();

  EXPECT_FALSE(createViewerQuery(context(), 0, std::make_shared<Volume>(), false));  // no file, no query
}

TEST_F(ViewerQueryTest, TheChosenAccessNodeIsUsedOtherwiseTheDefault) {
  std::string url = KolvaTest::ConvertedDatasets::fileUrl(path3);
  // Index 0 selects the multiplex. Neither the other element nor the bogus type yields an access,
  // so 1 and 2 reach the fallback whether or not the index counts elements that are not access
  // nodes.
  ViewerQueryContext c = context("<viewer><dataset alias='cube' url='" + url +
                                 "'>"
                                 "<access type='multiplex' name='first'><access type='lruam'/>"
                                 "<access type='disk' chmod='r' url='" +
                                 url +
                                 "'/></access>"
                                 "<other/><access type='bogus'/></dataset></viewer>");
  Volume::Ptr v = volume("cube", url, path3);
  Query::Ptr chosen = createViewerQuery(c, 0, v, false);
  ASSERT_TRUE(chosen);
  auto multiplex = std::dynamic_pointer_cast<MultiplexAccess>(chosen->access);
  ASSERT_TRUE(multiplex);
  EXPECT_EQ(multiplex->name, "first");
  // The slot was null until this call, so its content must come from building the chosen node.
  EXPECT_TRUE(std::dynamic_pointer_cast<LRURamAccess>(ramCache));  // the viewer's slot was filled

  // An access node that builds nothing, and an index past the nodes, fall
  // back to the data set's own disk access.
  for (int index : {1, 2, -1}) {
    Query::Ptr q = createViewerQuery(c, index, v, false);
    ASSERT_TRUE(q);
    // Index 0 gives a MultiplexAccess, so a DiskAccess here shows that the fallback was taken and
    // not the first node.
    EXPECT_TRUE(std::dynamic_pointer_cast<DiskAccess>(q->access)) << index;
  }
}

TEST_F(ViewerQueryTest, ServerDataSetsGetRemoteAndKdQueries) {
  KolvaTest::TestDataServer server;
  ASSERT_TRUE(server.addDataset("cube", path3));
  ASSERT_TRUE(server.start());
  // The header is read from the local file while the url names the server, so the url alone makes
  // this a server data set.
  Volume::Ptr v = volume(server.url("cube"), server.url("cube"), path3);

  Query::Ptr remote = createViewerQuery(context(), 0, v, false);
  ASSERT_TRUE(std::dynamic_pointer_cast<RemoteQuery>(remote));
  // A remote query carries no access of its own. The session is already opened during creation:
  // one request is counted, and the query holds the id from the answer.
  EXPECT_FALSE(remote->access);
  EXPECT_EQ(server.requests("createsession").size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<RemoteQuery>(remote)->session, "1");

  Query::Ptr kd = createViewerQuery(context(), 0, v, true);
  ASSERT_TRUE(std::dynamic_pointer_cast<KdQuery>(kd));
  auto net = std::dynamic_pointer_cast<NetworkAccess>(kd->access);
  ASSERT_TRUE(net);
  EXPECT_EQ(net->maxConnectedSocket, 48);
  EXPECT_EQ(net->compression, "jpg");
  // Compared with the volume's header rather than a number, so the check follows the block size
  // chosen in SetUp.
  EXPECT_EQ(net->record->bitsperblock, v->vf->bitsperblock);
  EXPECT_FALSE(net->canWrite());
  EXPECT_TRUE(net->verbose);

  // A local data set asked for as a kd data set reads its own blocks.
  Volume::Ptr local = volume("cube", KolvaTest::ConvertedDatasets::fileUrl(path3), path3);
  Query::Ptr localKd = createViewerQuery(context(), 0, local, true);
  ASSERT_TRUE(std::dynamic_pointer_cast<KdQuery>(localKd));
  EXPECT_TRUE(std::dynamic_pointer_cast<DiskAccess>(localKd->access));
}

TEST_F(ViewerQueryTest, EndResolutions) {
  // The wanted value is levelFactor x dims for a box (type 3) and (levelFactor - 1) x dims for any
  // other type, then limited to maxh above and INT32_MIN below. So 3 levels in 3-D give 9 for a
  // box and 6 for a slice, while a box with 6 levels gives 18, cut to 15. The INT32_MAX and
  // INT32_MIN rows have products of about 6.4 billion in size, which fit only in 64 bits before
  // the limits apply.
  struct Case {
    int type;
    int64_t levelFactor;
    int dims;
    int maxh;
    int32_t want;
  } cases[] = {
      {2, 3, 2, 10, 4},   // a 2-D slice
      {2, 3, 3, 15, 6},   // a 3-D slice
      {3, 3, 3, 15, 9},   // a 3-D box
      {3, 5, 3, 15, 15},  // after "Number of levels" 5
      {0, 3, 3, 15, 6},   // any type but a box counts as a slice
      {3, 6, 3, 15, 15},  // never below the coarsest level
      {2, 0, 3, 15, -3},  // no pass at all: an empty view
      {3, 0, 3, 15, 0},  {3, INT32_MAX, 3, 15, 15}, {2, INT32_MIN, 3, 15, INT32_MIN}, {3, 3, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The inputs are printed because all rows share this one check.
    EXPECT_EQ(viewerEndResolution(c.type, c.levelFactor, c.dims, c.maxh), c.want)
        << c.type << " " << c.levelFactor << " " << c.dims;
  }
}

TEST_F(ViewerQueryTest, ScreenMatrixTakesViewportProjectionViewAndVolume) {
  Volume::Ptr v = volume("cube", KolvaTest::ConvertedDatasets::fileUrl(path3), path3);
  v->setMatrix(Matrix::translate(10, 0, 0));
  Frustum view;
  view.viewport = Viewport(0, 0, 200, 100);
  view.projection = Matrix::orthographic(0, 100, 0, 100, -1, 1);
  view.modelview = Matrix::scale(0.5, 0.5, 0.5);
  // The order of the matrices matters: scaling before the volume's translation would give x = 20 x
  // 0.5 + 10 = 20 and window x 40 instead of 30. The viewport is twice as wide as high, so swapped
  // sides would show too.
  Point3d p = viewerScreenMatrix(view, *v).transformPoint(Point3d(20, 40, 0));
  // world (30, 40, 0), scaled to (15, 20), projected to (-0.7, -0.6), window (30, 20)
  EXPECT_NEAR(p.x, 30, 1e-9);
  EXPECT_NEAR(p.y, 20, 1e-9);
}

}  // namespace
