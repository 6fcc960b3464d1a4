// The viewer in a real window under its own X server: the toolkit's peers,
// its timer and message loop, input from xdotool and the screen read back
// with ImageMagick's import.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <string>
#include <vector>

#include "appkit/viewer/kolva_viewer.h"
#include "tests/appkit/viewer/kolva_viewer_test_support.h"
#include "tests/support/gui/kolva_juce_environment.h"
#include "tests/support/gui/kolva_x_tools.h"
#include "tests/support/kolva_test_support.h"

static auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new KolvaTest::JuceEnvironment);

using namespace KolvaCpp;

namespace {

class ViewerXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KolvaTest::internWindowManagerAtoms());
    tiles = sets.makeTiles("tiles", 64, 64, 8);
    cube = sets.make("cube", 16, 16, 16);
    ASSERT_FALSE(tiles.empty() || cube.empty());
    app.reset(new KolvaTest::TestApplication("<viewer><dataset url='" +
                                             KolvaTest::ConvertedDatasets::fileUrl(tiles) + "'/></viewer>"));
    viewer.reset(new Viewer("Kolva viewer", 640, 480, true));
    ASSERT_TRUE(viewer->peer);
    ASSERT_TRUE(KolvaTest::runToolkitUntil([this] { return canvas() && canvas()->isShowing(); }));
  }
  void TearDown() override {
    viewer.reset();
    KolvaTest::deliverToolkitMessages();
  }

  juce::Component* canvas() {
    return viewer->canvas->peer ? viewer->canvas->peer->getNativeComponent() : nullptr;
  }

  // Runs the message loop (timer ticks, frames) until every query is
  // finished and no frame is due any more (the renders have drawn all they
  // were given), then a little longer so the last frame reaches the screen.
  bool settle() {
    bool finished = KolvaTest::runToolkitUntil([this] {
      for (auto& entry : viewer->queries)
        if (!entry.first->finished) return false;
      return !viewer->redisplayRequested && !viewer->restartRequested;
    });
    pump(300);
    return finished;
  }
  static void pump(int ms) {
    const juce::uint32 end = juce::Time::getMillisecondCounter() + juce::uint32(ms);
    while (juce::Time::getMillisecondCounter() < end)
      juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
  }

  KolvaTest::Screenshot screenshot() {
    KolvaTest::Screenshot shot = KolvaTest::takeScreenshot();
    EXPECT_TRUE(shot.ok());
    return shot;
  }
  // The screen pixel of canvas pixel (x, y), y counted from the bottom.
  std::array<int, 3> canvasPixel(const KolvaTest::Screenshot& s, int x, int y) {
    const juce::Point<int> p =
        canvas()->localPointToGlobal(juce::Point<int>(x, canvas()->getHeight() - 1 - y));
    const KolvaTest::Screenshot::Pixel px = s.at(p.x, p.y);
    return {px.r, px.g, px.b};
  }
  // The canvas pixel where the camera shows the world point.
  Point3d toCanvas(const Point3d& world) {
    const Frustum& f = viewer->camera->frustum;
    return (f.getViewportMatrix() * f.projection * f.modelview).transformPoint(world);
  }
  // xdotool with the viewer's window focused first.
  void xdotool(std::vector<std::string> args) {
    const juce::ComponentPeer* window = viewer->peer->getNativeComponent()->getPeer();
    ASSERT_TRUE(window);
    const std::string handle =
        std::to_string((unsigned long)(juce::pointer_sized_uint)window->getNativeHandle());
    args.insert(args.begin(), {"windowfocus", "--sync", handle});
    EXPECT_TRUE(KolvaTest::xdotool(args));
  }
  static bool near(const std::array<int, 3>& p, int r, int g, int b, int tolerance) {
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance &&
           std::abs(p[2] - b) <= tolerance;
  }
  static std::string text(const std::array<int, 3>& p) {
    return std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]);
  }
  int countLines(const std::string& category, const std::string& line) {
    int n = 0;
    for (const std::string& l : KolvaTest::logLines(app->logText(), category)) n += l == line;
    return n;
  }

  KolvaTest::ConvertedDatasets sets;
  std::string tiles, cube;
  std::unique_ptr<KolvaTest::TestApplication> app;
  std::unique_ptr<Viewer> viewer;
};

