/*
 * Tests a camera whose view is split in two: a projection rectangle that framing, zooming,
 * resizing and mirroring change, and a modelview matrix that drags change. The fixture frames a
 * box matching the window's aspect ratio, so the starting rectangle equals the box and expected
 * values can be worked out by hand. Pointer tests convert window positions to model points before
 * and after an event and require the grabbed point to stay under the pointer. Drags depend on
 * earlier calls: a press has to come first, and a release ends the drag.
 */
#include "appkit/camera/kolva_camera_ortho.h"

#include <gtest/gtest.h>

#include "tests/appkit/camera/kolva_camera_test_util.h"

using namespace KolvaCpp;
using KolvaTest::Near;

namespace {

// The order of the members matters, as the tests fill them by position. left may be larger than
// right, and bottom larger than top: that is how a mirrored view looks.
struct Rect {
  double left, right, bottom, top;
};

// An orthographic camera as createCamera makes it, framing 0..100 x 0..50
// in a 200 x 100 window.
struct OrthoCameraTest : ::testing::Test {
  // The argument is the zoom factor: a wheel step or a zoom key scales the rectangle by 1.3 or 1 /
  // 1.3.
  OrthoCamera camera{1.3};
  void SetUp() override {
    camera.setViewport(0, 0, 200, 100);
    camera.guessPosition(Box3d(0, 0, -7, 100, 50, 9), -1);
  }
  Rect rect() const { return {camera.left, camera.right, camera.bottom, camera.top}; }
  void expectRect(const Rect& want, double eps = 1e-12) const {
    EXPECT_NEAR(want.left, camera.left, eps);
    EXPECT_NEAR(want.right, camera.right, eps);
    EXPECT_NEAR(want.bottom, camera.bottom, eps);
    EXPECT_NEAR(want.top, camera.top, eps);
  }
  // Model point under window (x, y).
  Point3d model(double x, double y) const { return KolvaTest::toModel(camera.frustum, x, y); }
};

TEST_F(OrthoCameraTest, FramingFitsTheWindowAspect) {
  expectRect({0, 100, 0, 50}, 0);
  // Framing works through the projection rectangle alone, so the modelview matrix is still the
  // identity.
  EXPECT_TRUE(camera.frustum.modelview == Matrix());
  EXPECT_TRUE(Near(camera.frustum.projection, Matrix::orthographic(0, 100, 0, 50, -10, 10), 0));

  struct Case {
    int width, height;
    Rect want;
  } cases[] = {
      {200, 100, {0, 100, 0, 50}},    // same aspect: kept
      {100, 100, {0, 100, -25, 75}},  // taller window: the height grows about y = 25
      {400, 100, {-50, 150, 0, 50}},  // wider window: the width grows about x = 50
      {300, 50, {-100, 200, 0, 50}},
  };
  // Resizing extends the shorter direction about its middle. For 300 x 50 the aspect ratio is 6,
  // so a height of 50 needs a width of 300, and 0..100 about x = 50 becomes -100..200.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // A resize works on the current rectangle, so every case goes back to the same window and
    // frames the box again; otherwise the growth of one case would leak into the next.
    camera.setViewport(0, 0, 200, 100);
    camera.guessPosition(Box3d(0, 0, 0, 100, 50, 0), -1);
    camera.setViewport(0, 0, c.width, c.height);
    expectRect(c.want);
  }
  // A grown rectangle is not shrunk again: back in 200 x 100 the width
  // grows to fit the taller rectangle.
  camera.setViewport(0, 0, 100, 100);
  camera.guessPosition(Box3d(0, 0, 0, 100, 50, 0), -1);
  camera.setViewport(0, 0, 200, 100);
  expectRect({-50, 150, -25, 75});
  camera.guessPosition(Box3d(0, 0, 0, 100, 50, 0), 2);
  expectRect({0, 100, 0, 50});
}

// At the window centre the rectangle shrinks evenly about (50, 25): the half width goes from 50 to
// about 38.5, which leaves about 11.5..88.5. One step back restores it.
TEST_F(OrthoCameraTest, WheelZoomsAboutThePointer) {
  EXPECT_TRUE(camera.mouseWheel(nullptr, 1, 100, 50));
  expectRect({50 - 50 / 1.3, 50 + 50 / 1.3, 25 - 25 / 1.3, 25 + 25 / 1.3});
  EXPECT_TRUE(camera.mouseWheel(nullptr, -1, 100, 50));
  expectRect({0, 100, 0, 50});
  EXPECT_TRUE(camera.mouseWheel(nullptr, -1, 100, 50));
  expectRect({50 - 50 * 1.3, 50 + 50 * 1.3, 25 - 25 * 1.3, 25 + 25 * 1.3});
  EXPECT_TRUE(camera.mouseWheel(nullptr, 0, 100, 50));  // zero counts as backward
  expectRect({50 - 50 * 1.69, 50 + 50 * 1.69, 25 - 25 * 1.69, 25 + 25 * 1.69});

  // Off centre the model point under the pointer stays there.
  Point3d under = model(30, 80);
  EXPECT_TRUE(camera.mouseWheel(nullptr, 1, 30, 80));
  EXPECT_TRUE(Near(model(30, 80), under, 1e-9));
}

