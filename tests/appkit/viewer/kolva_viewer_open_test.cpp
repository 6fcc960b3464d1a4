// Opening meta IDX files in the viewer: entries appended one by one, their
// palette, iso colour and threshold, field and placement, the camera of a
// replacing opening, and the files that open nothing.
#include <gtest/gtest.h>

#include "appkit/camera/kolva_camera_lookat.h"
#include "appkit/render/kolva_isorender.h"
#include "tests/appkit/viewer/kolva_viewer_fixture.h"

using namespace KolvaCpp;
using KolvaTest::FakeComboBoxPeer;
using KolvaTest::FakePeerFactory;
using KolvaTest::FakeSliderPeer;

namespace {

// Starts with data set b open under the alias "bee", while a is known only by its path, so tests
// can name entries in both ways.
class ViewerOpenTest : public KolvaTest::ViewerFixture {
 protected:
  void SetUp() override {
    a = sets.make("a", 16, 16, 16);
    b = sets.make("b", 8, 8, 8);
    start("<viewer><dataset alias='bee' url='" + url(b) + "'/></viewer>");
    // Drops the lines written while the viewer started, so that each test sees only its own.
    clearLog();
  }
  static std::string url(const std::string& path) { return KolvaTest::ConvertedDatasets::fileUrl(path); }
  // Writes the file beside the converted data sets and returns its URL, ready for setDataset() or
  // for another file's idx element.
  std::string meta(const std::string& name, const std::string& text) {
    std::string path = sets.dir().file(name);
    EXPECT_TRUE(KolvaTest::writeFile(path, text));
    return url(path);
  }
  std::vector<std::string> viewerLines() { return lines("Viewer"); }
  std::string a, b;
};

TEST_F(ViewerOpenTest, EntriesAreAppendedAndAdjusted) {
  std::string m = meta("scene.midx",
                       "<scene version='3'>"
                       "<idx url='" +
                           url(a) +
                           "' transform='1 0 0 5' palette='Hot2' field='data'/>"
                           "<idx url='file:///no/such.idx'/>"
                           "<idx url='bee' render='iso' color='1 0 0' threshold='0.25' field='data'/>"
                           "</scene>");
  // A meta file returns no item even when entries were loaded; what it opened is found in volumes
  // and items.
  EXPECT_FALSE(viewer->setDataset(m, "", true));
  // Three entries, but two data sets: the one that cannot be loaded is reported and skipped, and
  // the one after it is still opened.
  ASSERT_EQ(viewer->volumes.size(), 2u);
  ASSERT_EQ(viewer->items.size(), 2u);
  std::vector<std::string> v = viewerLines();
  EXPECT_EQ(std::count(v.begin(), v.end(), "INFO Problem loading file:///no/such.idx"), 1);
  EXPECT_NE(KolvaTest::findLine(v, "INFO Reading version 3 meta idx..."), -1);

  // The first data set moved by 5 along x, with its palette.
  Volume::Ptr first = viewer->volumes[0];
  EXPECT_EQ(first->logicToWorld, Matrix::translate(5, 0, 0));
  std::shared_ptr<SceneItem> slice;
  std::shared_ptr<SceneItem> iso;
  for (auto& item : viewer->items) {
    // The items are told apart by the type of their render, so the test does not depend on their
    // order.
    if (std::dynamic_pointer_cast<IsoRender>(item->render))
      iso = item;
    else
      slice = item;
  }
  ASSERT_TRUE(slice && iso);
  // The palette name ends up as a number in the render.
  EXPECT_EQ(slice->render->paletteKind, 8);
  auto isoRender = std::dynamic_pointer_cast<IsoRender>(iso->render);
  EXPECT_EQ(isoRender->getFrontMaterial().diffuse, Color(1, 0, 0, 1));
  EXPECT_EQ(isoRender->getIsoValue(), 0.25);
  // The entry's url was the alias, which is looked up in the viewer's configuration even though
  // the opening replaced the scene.
  EXPECT_EQ(iso->query->volume->name, "bee");
  // The scene box holds both data sets, the first one also where it was
  // before it moved.
  EXPECT_EQ(viewer->sceneBox.p1.x, 0);
  // Data set a ends at 15 along x before it moves, and the shift of 5 takes that end to 20.
  EXPECT_EQ(viewer->sceneBox.p2.x, 20);
}

// A wrong field name does not stop an entry: both are reported and both still get their item. A
// missing attribute is reported as an empty name between the brackets.
TEST_F(ViewerOpenTest, EntriesThatNameNoFieldAreReported) {
  std::string m =
      meta("f.midx", "<s><idx url='" + url(a) + "'/><idx url='" + url(b) + "' field='nope'/></s>");
  viewer->setDataset(m, "", true);
  std::vector<std::string> v = viewerLines();
  EXPECT_NE(KolvaTest::findLine(v, "INFO error invalid field () specified for " + url(a)), -1);
  EXPECT_NE(KolvaTest::findLine(v, "INFO error invalid field (nope) specified for " + url(b)), -1);
  EXPECT_EQ(viewer->items.size(), 2u);
}

TEST_F(ViewerOpenTest, TheCameraIsTakenOnlyWhenTheFileReplacesTheScene) {
  std::string m = meta("c.midx", "<s><idx url='" + url(a) +
                                     "'/><camera pos='1 2 30' dir='0 0 -1' vup='0 1 0' fov='45' zNear='0.5' "
                                     "zFar='100' qw='1'/></s>");
  viewer->setDataset(m, "", true);
  auto look = std::dynamic_pointer_cast<LookAtCamera>(viewer->camera);
  // Fatal, because the checks below read through this pointer.
  ASSERT_TRUE(look);
  EXPECT_EQ(look->pos, Point3d(1, 2, 30));
  EXPECT_EQ(look->fov, 45);
  EXPECT_EQ(look->zNear, 0.5);

  // Opened as additional data, the camera stays.
  viewer->camera->guessPosition(Box3d(0, 0, 0, 7, 7, 7), -1);
  const Matrix before = viewer->camera->frustum.modelview;
  viewer->setDataset(m, "", false);
  EXPECT_EQ(viewer->camera->frustum.modelview, before);
  // The entries are still opened the second time, so the same data set now has two items.
  EXPECT_EQ(viewer->items.size(), 2u);
}

TEST_F(ViewerOpenTest, FilesThatOpenNothing) {
  // The file has to name itself, so its path is needed before it is written.
  std::string self = sets.dir().file("self.midx");
  meta("self.midx", "<s><idx url='" + url(a) + "'/><idx url='" + url(self) + "'/></s>");
  viewer->setDataset(url(self), "", true);
  std::vector<std::string> v = viewerLines();
  EXPECT_NE(
      KolvaTest::findLine(v, "ERR Meta idx file " + KolvaTest::realPath(self) + " is already being read"),
      -1);
  // To the outer file the refused inner one is just an entry that failed to load, so the reading
  // goes on and the first entry stays.
  EXPECT_NE(KolvaTest::findLine(v, "INFO Problem loading " + url(self)), -1);
  EXPECT_EQ(viewer->items.size(), 1u);

  clearLog();
  // The ending is matched without regard to case, so this name still goes to the meta file reader,
  // which refuses it for not being a file URL.
  viewer->setDataset("http://127.0.0.1:9/mod_kolva?dataset=x.MIDX", "", true);
  EXPECT_EQ(viewerLines(), (std::vector<std::string>{"ERR Meta idx currently supports only file URLs"}));
  // The old scene is cleared although the new file opened nothing.
  EXPECT_TRUE(viewer->volumes.empty());

  clearLog();
  viewer->setDataset(url(sets.dir().file("missing.midx")), "", true);
  v = viewerLines();
  ASSERT_FALSE(v.empty());
  // Only the last line is compared, as others may come before it.
  EXPECT_EQ(v.back(), "INFO Error reading meta idx file");
}

TEST_F(ViewerOpenTest, NamesThatAreNotMetaFiles) {
  // An ".xml" name is tried as an IDX data set; a ".SWC" name as a graph.
  EXPECT_FALSE(viewer->setDataset(url(sets.dir().file("a.xml")), "", true));
  EXPECT_TRUE(viewer->volumes.empty());
  EXPECT_FALSE(viewer->setDataset(url(sets.dir().file("none.SWC")), "", true));
  // Two nodes, the second with the first as its parent, are enough for a graph.
  KolvaTest::writeFile(sets.dir().file("g.swc"), "1 0 0 0 0 1 -1\n2 0 5 0 0 1 1\n");
  std::shared_ptr<SceneItem> graph = viewer->setDataset(url(sets.dir().file("g.swc")), "", false);
  ASSERT_TRUE(graph);
  // A graph is drawn without a data set, so its item has no query and the list of volumes stays
  // empty. Code that goes through the items has to allow for that.
  EXPECT_FALSE(graph->query);
  EXPECT_TRUE(viewer->volumes.empty());
  // An unknown render kind opens the data set without an item.
  EXPECT_FALSE(viewer->setDataset(url(a), "cloud", true));
  EXPECT_EQ(viewer->volumes.size(), 1u);
  EXPECT_TRUE(viewer->items.empty());
}

TEST_F(ViewerOpenTest, TheOpenDialogMakesAFileUrl) {
  // The fake dialog hands out these answers in order, one for each of the two commands below.
  fakes.fileAnswers = {"D:\\x\\y.midx", ""};
  clearLog();
  EXPECT_TRUE(viewer->performCommand(Viewer::CmdOpenNew));
  EXPECT_EQ(fakes.fileRequests.back(), "open|Choose a file to open...|*.idx;*.midx;*.xml;*.swc");
  EXPECT_NE(KolvaTest::findLine(viewerLines(), "INFO Reading file:///D:/x/y.midx..."), -1);
  EXPECT_FALSE(viewer->performCommand(Viewer::CmdOpenAdditional));  // cancelled
}

}  // namespace