TEST_F(ViewerXvfbTest, ASliceItsStoredSamplesAndTheLogos) {
  ASSERT_TRUE(settle());
  ASSERT_EQ(viewer->camera->type, Camera::Ortho);
  EXPECT_GE(countLines("QUERY", "INFO query finished"), 1);
  const KolvaTest::Screenshot s = screenshot();
  const int W = viewer->canvas->getWidth(), H = viewer->canvas->getHeight();
  ASSERT_GT(W, 300);
  ASSERT_GT(H, 300);

  // The clear colour where nothing is drawn: left of the slice, mid height.
  EXPECT_TRUE(near(canvasPixel(s, 4, H / 2), 158, 183, 224, 1)) << text(canvasPixel(s, 4, H / 2));

  // Tiles above the logos and left of the inset show their samples in grey.
  for (int ty = 4; ty < 8; ty += 2) {
    for (int tx = 1; tx < 5; tx += 2) {
      const Point3d p = toCanvas(Point3d(tx * 8 + 4, ty * 8 + 4, 0));
      const int v = KolvaTest::tileAt(tx * 8, ty * 8);
      const std::array<int, 3> got = canvasPixel(s, int(p.x), int(p.y));
      EXPECT_TRUE(near(got, v, v, v, 2)) << tx << " " << ty << ": " << text(got) << " for " << v;
    }
  }

  // Picture one at half size in the lower right, picture two at three
  // quarters in the lower left, both 10 pixels in; their dark frames mark
  // their extent.
  EXPECT_TRUE(near(canvasPixel(s, W - 10 - 2, 12), 20, 30, 60, 12)) << text(canvasPixel(s, W - 10 - 2, 12));
  EXPECT_TRUE(near(canvasPixel(s, W - 10 - 126 + 1, 10 + 104 - 2), 20, 30, 60, 12));
  EXPECT_TRUE(near(canvasPixel(s, W - 8, 12), 158, 183, 224, 1));
  EXPECT_TRUE(near(canvasPixel(s, 12, 12), 40, 40, 40, 12)) << text(canvasPixel(s, 12, 12));
  EXPECT_TRUE(near(canvasPixel(s, 10 + 177 - 2, 10 + 78 - 2), 40, 40, 40, 12));
  EXPECT_TRUE(near(canvasPixel(s, 8, 12), 158, 183, 224, 1));
}

TEST_F(ViewerXvfbTest, KeysAndTheWheel) {
  ASSERT_TRUE(settle());
  // 'r' stops the queries.
  xdotool({"key", "r"});
  ASSERT_TRUE(
      KolvaTest::runToolkitUntil([this] { return countLines("VIEWER", "INFO Sending stop signal!") >= 1; }));

  // A 3-D data set: Tab selects its slice and the white outline shows.
  viewer->setDataset(KolvaTest::ConvertedDatasets::fileUrl(cube), "", true);
  ASSERT_EQ(viewer->camera->type, Camera::LookAt);
  ASSERT_TRUE(settle());
  std::shared_ptr<SceneItem> slice = viewer->items[0];
  const Point3d edge = toCanvas(Viewer::itemMatrix(*slice).transformPoint(Point3d(0.5, 0, 0)));
  auto whiteAround = [&](const KolvaTest::Screenshot& s) {
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx)
        if (near(canvasPixel(s, int(edge.x) + dx, int(edge.y) + dy), 255, 255, 255, 0)) return true;
    return false;
  };
  EXPECT_FALSE(whiteAround(screenshot()));
  xdotool({"key", "Tab"});
  ASSERT_TRUE(KolvaTest::runToolkitUntil([this] { return !viewer->selection.empty(); }));
  // The outline shows from the first frame after the selection, whenever
  // the loaded machine gets to draw it.
  EXPECT_TRUE(KolvaTest::runToolkitUntil([&] { return whiteAround(screenshot()); }));

  // The wheel over the canvas moves the view.
  const Matrix before = viewer->camera->frustum.projection * viewer->camera->frustum.modelview;
  const juce::Rectangle<int> b = canvas()->getScreenBounds();
  xdotool(
      {"mousemove", "--sync", std::to_string(b.getCentreX()), std::to_string(b.getCentreY()), "click", "4"});
  ASSERT_TRUE(KolvaTest::runToolkitUntil(
      [&] { return !(viewer->camera->frustum.projection * viewer->camera->frustum.modelview == before); }));
}

}  // namespace