TEST_F(OrthoCameraTest, PlusAndMinusZoomAboutTheCentre) {
  struct Case {
    int key;
    double factor;
  } cases[] = {{'+', 1 / 1.3}, {'=', 1 / 1.3}, {'-', 1.3}};
  for (const Case& c : cases) {
    // Framing again undoes the previous zoom, so the factors of the cases do not multiply.
    camera.guessPosition(Box3d(0, 0, 0, 100, 50, 0), -1);
    EXPECT_TRUE(camera.keyPressed(nullptr, c.key));
    expectRect({50 - 50 * c.factor, 50 + 50 * c.factor, 25 - 25 * c.factor, 25 + 25 * c.factor});
  }
  Rect before = rect();
  EXPECT_FALSE(camera.keyPressed(nullptr, 'x'));
  EXPECT_FALSE(camera.keyPressed(nullptr, '_'));
  expectRect(before, 0);
}

// Mirroring is stored only in the order of the edges, so zooming and refitting have to scale
// signed widths and heights. Taking absolute values there would silently turn the view back.
TEST_F(OrthoCameraTest, MirroringSurvivesZoomAndResize) {
  camera.mirrorX();
  expectRect({100, 0, 0, 50});
  EXPECT_TRUE(camera.mouseWheel(nullptr, 1, 20, 20));
  EXPECT_GT(camera.left, camera.right);
  camera.setViewport(0, 0, 100, 300);
  EXPECT_GT(camera.left, camera.right);
  EXPECT_LT(camera.bottom, camera.top);
  camera.mirrorY();
  EXPECT_GT(camera.bottom, camera.top);
  EXPECT_TRUE(camera.keyPressed(nullptr, '-'));
  camera.setViewport(0, 0, 500, 100);
  EXPECT_GT(camera.left, camera.right);
  EXPECT_GT(camera.bottom, camera.top);
  // The window's left edge shows the larger x, its bottom edge the larger y.
  EXPECT_GT(model(0, 0).x, model(500, 0).x);
  EXPECT_GT(model(0, 0).y, model(0, 100).y);
  // Mirroring a second time swaps the edges back, so it restores the usual order even after the
  // zooms and resizes in between.
  camera.mirrorX();
  camera.mirrorY();
  EXPECT_LT(camera.left, camera.right);
  EXPECT_LT(camera.bottom, camera.top);
}

// A press answers false but records where the pointer is, and a drag moves the modelview matrix by
// the way covered since the last recorded position. The grabbed model point is compared after two
// drags in a row, so a small error in updating that position would show.
TEST_F(OrthoCameraTest, DragsPanWithTheLeftOrRightButton) {
  for (int button : {1, 3}) {
    SCOPED_TRACE(button);
    Point3d grabbed = model(50, 40);
    EXPECT_FALSE(camera.mousePressed(nullptr, button, 50, 40));
    EXPECT_TRUE(camera.mouseDragged(nullptr, button, 70, 25));
    EXPECT_TRUE(Near(model(70, 25), grabbed, 1e-9));
    EXPECT_TRUE(camera.mouseDragged(nullptr, button, 90, 30));
    EXPECT_TRUE(Near(model(90, 30), grabbed, 1e-9));
    // The pointer did not move: nothing changes.
    Matrix before = camera.frustum.modelview;
    EXPECT_FALSE(camera.mouseDragged(nullptr, button, 90, 30));
    EXPECT_TRUE(before == camera.frustum.modelview);
    EXPECT_FALSE(camera.mouseReleased(nullptr, button, 90, 30));
    // Without the button down a drag report does nothing.
    EXPECT_FALSE(camera.mouseDragged(nullptr, button, 120, 60));
    EXPECT_TRUE(before == camera.frustum.modelview);
  }
  // The projection rectangle is not touched by panning.
  expectRect({0, 100, 0, 50}, 0);
}

