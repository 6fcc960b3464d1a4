// The Viewer window over fake peers: construction from the configuration,
// opening data sets with their keys, the dimension rules, the scene reset,
// the debug frustum, the ruler switches and destruction.
#include <gtest/gtest.h>

#include "appkit/render/kolva_slicerender.h"
#include "appkit/render/kolva_volumerender.h"
#include "db/access/kolva_access_disk.h"
#include "db/query/kolva_kdquery.h"
#include "tests/appkit/viewer/kolva_viewer_fixture.h"

using namespace KolvaCpp;
using KolvaTest::FakeComboBoxPeer;
using KolvaTest::FakePeerFactory;
using KolvaTest::FakeSliderPeer;

namespace {

// Each test gives start() an XML text, or an empty one, from which the window under test is built,
// then acts on the viewer directly or through the fake peers. Input from a peer is checked after
// deliverNotifications(), and drawing is checked by calling tick() and comparing the frames
// counter. The data sets come from sets.make(), and fileUrl() turns their paths into the URLs that
// the configuration and setDataset() take.
class ViewerWindowTest : public KolvaTest::ViewerFixture {
 protected:
  std::string fileUrl(const std::string& path) { return KolvaTest::ConvertedDatasets::fileUrl(path); }
};

TEST_F(ViewerWindowTest, TheConfigurationFillsTheUrlBoxAndOpensTheFirstDataSet) {
  // The third size decides the camera: b is 16 x 16 x 1 and so counts as 2-D, which is why
  // choosing it further down ends with the Ortho camera.
  std::string a = sets.make("a", 16, 16, 16), b = sets.make("b", 16, 16, 1), c = sets.make("c", 8, 8, 8);
  start("<viewer><dataset url='" + fileUrl(a) + "'/><group><dataset alias='second' url='" + fileUrl(b) +
        "'/></group><dataset url='" + fileUrl(c) + "'/></viewer>");
  FakeComboBoxPeer* box = FakePeerFactory::peerOf<FakeComboBoxPeer>(viewer->urlBox);
  ASSERT_TRUE(box);
  ASSERT_EQ(box->items.size(), 3u);
  EXPECT_EQ(box->items[0].text, fileUrl(a));
  EXPECT_EQ(box->items[1].text, "second");
  EXPECT_EQ(box->items[2].text, fileUrl(c));
  EXPECT_EQ(box->text, fileUrl(a));  // shown without opening it again
  // Three data sets are listed but one volume is open: the other two only fill the box until they
  // are chosen.
  ASSERT_EQ(viewer->volumes.size(), 1u);
  EXPECT_EQ(viewer->volumes[0]->name, fileUrl(a));
  EXPECT_EQ(viewer->items.size(), 1u);
  EXPECT_EQ(viewer->queries.size(), 1u);
  EXPECT_EQ(window()->refreshes > 0, true);
  EXPECT_EQ(viewer->timer->getInterval(), 16);
  std::vector<std::string> v = lines("VIEWER");
  EXPECT_NE(KolvaTest::findLine(v, "INFO Changing the dataset to [" + fileUrl(a) + "]"), -1);

  // Choosing the nested entry opens it by its alias.
  box->choose(1);
  fakes.deliverNotifications();
  // Still one volume, because a choice in the box replaces the open data set instead of appending
  // to it.
  ASSERT_EQ(viewer->volumes.size(), 1u);
  EXPECT_EQ(viewer->volumes[0]->name, "second");
  EXPECT_EQ(viewer->camera->type, Camera::Ortho);
}

TEST_F(ViewerWindowTest, WithoutADataSetTheSceneIsTheUnitBox) {
  start("");
  EXPECT_TRUE(viewer->volumes.empty());
  EXPECT_EQ(viewer->sceneBox.p1, Point3d(-1, -1, -1));
  EXPECT_EQ(viewer->sceneBox.p2, Point3d(1, 1, 1));
  EXPECT_EQ(viewer->camera->type, Camera::LookAt);
  EXPECT_FALSE(viewer->timeSlider->isVisible());
  EXPECT_FALSE(viewer->globalCheckBox->isVisible());
  EXPECT_EQ(viewer->config->getName(), "viewer");
  tick();
  EXPECT_EQ(frames, 1);
  tick();
  EXPECT_EQ(frames, 1);  // nothing asked for another frame
  // The empty pixel shows the clear colour.
  std::array<uint8_t, 4> p = pixel(100, 120);
  EXPECT_EQ(p[0], 158);
  EXPECT_EQ(p[1], 183);
  EXPECT_EQ(p[2], 224);
}

TEST_F(ViewerWindowTest, KeysOfTheDataSetNodeAndTheViewerNode) {
  std::string a = sets.make("a", 16, 16, 16);
  // The values are picked for how they are read: '1k' becomes 1024, '4x' keeps its leading 4, the
  // upper-case 'TRUE' does not turn wait-coarse on, and 'no' does not turn enableRightClickZoom
  // off. auto-refresh stands on both nodes with opposite values to show which one counts.
  start("<viewer auto-refresh='true' vertices-per-render='1k'><dataset url='" + fileUrl(a) +
        "' auto-refresh='false' wait-coarse='TRUE' enableRightClickZoom='no' number-of-levels='4x' "
        "default-palette='Hot1'/></viewer>");
  EXPECT_TRUE(viewer->autoRefresh);  // the viewer's attribute wins
  EXPECT_FALSE(viewer->waitCoarse);
  EXPECT_TRUE(viewer->enableRightClickZoom);
  EXPECT_EQ(viewer->numberOfLevels, 4);
  EXPECT_EQ(viewer->verticesPerRender, 1024);
  EXPECT_EQ(viewer->defaultPalette, 7);
  std::vector<std::string> v = lines("VIEWER");
  const int first = KolvaTest::findLine(v, "INFO wait-coarse level false");
  // This has to be an ASSERT: with -1 the range below would start before the beginning of the
  // vector.
  ASSERT_NE(first, -1);
  // The eight lines must follow each other in exactly this order, and they show the values in
  // effect, not the attribute texts: 1024 for '1k' and 4 for '4x'.
  EXPECT_EQ(std::vector<std::string>(v.begin() + first, v.begin() + first + 8),
            (std::vector<std::string>{
                "INFO wait-coarse level false", "INFO auto-refresh true", "INFO vertices-per-render 1024",
                "INFO pixels-per-render 67108864", "INFO marching-cube-vertices-per-render 4194304",
                "INFO default-palette Hot1", "INFO number-of-levels 4", "INFO enableRightClickZoom 1"}));
  // A new slice of a 3-D data set takes the default palette.
  EXPECT_EQ(viewer->items[0]->render->paletteKind, 7);
}

TEST_F(ViewerWindowTest, DimensionsChooseCameraRefreshAndInset) {
  std::string flat = sets.make("flat", 32, 32, 1), cube = sets.make("cube", 16, 16, 16),
              steps = sets.make("steps", 8, 8, 8, 9, 9);
  start("");
  // The last argument chooses between replacing the open data sets (true) and appending to them
  // (false). The calls below build on one another, so their order matters.
  viewer->setDataset(fileUrl(flat), "", true);
  EXPECT_EQ(viewer->camera->type, Camera::Ortho);
  EXPECT_TRUE(viewer->autoRefresh);
  EXPECT_TRUE(viewer->pip.enabled);
  ASSERT_EQ(viewer->insetItemList.size(), 1u);
  EXPECT_FALSE(viewer->timeSlider->isVisible());

  viewer->setDataset(fileUrl(cube), "", true);
  EXPECT_EQ(viewer->camera->type, Camera::LookAt);
  // The flat data set has just turned auto-refresh and the inset on, so these checks show that a
  // 3-D data set turns them off again.
  EXPECT_FALSE(viewer->autoRefresh);
  EXPECT_FALSE(viewer->pip.enabled);

  // Appending a 2-D data set keeps the look-at camera.
  clearLog();
  viewer->setDataset(fileUrl(flat), "", false);
  EXPECT_EQ(viewer->camera->type, Camera::LookAt);
  EXPECT_EQ(viewer->volumes.size(), 2u);
  EXPECT_NE(KolvaTest::findLine(lines("VIEWER"), "INFO Appending dataset [" + fileUrl(flat) + "]"), -1);

  viewer->setDataset(fileUrl(steps), "", true);
  FakeSliderPeer* slider = FakePeerFactory::peerOf<FakeSliderPeer>(viewer->timeSlider);
  ASSERT_TRUE(slider);
  EXPECT_TRUE(slider->visible);
  EXPECT_EQ(slider->rangeStart, 0);
  EXPECT_EQ(slider->rangeEnd, 9);
  EXPECT_EQ(slider->interval, 1);
  // The slider moves the first target query.
  slider->setValue(7, true);
  fakes.deliverNotifications();
  // items[0] belongs to the data set opened last, since that call replaced the two volumes before
  // it.
  EXPECT_EQ(viewer->items[0]->query->requested.time, 7.0f);
}

TEST_F(ViewerWindowTest, AKdDataSetGetsAKdRenderWithoutWaitingOrInset) {
  std::string cube = sets.make("cube", 16, 16, 16);
  start("<viewer><dataset alias='kd3' url='" + fileUrl(cube) + "' kdquery='1' wait-coarse='true'/></viewer>");
  // The name is the alias from the configuration, and this is how the kdquery attribute of that
  // node comes to apply to the data set.
  viewer->setDataset("kd3", "iso", true);
  ASSERT_EQ(viewer->items.size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<VolumeRender>(viewer->items[0]->render));
  EXPECT_TRUE(std::dynamic_pointer_cast<KdQuery>(viewer->items[0]->query));
  EXPECT_TRUE(viewer->items[0]->query->requested.changed);
  // The node asks for wait-coarse='true', yet the flag ends up off for a kd data set.
  EXPECT_FALSE(viewer->waitCoarse);
  EXPECT_FALSE(viewer->pip.enabled);
  EXPECT_TRUE(viewer->insetItemList.empty());
}

TEST_F(ViewerWindowTest, DebugFrustumIsCapturedOnce) {
  std::string cube = sets.make("cube", 16, 16, 16);
  start("<viewer><dataset url='" + fileUrl(cube) + "'/></viewer>");
  ASSERT_TRUE(tickUntilFinished());
  EXPECT_TRUE(viewer->createDebugFrustum());
  // While one frustum is held, a second capture is refused with false. Clearing follows the same
  // pattern, and after a clear a new capture succeeds again.
  EXPECT_FALSE(viewer->createDebugFrustum());
  EXPECT_TRUE(viewer->items[0]->query->requested.changed);
  EXPECT_TRUE(viewer->getCommand(Viewer::CmdDebugFrustum).checked);
  EXPECT_TRUE(viewer->clearDebugFrustum());
  EXPECT_FALSE(viewer->clearDebugFrustum());
  EXPECT_TRUE(viewer->createDebugFrustum());
}

TEST_F(ViewerWindowTest, RulerSwitchesRequestFrames) {
  start("");
  tick();
  // Counted after the first tick, so the frame drawn for opening the window is left out.
  const int before = frames;
  EXPECT_TRUE(viewer->showRuler());
  EXPECT_TRUE(viewer->ruler.enabled);
  tick();
  EXPECT_TRUE(viewer->hideRuler());
  EXPECT_FALSE(viewer->ruler.enabled);
  tick();
  // Exactly two: one frame for showing the ruler and one for hiding it.
  EXPECT_EQ(frames, before + 2);
}

TEST_F(ViewerWindowTest, DestroyingTheWindowEndsEveryQueryThread) {
  std::string cube = sets.make("cube", 32, 32, 32);
  start("<viewer><dataset url='" + fileUrl(cube) + "'/></viewer>");
  viewer->addVolumeRender(0, nullptr, 0, 1.0);
  tick();
  // Weak pointers, because a shared one held here would keep its query alive and the expiry checks
  // could never pass.
  std::vector<std::weak_ptr<Query>> watched;
  for (auto& entry : viewer->queries) watched.push_back(entry.first);
  viewer.reset();
  for (auto& w : watched) EXPECT_TRUE(w.expired());
}

// A window derived from the viewer whose own destructor gives every query
// leave for its next pass and waits until each has published it: the
// queries report their passes while the window is being destroyed.
class PublishingOnCloseViewer : public Viewer {
 public:
  using Viewer::Viewer;
  // This body runs before the destructor of Viewer, so the queries and the rest of the base window
  // still exist while the passes are published.
  ~PublishingOnCloseViewer() override {
    for (auto& entry : queries) {
      Query& q = *entry.first;
      // Leave comes before the wait: a query already Idle would otherwise satisfy the wait without
      // having made another pass.
      q.allowNextPass();
      q.state.wait(Query::Idle);
      // The query's thread publishes into the same data, so the version is read under its mutex.
      // The lock ends with each turn of the loop, before the next query is waited for.
      ScopedLock lock(q.data->mutex);
      passesAtClose->push_back(q.data->version.minor);
    }
  }
  // Not owned, and it must be set before the window is destroyed, as the destructor writes through
  // it.
  std::vector<int>* passesAtClose = nullptr;
};

class ViewerCloseTest : public ViewerWindowTest {
 protected:
  // Overriding this makes start() build the publishing window in place of a plain Viewer.
  Viewer* makeViewer(bool inset, int64_t peerTimeoutMs) override {
    auto* v = new PublishingOnCloseViewer("Kolva viewer", 1024, 768, inset, peerTimeoutMs);
    v->passesAtClose = &passesAtClose;
    return v;
  }
  // Kept in the fixture because the test reads it after the window is gone.
  std::vector<int> passesAtClose;
};

TEST_F(ViewerCloseTest, QueriesPublishingWhileADerivedWindowIsDestroyedEnd) {
  std::string cube = sets.make("cube", 32, 32, 32);
  start("<viewer><dataset url='" + fileUrl(cube) + "'/></viewer>");
  viewer->addVolumeRender(0, nullptr, 0, 1.0);
  tick();
  std::vector<std::weak_ptr<Query>> watched;
  std::vector<int> firstPasses;
  for (auto& entry : viewer->queries) {
    Query& q = *entry.first;
    q.state.wait(Query::Idle);
    // A query with no pass left would have nothing to publish during destruction, and the test
    // would prove nothing.
    ASSERT_FALSE(q.finished.load());
    ScopedLock lock(q.data->mutex);
    ASSERT_GT(q.data->version.major, 0);
    firstPasses.push_back(q.data->version.minor);
    watched.push_back(entry.first);
  }
  ASSERT_EQ(watched.size(), 2u);  // the slice and the volume
  viewer.reset();
  ASSERT_EQ(passesAtClose.size(), firstPasses.size());
  // The minor version counts down from pass to pass: if the first pass left 2, the one at close
  // must show 1 or less. Comparing by index works because both loops walk the same queries
  // container in the same order.
  for (size_t i = 0; i < firstPasses.size(); ++i) EXPECT_LT(passesAtClose[i], firstPasses[i]);
  for (auto& w : watched) EXPECT_TRUE(w.expired());
}

}  // namespace
