// Frames on the offscreen context: the clear colour, a slice of stored
// samples, the logos in the lower corners, the selection outline, the
// frame requests of renders and of redisplay.
#include <gtest/gtest.h>

#include "tests/appkit/viewer/kolva_viewer_fixture.h"

using namespace KolvaCpp;

namespace {

class ViewerFrameTest : public KolvaTest::ViewerFixture {
 protected:
  // The pixel where the camera shows the world point.
  Point3d toPixel(const Point3d& world) {
    const Frustum& f = viewer->camera->frustum;
    return (f.getViewportMatrix() * f.projection * f.modelview).transformPoint(world);
  }
  std::array<uint8_t, 4> pixelAt(const Point3d& p) { return pixel(int(p.x), int(p.y)); }
  static bool near(const std::array<uint8_t, 4>& p, int r, int g, int b, int tolerance = 2) {
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance &&
           std::abs(p[2] - b) <= tolerance;
  }
  static std::string text(const std::array<uint8_t, 4>& p) {
    return std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]);
  }
};

TEST_F(ViewerFrameTest, ASliceShowsItsStoredSamples) {
  std::string tiles = sets.makeTiles("tiles", 64, 64, 8);
  start("<viewer><dataset url='" + KolvaTest::ConvertedDatasets::fileUrl(tiles) + "'/></viewer>");
  ASSERT_TRUE(tickUntilFinished());
  for (int i = 0; i < 3; ++i) tick();
  // Gray palette, no blending: a sample of value v shows as (v, v, v)
  // (above the logos).
  for (int ty = 4; ty < 8; ty += 2) {
    for (int tx = 1; tx < 6; tx += 2) {
      Point3d p = toPixel(Point3d(tx * 8 + 4, ty * 8 + 4, 0));
      const int v = KolvaTest::tileAt(tx * 8, ty * 8);
      EXPECT_TRUE(near(pixelAt(p), v, v, v)) << tx << " " << ty << ": " << text(pixelAt(p)) << " for " << v;
    }
  }
}

TEST_F(ViewerFrameTest, LogosInTheLowerCorners) {
  start("", true, 640, 480);
  tick();
  const int W = 640;
  struct Case {
    int x, y;
    bool inside;
    int r, g, b;  // expected colour when inside
  } cases[] = {
      {W - 10 - 2, 12, true, 20, 30, 60},  // picture one's frame, lower right
      {W - 10 - 126 + 1, 10 + 104 - 2, true, 20, 30, 60},
      {W - 10 + 1, 12, false, 0, 0, 0},
      {W - 10 - 126 - 2, 12, false, 0, 0, 0},
      {W - 20, 10 + 104 + 1, false, 0, 0, 0},
      {12, 12, true, 40, 40, 40},  // picture two's frame, lower left
      {10 + 177 - 2, 10 + 78 - 2, true, 40, 40, 40},
      {10 + 177 + 1, 12, false, 0, 0, 0},
      {12, 10 + 78 + 1, false, 0, 0, 0},
      {8, 12, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 4> p = pixel(c.x, c.y);
    if (c.inside) {
      EXPECT_TRUE(near(p, c.r, c.g, c.b, 12)) << c.x << " " << c.y << ": " << text(p);
    } else {
      EXPECT_TRUE(near(p, 158, 183, 224)) << c.x << " " << c.y << ": " << text(p);
    }
  }
}

TEST_F(ViewerFrameTest, TabDrawsTheWhiteOutlineOfTheSelection) {
  std::string cube = sets.make("cube", 16, 16, 16);
  start("<viewer><dataset url='" + KolvaTest::ConvertedDatasets::fileUrl(cube) + "'/></viewer>", true, 320,
        240);
  ASSERT_TRUE(tickUntilFinished());
  tick();
  std::shared_ptr<SceneItem> slice = viewer->items[0];
  // The middle of the region's lower edge, and a few pixels around it.
  const Point3d edge = toPixel(Viewer::itemMatrix(*slice).transformPoint(Point3d(0.5, 0, 0)));
  auto whiteAround = [&] {
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx)
        if (near(pixel(int(edge.x) + dx, int(edge.y) + dy), 255, 255, 255, 0)) return true;
    return false;
  };
  EXPECT_FALSE(whiteAround());
  EXPECT_TRUE(viewer->onKeyPressed(viewer->canvas, KEY_TAB));
  tick();
  EXPECT_TRUE(whiteAround());
}

TEST_F(ViewerFrameTest, FramesAreDrawnOnlyWhenAskedFor) {
  start("");
  tick();
  const int first = frames;
  tick();
  EXPECT_EQ(frames, first);
  // The toolkit's paint request asks for one.
  EXPECT_TRUE(canvasPeer()->paint());
  tick();
  EXPECT_EQ(frames, first + 1);
  // A restart withdrawn before the tick: a frame without clearing.
  viewer->redisplay(true);
  viewer->redisplay(false);
  EXPECT_TRUE(viewer->redisplayRequested);
  EXPECT_FALSE(viewer->restartRequested);
  tick();
  EXPECT_EQ(frames, first + 2);
  EXPECT_EQ(canvasPeer()->lockDepth, 0);
  // Closing: the tick draws nothing.
  viewer->close();
  viewer->redisplay(true);
  tick();
  EXPECT_EQ(frames, first + 2);
}

TEST_F(ViewerFrameTest, PressesDrawTheirCircles) {
  start("");
  tick();
  canvasPeer()->press(KolvaTest::LEFT, 100, 100);
  tick();
  // A yellow circle of radius 30 about the press, half transparent, over
  // the clear colour.
  auto yellowNear = [&](int x, int y) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (near(pixel(x + dx, y + dy), 206, 219, 112, 3)) return true;
    return false;
  };
  EXPECT_TRUE(yellowNear(100 + 30, 240 - 100));
  EXPECT_TRUE(yellowNear(100, 240 - 100 - 30));
  EXPECT_FALSE(yellowNear(100, 240 - 100));
  canvasPeer()->releaseMouse(KolvaTest::LEFT, 100, 100);
  tick();
  EXPECT_FALSE(yellowNear(100 + 30, 240 - 100));
}

}  // namespace
