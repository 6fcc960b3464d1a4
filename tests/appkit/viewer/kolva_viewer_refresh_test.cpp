// The viewer's data loop: end resolutions of restarts, one pass leave per
// tick, the debug frustum as the view, stopping every query, and waits on
// data servers that stall.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "appkit/viewer/kolva_viewer_query.h"
#include "db/query/kolva_query_remote.h"
#include "tests/appkit/viewer/kolva_viewer_fixture.h"
#include "tests/support/kolva_test_data_server.h"

using namespace KolvaCpp;
using KolvaTest::FakeComboBoxPeer;
using KolvaTest::FakePeerFactory;
using KolvaTest::FakeSliderPeer;

namespace {

class ViewerRefreshTest : public KolvaTest::ViewerFixture {
 protected:
  std::string fileUrl(const std::string& path) { return KolvaTest::ConvertedDatasets::fileUrl(path); }
  static int32_t state(Query& q) {
    std::lock_guard<std::mutex> lock(q.state.mutex);
    return q.state.state;
  }
  // Waits (without ticking) until the query is idle again.
  static void settle(Query& q) { q.state.wait(Query::Idle); }
};

TEST_F(ViewerRefreshTest, EndResolutionsOfRestarts) {
  std::string flat = sets.make("flat", 64, 64, 1), cube = sets.make("cube", 32, 32, 32);
  start("");
  viewer->setDataset(fileUrl(flat), "", true);
  tick();
  EXPECT_EQ(viewer->items[0]->query->running.endResolution, 4);  // 2-D slice: (3 - 1) x 2

  viewer->setDataset(fileUrl(cube), "", true);
  std::shared_ptr<SceneItem> box = viewer->addVolumeRender(0, nullptr, 0, 0.5);
  tick();
  Query::Ptr slice = viewer->items[0]->query;
  EXPECT_EQ(slice->running.endResolution, 6);
  EXPECT_EQ(box->query->running.endResolution, 9);

  // A new level factor takes effect at the next restart.
  EXPECT_TRUE(viewer->setNumberOfLevels(5));
  EXPECT_FALSE(box->query->requested.changed);
  clearLog();
  viewer->performCommand(Viewer::CmdRefreshNow);
  EXPECT_EQ(lines("VIEWER"),
            (std::vector<std::string>{"INFO Sending stop signal!", "INFO Sending stop signal!"}));
  tick();
  EXPECT_EQ(box->query->running.endResolution, 15);
  EXPECT_EQ(slice->running.endResolution, 12);
}

TEST_F(ViewerRefreshTest, ARestartedQueryGetsItsLeaveOnTheNextTick) {
  std::string cube = sets.make("cube", 32, 32, 32);
  start("<viewer><dataset url='" + fileUrl(cube) + "'/></viewer>");
  Query::Ptr q = viewer->items[0]->query;
  ASSERT_TRUE(q->requested.changed);
  tick();
  EXPECT_FALSE(q->requested.changed);
  settle(*q);  // the first pass is published
  const QueryData::Version first = q->data->version;
  EXPECT_EQ(first.minor, 6);
  EXPECT_FALSE(q->finished);
  // No leave came with the restart: the query stays on its first pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(state(*q), Query::Idle);
  EXPECT_EQ(q->data->version, first);
  tick();  // leave for one further pass
  settle(*q);
  EXPECT_EQ(q->data->version.major, first.major);
  EXPECT_EQ(q->data->version.minor, 3);
  ASSERT_TRUE(tickUntilFinished());
  settle(*q);
  // A finished query is given no leave.
  tick();
  EXPECT_EQ(state(*q), Query::Idle);
  EXPECT_TRUE(q->finished);
}

TEST_F(ViewerRefreshTest, TheDebugFrustumIsTheViewOfRestarts) {
  std::string cube = sets.make("cube", 32, 32, 32);
  start("<viewer><dataset url='" + fileUrl(cube) + "'/></viewer>");
  tick();
  viewer->createDebugFrustum();
  const Frustum frozen = *viewer->debugFrustum;
  viewer->camera->guessPosition(Box3d(0, 0, 0, 500, 500, 500), 0);  // the camera moves
  viewer->onKeyPressed(viewer->canvas, 'r');
  tick();
  Query::Ptr q = viewer->items[0]->query;
  EXPECT_EQ(q->running.screen, viewerScreenMatrix(frozen, *q->volume));
  EXPECT_NE(q->running.screen, viewerScreenMatrix(viewer->camera->frustum, *q->volume));
}

TEST_F(ViewerRefreshTest, RefreshDataNowStopsEveryQuery) {
  std::string cube = sets.make("cube", 16, 16, 16);
  start("<viewer><dataset url='" + fileUrl(cube) + "'/></viewer>");
  viewer->addVolumeRender(0, nullptr, 0, 0.5);
  viewer->addIsoContour(0, nullptr, 0, 0.5);
  ASSERT_EQ(viewer->queries.size(), 3u);
  ASSERT_TRUE(tickUntilFinished());
  clearLog();
  EXPECT_TRUE(viewer->performCommand(Viewer::CmdRefreshNow));
  EXPECT_EQ(lines("VIEWER"), std::vector<std::string>(3, "INFO Sending stop signal!"));
  for (const Query::Ptr& q : sceneQueries()) EXPECT_TRUE(q->requested.changed);
  tick();
  for (const Query::Ptr& q : sceneQueries()) {
    EXPECT_FALSE(q->requested.changed);
    EXPECT_FALSE(q->finished);
  }
}

TEST_F(ViewerRefreshTest, NoDataSetNoRestart) {
  start("");
  viewer->pip.enabled = true;
  tick();
  EXPECT_EQ(viewer->pip.frustum.viewport.width, 0);
}

// A data server whose query answers never come: every wait of the message
// thread on it ends within the viewer's bound.
class StalledServerTest : public ViewerRefreshTest {
 protected:
  void SetUp() override {
    // The application first: the server's records come from its allocator.
    app.reset(new KolvaTest::TestApplication());
    path = sets.make("cube", 16, 16, 16);
    ASSERT_TRUE(server.addDataset("cube", path));
    ASSERT_TRUE(server.start());
  }
  // Every answer to a query request withheld.
  static KolvaTest::DataFault stallQueries() {
    KolvaTest::DataFault fault;
    fault.kind = KolvaTest::DataFault::Stall;
    fault.action = "query";
    return fault;
  }
  std::string path;
  KolvaTest::TestDataServer server;
};

TEST_F(StalledServerTest, WaitCoarseReturnsWithinTheBound) {
  start("<viewer><dataset alias='remote' url='" + server.url("cube") + "' wait-coarse='true'/></viewer>",
        true, 320, 240, 300);
  ASSERT_EQ(viewer->queries.size(), 1u);
  EXPECT_TRUE(viewer->waitCoarse);
  Query::Ptr q = viewer->items[0]->query;
  EXPECT_TRUE(std::dynamic_pointer_cast<RemoteQuery>(q));
  server.setFault(stallQueries());
  tick();  // returns: the pass fails after the bound
  EXPECT_EQ(state(*q), Query::Idle);
  EXPECT_EQ(server.requests("query").size(), 1u);
}

TEST_F(StalledServerTest, DeletingDuringAStalledPassReturnsPromptly) {
  server.setFault(stallQueries());
  // A bound far beyond the test's patience: only aborting can end the pass.
  start("<viewer><dataset alias='remote' url='" + server.url("cube") + "'/></viewer>", true, 320, 240,
        600000);
  tick();
  ASSERT_TRUE(
      server.waitForRequests(4));  // readidx, two sessions (the slice and its twin), the stalled query
  std::weak_ptr<Query> q = viewer->items[0]->query;
  EXPECT_TRUE(viewer->selectAll());
  EXPECT_TRUE(viewer->deleteSelected());
  EXPECT_TRUE(viewer->items.empty());
  EXPECT_TRUE(q.expired());
}

TEST_F(StalledServerTest, StatisticsOfAQueryWithoutAccess) {
  start("<viewer><dataset alias='remote' url='" + server.url("cube") + "'/></viewer>");
  clearLog();
  EXPECT_TRUE(viewer->onKeyPressed(viewer->canvas, 'S'));
  const std::string rule = std::string("INFO ") + kQueryRule;
  EXPECT_EQ(lines("QUERY"), (std::vector<std::string>{rule, "INFO Query 1/1 statistics", rule}));
}

TEST_F(StalledServerTest, ANewerPeerShowsTheNoticeOnce) {
  KolvaTest::DataFault newer;
  newer.kind = KolvaTest::DataFault::SetHeader;
  newer.action = "readidx";
  newer.header = "kolva-svn-revision";
  newer.value = "8747";
  server.setFault(newer);
  fakes.confirmAnswers = {false};  // "Ignore"
  start("<viewer><dataset alias='remote' url='" + server.url("cube") + "'/></viewer>");
  ASSERT_TRUE(KolvaCpp::Application::instance->outdated);
  tick();
  tick();
  EXPECT_EQ(fakes.boxes,
            (std::vector<std::string>{
                "Warning|Your Kolva viewer is old (KOLVA_SVN_REVISION=8746) , please update it!"}));
  EXPECT_FALSE(viewer->closing);
  EXPECT_EQ(timerPeer()->interval, 16);

  // "Exit" closes the window; the tick draws nothing more.
  viewer->outdatedNoticeShown = false;
  fakes.confirmAnswers = {true};
  const int before = frames;
  viewer->redisplay(true);
  tick();
  EXPECT_TRUE(viewer->closing);
  EXPECT_TRUE(fakes.quitRequested);
  EXPECT_EQ(frames, before);
}

}  // namespace