TEST_F(OrthoCameraTest, DragsThatChangeNothing) {
  Matrix before = camera.frustum.modelview;
  // Middle button alone.
  camera.mousePressed(nullptr, 2, 50, 50);
  EXPECT_FALSE(camera.mouseDragged(nullptr, 2, 80, 60));
  // The button is released so that the following calls run with no button held.
  camera.mouseReleased(nullptr, 2, 80, 60);
  // Moves without a button, and button numbers out of range.
  EXPECT_FALSE(camera.mouseDragged(nullptr, 0, 10, 10));
  EXPECT_FALSE(camera.mouseDragged(nullptr, -1, 10, 10));
  EXPECT_FALSE(camera.mouseDragged(nullptr, 11, 10, 10));
  EXPECT_FALSE(camera.mouseDragged(nullptr, 1000, 10, 10));
  EXPECT_TRUE(before == camera.frustum.modelview);
}

// Two held points fix a turn, an even scale and a shift completely. Moving the first pointer from
// (50, 50) to (50, 90) stretches the distance to (150, 50) from 100 to about 107.7, so the model
// is scaled by 1.077 and turned by about 21.8 degrees. The middle button, which does nothing
// alone, counts as the second pointer here.
TEST_F(OrthoCameraTest, TwoButtonsTurnAndScaleAboutBothPointers) {
  Point3d grab1 = model(50, 50), grab2 = model(150, 50);
  camera.mousePressed(nullptr, 1, 50, 50);
  camera.mousePressed(nullptr, 2, 150, 50);
  // The first pointer moves up: a turn with a scale about the second one.
  EXPECT_TRUE(camera.mouseDragged(nullptr, 1, 50, 90));
  EXPECT_TRUE(Near(model(50, 90), grab1, 1e-9));
  EXPECT_TRUE(Near(model(150, 50), grab2, 1e-9));
  // Then the second one.
  EXPECT_TRUE(camera.mouseDragged(nullptr, 2, 120, 10));
  EXPECT_TRUE(Near(model(50, 90), grab1, 1e-9));
  EXPECT_TRUE(Near(model(120, 10), grab2, 1e-9));
  EXPECT_TRUE(camera.frustum.modelview.isValid());
}

// The scale is the new distance of the pointers divided by the old one. Here the old distance is 0
// and the new one about 22.4, so no scale exists and the drag has to leave the matrix alone.
TEST_F(OrthoCameraTest, CoincidingPointersAreRefused) {
  camera.mousePressed(nullptr, 1, 100, 50);
  camera.mousePressed(nullptr, 2, 100, 50);
  Matrix before = camera.frustum.modelview;
  EXPECT_FALSE(camera.mouseDragged(nullptr, 1, 120, 60));
  EXPECT_TRUE(before == camera.frustum.modelview);
}

TEST_F(OrthoCameraTest, ZeroSizedViewportChangesNothing) {
  // Zooming off centre first gives a rectangle that differs from the framed one, so an accidental
  // reframing would be noticed.
  camera.mouseWheel(nullptr, 1, 30, 30);
  Rect before = rect();
  Matrix projection = camera.frustum.projection;
  // With a width or height of 0 there is no usable aspect ratio, and window points cannot be
  // mapped to model points. Zooms are refused and the rectangle is kept, so that no invalid number
  // gets into it.
  for (auto size : {std::pair<int, int>(0, 100), {200, 0}, {0, 0}}) {
    camera.setViewport(0, 0, size.first, size.second);
    expectRect(before, 0);
    EXPECT_FALSE(camera.mouseWheel(nullptr, 1, 0, 0));
    EXPECT_FALSE(camera.mouseWheel(nullptr, -1, 0, 0));
    EXPECT_FALSE(camera.keyPressed(nullptr, '+'));
    EXPECT_FALSE(camera.keyPressed(nullptr, '-'));
    // Mirroring still works without a window area; the second call undoes the first, so the
    // rectangle must come back exactly.
    camera.mirrorX();
    camera.mirrorX();
    expectRect(before, 0);
    EXPECT_TRUE(projection == camera.frustum.projection);
  }
  // Back to a real window: everything finite.
  camera.setViewport(0, 0, 200, 100);
  expectRect(before, 1e-12);
  EXPECT_TRUE(camera.frustum.projection.isValid());
  EXPECT_TRUE(camera.mouseWheel(nullptr, 1, 0, 0));
}

TEST(OrthoCameraHelpTest, PrintsItsBindings) {
  OrthoCamera camera(1.3);
  // A new camera starts with the identity as its modelview matrix, before any viewport or box is
  // given.
  EXPECT_TRUE(camera.frustum.modelview == Matrix());
  ::testing::internal::CaptureStdout();
  camera.printHelp();
  EXPECT_EQ(
      "OrthoCamera HELP:\n"
      "////////////////////////////////////////////////////////////\n"
      "  [mouse wheel     ] zoom in/zoom out\n"
      "  [mouse left drag ] panning\n"
      "  +/-                zoom in/zoom out\n"
      "////////////////////////////////////////////////////////////\n",
      ::testing::internal::GetCapturedStdout());
}

}  // namespace
