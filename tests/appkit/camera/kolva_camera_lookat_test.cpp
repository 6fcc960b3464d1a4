/*
 * Drives three cameras through framing, keys, mouse and gesture events and reads back their public
 * state. A typical test sets the viewport, frames a box with guessPosition, sends an event and
 * compares position, direction, limits or matrices with values worked out independently from the
 * box and the input. The handlers' boolean answers are checked too: false mostly goes with an
 * untouched view, though a few handlers answer differently, as their tests show. Where a test
 * writes camera fields directly and then looks at the matrices, it calls updateMatrices in between
 * so that the frustum matches the fields.
 */
#include "appkit/camera/kolva_camera_lookat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

#include "tests/appkit/camera/kolva_camera_test_util.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;
using KolvaTest::Near;

namespace {

const double kPi = 3.14159265358979323846;
// This is 2.1 rounded to single precision and widened again. The digits matter: a plain 2.1 would
// put the eye coordinate 5 + 10 * kFrame at 26 instead of about 25.999999, and the exact
// comparisons in DefaultViewOfTheCube would fail.
const double kFrame = 2.0999999046325684;
const Box3d kCube(0, 0, 0, 10, 10, 10);

// A look-at camera with createCamera's factors in a 200 x 100 window,
// framing the cube.
struct LookAtFixture : ::testing::Test {
  LookAtCamera camera{1.1, 5.2, 5};
  // View code -1 puts the eye on the diagonal near (26, 26, 26) with vup (0, 0, 1). The 200 x 100
  // window gives the aspect ratio 2 that the projection check in the wheel test uses.
  void SetUp() override {
    camera.setViewport(0, 0, 200, 100);
    camera.guessPosition(kCube, -1);
  }
  // Sends a single mouse move and hands back the camera's answer. The movement travels inside the
  // event as delta, so the tests need no press before the move.
  bool move(int button, Point3d at, Point3d delta) {
    return camera.mouseEvent(nullptr, Event::createMouse(Event::MOVE, button, at, delta, 0));
  }
};

using LookAtCameraTest = LookAtFixture;

// Codes 0, 1 and 2 look along x, y and z from the positive side, and -1 looks down the diagonal.
// Code 3 names no axis: the eye then stays at the box centre, direction and vup are zero, and the
// depth range collapses to 0..0.
TEST(LookAtCameraGuessTest, ViewCodes) {
  struct Case {
    int view;
    Point3d pos, dir, vup;
    double depth;  // extent of the box along dir
  } cases[] = {
      {-1,
       Point3d(5, 5, 5) + Point3d(10, 10, 10) * kFrame,
       Point3d(-1, -1, -1) / std::sqrt(3.0),
       {0, 0, 1},
       10 * std::sqrt(3.0)},
      {0, {5 + 10 * kFrame, 5, 5}, {-1, 0, 0}, {0, 0, 1}, 10},
      {1, {5, 5 + 10 * kFrame, 5}, {0, -1, 0}, {0, 0, 1}, 10},
      {2, {5, 5, 5 + 10 * kFrame}, {0, 0, -1}, {1, 0, 0}, 10},
      {3, {5, 5, 5}, {0, 0, 0}, {0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    LookAtCamera camera(1.1, 5.2, 5);
    camera.setViewport(0, 0, 100, 100);
    // A field of view and a rotation other than the defaults are planted before framing, so the
    // checks for 60 and for w = 1 show that guessPosition resets both and does not merely leave
    // them alone.
    camera.fov = 20;
    camera.rotation = Quaternion(Point3d(1, 0, 0), 1);
    camera.guessPosition(kCube, c.view);
    EXPECT_TRUE(camera.bound == kCube);
    EXPECT_TRUE(Near(camera.cor, Point3d(5, 5, 5), 0));
    EXPECT_TRUE(Near(camera.pos, c.pos, 1e-12));
    EXPECT_TRUE(Near(camera.dir, c.dir, 1e-15));
    EXPECT_TRUE(Near(camera.vup, c.vup, 0));
    EXPECT_EQ(60, camera.fov);
    EXPECT_EQ(1, camera.rotation.w);
    // The eye is kFrame extents from the centre: the near face is
    // kFrame - 0.5 depths away, and as much again is kept on both sides.
    EXPECT_NEAR((kFrame - 1.5) * c.depth, camera.zNear, 1e-12);
    // For view 0 the eye is at x = 26, so the faces are 16 and 26 away and the box is 10 deep. One
    // depth of margin on either side gives zNear = 6 and zFar = 36, which is (2.1 - 1.5) * 10 and
    // (2.1 + 1.5) * 10.
    EXPECT_NEAR((kFrame + 1.5) * c.depth, camera.zFar, 1e-12);
    EXPECT_GE(camera.zNear, 0);
  }
}

TEST(LookAtCameraGuessTest, DefaultViewOfTheCube) {
  LookAtCamera camera(1.1, 5.2, 5);
  camera.setViewport(0, 0, 100, 100);
  camera.guessPosition(kCube, -1);
  const double p = 5 + 10 * kFrame;  // about 26
  EXPECT_NEAR(26, p, 1e-5);
  // These are exact comparisons, so the expected p has to be computed from kFrame and not from the
  // rounded 26.
  EXPECT_EQ(p, camera.pos.x);
  EXPECT_EQ(p, camera.pos.y);
  EXPECT_EQ(p, camera.pos.z);

  // Nearest corner (10, 10, 10) and farthest (0, 0, 0) along the view.
  const double dn = (3 * p - 30) / std::sqrt(3.0), df = 3 * p / std::sqrt(3.0);
  // In numbers dn is about 27.7 and df about 45.0. Their difference, 17.3, is the cube's diagonal
  // and serves as the margin, giving about 10.4 for zNear and 62.4 for zFar.
  EXPECT_NEAR(dn - (df - dn), camera.zNear, 1e-12);
  EXPECT_NEAR(df + (df - dn), camera.zFar, 1e-12);

  // The centre of the box is in the middle of the window, inside the depth
  // range.
  Point3d centre = KolvaTest::toWindow(camera.frustum, Point3d(5, 5, 5));
  EXPECT_TRUE(Near(Point3d(centre.x, centre.y, 0), Point3d(50, 50, 0)));
  EXPECT_GT(centre.z, 0);
  EXPECT_LT(centre.z, 1);
}

// A step forward divides the field of view by 1.1, the first constructor argument, and a step
// backward multiplies by it. From 60 the sequence is about 54.5, then 60, then 66.
TEST_F(LookAtCameraTest, WheelZoomsTheFieldOfView) {
  EXPECT_TRUE(camera.mouseWheel(nullptr, 1, 10, 10));
  EXPECT_DOUBLE_EQ(60 / 1.1, camera.fov);
  EXPECT_TRUE(camera.mouseWheel(nullptr, -1, 10, 10));
  EXPECT_TRUE(camera.mouseWheel(nullptr, -1, 10, 10));
  EXPECT_DOUBLE_EQ(60 * 1.1, camera.fov);
  Matrix before = camera.frustum.projection;
  // A zero step is refused here and the projection stays the same, while HoverCamera answers true
  // to a zero step and OrthoCamera zooms out on it.
  EXPECT_FALSE(camera.mouseWheel(nullptr, 0, 10, 10));
  EXPECT_DOUBLE_EQ(60 * 1.1, camera.fov);
  EXPECT_TRUE(before == camera.frustum.projection);
  EXPECT_TRUE(
      Near(camera.frustum.projection, Matrix::perspective(camera.fov, 2, camera.zNear, camera.zFar), 0));
}

// The scale of a pinch divides the field of view: 60 / 1.5 = 40. If the begin or end phase were
// acted on, its scale of 2 would show up as 20.
TEST_F(LookAtCameraTest, PinchDividesTheFieldOfView) {
  EXPECT_TRUE(camera.mouseEvent(nullptr, Event::createPinch(Event::MOVE, Point3d(100, 50, 0), 1.5, 0)));
  EXPECT_DOUBLE_EQ(40, camera.fov);
  // Only the move phase counts.
  EXPECT_FALSE(camera.mouseEvent(nullptr, Event::createPinch(Event::BEGIN, Point3d(100, 50, 0), 2, 0)));
  EXPECT_FALSE(camera.mouseEvent(nullptr, Event::createPinch(Event::END, Point3d(100, 50, 0), 2, 0)));
  EXPECT_DOUBLE_EQ(40, camera.fov);
  // Coinciding touch points give scales of 0 and infinity: ignored, since
  // fov 0 or infinite could never be zoomed back.
  for (double scale : {0.0, double(INFINITY), double(NAN), -0.0}) {
    EXPECT_FALSE(camera.mouseEvent(nullptr, Event::createPinch(Event::MOVE, Point3d(100, 50, 0), scale, 0)));
    EXPECT_DOUBLE_EQ(40, camera.fov);
  }
  EXPECT_TRUE(camera.frustum.projection.isValid());
}

// A double click or the key x casts a ray through the window and looks for its stretch inside the
// bound box. On a hit, the midpoint of that stretch becomes the new centre of rotation and dir is
// turned towards it; on a miss both stay as they were and the answer is false.
TEST_F(LookAtCameraTest, RecentringOnTheBox) {
  camera.guessPosition(kCube, 2);  // looking down z from (5, 5, 26)
  // A miss: the window corner looks beside the cube.
  Point3d cor = camera.cor, dir = camera.dir;
  EXPECT_FALSE(camera.mouseDoubleClick(nullptr, 1, 0, 0));
  EXPECT_TRUE(Near(camera.cor, cor, 0));
  EXPECT_TRUE(Near(camera.dir, dir, 0));

  // A hit left of the centre (window left is +y): the middle of the
  // stretch through the box.
  Ray ray = camera.getRay(95, 50);
  double t0, t1;
  ASSERT_TRUE(ray.intersectBox(kCube, t0, t1));
  Point3d middle = ray.origin + ray.direction * ((t0 + t1) / 2);
  // The ray enters through the face z = 10 and leaves through z = 0, so halfway between the two
  // parameters z is 5. The midpoint therefore shifts sideways but stays at the depth of the old
  // centre.
  EXPECT_NEAR(5, middle.z, 1e-9);
  EXPECT_GT(middle.y, 5);
  EXPECT_TRUE(camera.mouseDoubleClick(nullptr, 3, 95, 50));
  EXPECT_TRUE(Near(camera.cor, middle, 1e-12));
  EXPECT_TRUE(Near(camera.dir, (middle - camera.pos).normalized(), 1e-15));
  // The new centre is now in the middle of the window.
  Point3d w = KolvaTest::toWindow(camera.frustum, middle);
  EXPECT_NEAR(100, w.x, 1e-9);
  EXPECT_NEAR(50, w.y, 1e-9);

  // Key "x" recentres through the window centre (integer halves).
  camera.setViewport(0, 0, 201, 101);
  // Half of 201 x 101 is 100.5 x 50.5. The key is expected to use the truncated pixel (100, 50),
  // and with a tolerance of 1e-12 a ray through the exact middle would not match.
  Ray centreRay = camera.getRay(100, 50);
  ASSERT_TRUE(centreRay.intersectBox(kCube, t0, t1));
  EXPECT_TRUE(camera.keyPressed(nullptr, 'x'));
  EXPECT_TRUE(Near(camera.cor, centreRay.origin + centreRay.direction * ((t0 + t1) / 2), 1e-12));

  // From inside the box the entry parameter is not positive.
  camera.pos = Point3d(5, 5, 5);
  // pos was written directly, so the matrices have to be brought in line before the next ray is
  // cast.
  camera.updateMatrices();
  cor = camera.cor;
  EXPECT_FALSE(camera.keyPressed(nullptr, 'x'));
  EXPECT_FALSE(camera.mouseDoubleClick(nullptr, 1, 100, 50));
  EXPECT_TRUE(Near(camera.cor, cor, 0));
}

TEST_F(LookAtCameraTest, KeyPLogsTheStateAndPassesTheKeyOn) {
  KolvaTest::TestApplication app;
  // Clearing the log first lets the later newline count show that the key writes exactly one line.
  app.clearLog();
  // Turning by 0.5 about z gives a quaternion whose z part is sin(0.25) = 0.247404 and whose x
  // part is 0. Both are looked for in the log line below.
  camera.rotation = Quaternion(Point3d(0, 0, 1), 0.5);
  camera.cor = Point3d(1.5, -2, 3);
  camera.fov = 45.5;
  camera.updateMatrices();
  Frustum before = camera.frustum;
  EXPECT_FALSE(camera.keyPressed(nullptr, 'p'));
  EXPECT_TRUE(before.modelview == camera.frustum.modelview);

  std::string log = app.logText();
  // The match results point into the string they were found in, so log must stay alive and
  // unmodified while m is in use.
  std::smatch m;
  const std::regex line(
      "LA_CAMERA +INFO +pos=\"([^\"]*)\" dir=\"([^\"]*)\" vup=\"([^\"]*)\" fov=\"([^\"]*)\" "
      "zNear=\"([^\"]*)\" "
      "zFar=\"([^\"]*)\" cor=\"([^\"]*)\" qx=\"([^\"]*)\" qy=\"([^\"]*)\" qz=\"([^\"]*)\" qw=\"([^\"]*)\" "
      "bound=\"([^\"]*)\"\n");
  // The groups are numbered in the order of the printed fields: pos is 1, fov 4, zNear and zFar 5
  // and 6, cor 7, the quaternion 8 to 11 and bound 12. A failed match has to end the test here,
  // since the rest reads these groups.
  ASSERT_TRUE(std::regex_search(log, m, line)) << log;
  EXPECT_EQ(1u, std::count(log.begin(), log.end(), '\n')) << log;
  EXPECT_EQ(camera.pos.toString(), m[1].str());
  EXPECT_EQ(camera.dir.toString(), m[2].str());
  EXPECT_EQ("0 0 1", m[3].str());
  EXPECT_EQ("45.500000", m[4].str());
  EXPECT_EQ("1.5 -2 3", m[7].str());
  EXPECT_EQ("0.000000", m[8].str());
  EXPECT_EQ("0.247404", m[10].str());
  EXPECT_EQ("0 0 0 10 10 10", m[12].str());

  // Pasted back, the numbers give the same camera (to the printed digits).
  LookAtCamera copy(1.1, 5.2, 5);
  // The window size is not part of the log line, yet the projection depends on its aspect ratio.
  // The copy therefore needs the same 200 x 100 viewport before the matrices can agree.
  copy.setViewport(0, 0, 200, 100);
  copy.pos.fromString(m[1].str());
  copy.dir.fromString(m[2].str());
  copy.vup.fromString(m[3].str());
  copy.fov = std::stod(m[4].str());
  copy.zNear = std::stod(m[5].str());
  copy.zFar = std::stod(m[6].str());
  copy.cor.fromString(m[7].str());
  copy.rotation.x = std::stod(m[8].str());
  copy.rotation.y = std::stod(m[9].str());
  copy.rotation.z = std::stod(m[10].str());
  copy.rotation.w = std::stod(m[11].str());
  copy.bound.fromString(m[12].str());
  // The fields were filled in one by one, so the matrices are rebuilt once, after the last of
  // them.
  copy.updateMatrices();
  EXPECT_TRUE(copy.bound == camera.bound);
  EXPECT_TRUE(Near(copy.frustum.modelview, camera.frustum.modelview, 1e-4));
  EXPECT_TRUE(Near(copy.frustum.projection, camera.frustum.projection, 1e-4));
}

// The turn is kept in the rotation quaternion and pos does not change. Because the rotation is
// about cor, which was in the middle of the window, cor must still appear at (100, 50).
TEST_F(LookAtCameraTest, LeftDragTurnsAboutTheCentre) {
  Point3d pos = camera.pos;
  ASSERT_TRUE(move(1, Point3d(100, 50, 0), Point3d(10, 0, 0)));
  EXPECT_NE(1, camera.rotation.w);
  EXPECT_TRUE(Near(camera.pos, pos, 0));
  // The centre of rotation keeps its window position.
  Point3d w = KolvaTest::toWindow(camera.frustum, camera.cor);
  EXPECT_NEAR(100, w.x, 1e-9);
  EXPECT_NEAR(50, w.y, 1e-9);
  // No movement: no axis, nothing changes.
  Quaternion q = camera.rotation;
  EXPECT_FALSE(move(1, Point3d(100, 50, 0), Point3d(0, 0, 0)));
  EXPECT_EQ(q.x, camera.rotation.x);
  EXPECT_EQ(q.w, camera.rotation.w);
}

// The arc cosine of a value above 1 is not a number. Once in the rotation it would carry over into
// later turns, so the state is checked after every move and not just at the end.
TEST_F(LookAtCameraTest, TinyArcballMovesStayFinite) {
  // Nearly equal unit vectors can have a dot product just above 1.
  int turned = 0;
  for (int i = 0; i < 40; ++i) {
    for (double delta : {1e-9, 1e-7, 3e-6, 1e-5, 1e-4}) {
      // The sweep runs from (3, 1) to about (194, 97) and so covers the 200 x 100 window from
      // corner to corner.
      Point3d at(3 + i * 4.9, 1 + i * 2.45, 0);
      // The signs vary with i, and the added delta / 3 keeps the y part from becoming zero: (k +
      // 1/3) * delta is nonzero for every whole k. No move in the sweep is therefore a standstill.
      Point3d d(delta * ((i % 3) - 1), delta * ((i % 5) - 2) + delta / 3, 0);
      // Some of these moves may be too small to give a turn, so a false answer is accepted. The
      // count makes sure that at least one move did turn the camera; otherwise the finite checks
      // would prove nothing.
      if (move(1, at, d)) ++turned;
      ASSERT_TRUE(camera.frustum.modelview.isValid()) << i << " " << delta;
      ASSERT_TRUE(std::isfinite(camera.rotation.w)) << i << " " << delta;
    }
  }
  EXPECT_GT(turned, 0);
}

TEST_F(LookAtCameraTest, OtherButtonsPanAcrossTheView) {
  Point3d pos = camera.pos, dir = camera.dir;
  // vup is not perpendicular to the diagonal view direction, so right is shorter than 1. That is
  // enough here, as only the sign of the dot product with it is used.
  Point3d right = dir.cross(camera.vup);
  for (int button : {2, 3}) {
    Point3d before = camera.pos;
    ASSERT_TRUE(move(button, Point3d(100, 50, 0), Point3d(4, 0, 0)));
    Point3d v = camera.pos - before;
    // A pan must not bring the eye nearer to the box or farther away, so the step has no part
    // along dir.
    EXPECT_NEAR(0, v.dot(dir), 1e-9);
    EXPECT_LT(v.dot(right), 0);  // the eye moves left, the scene follows the pointer
  }
  EXPECT_TRUE(Near(camera.dir, dir, 0));
  EXPECT_EQ(1, camera.rotation.w);
  EXPECT_FALSE(Near(camera.pos, pos, 1e-6));
}

// With ortho set, the left button pans instead of turning: the rotation stays at w = 1 and an
// upward drag moves the eye against vup, so the scene follows the pointer. A rotation gesture is
// refused in this mode.
TEST_F(LookAtCameraTest, OrthoModePansWithTheLeftButtonAndIgnoresRotations) {
  camera.ortho = true;
  Point3d pos = camera.pos;
  EXPECT_TRUE(move(1, Point3d(100, 50, 0), Point3d(0, 3, 0)));
  EXPECT_EQ(1, camera.rotation.w);
  EXPECT_LT((camera.pos - pos).dot(camera.vup), 0);

  pos = camera.pos;
  EXPECT_FALSE(camera.mouseEvent(nullptr, Event::createRotate(Event::MOVE, Point3d(100, 50, 0), 0.3, 0)));
  EXPECT_TRUE(Near(camera.pos, pos, 0));
}

// The gesture turns the camera about the line of sight through the given window point. At the
// window centre that line is the view axis, so pos and dir stay and only vup swings, by the
// gesture's angle.
TEST_F(LookAtCameraTest, RotationGestureTurnsAboutTheViewAxis) {
  camera.guessPosition(kCube, 2);  // dir (0, 0, -1), vup (1, 0, 0)
  Point3d pos = camera.pos, dir = camera.dir, vup = camera.vup;
  // A zero turn gives back the same camera.
  EXPECT_FALSE(camera.mouseEvent(nullptr, Event::createRotate(Event::MOVE, Point3d(100, 50, 0), 0, 0)));

  const double angle = 0.3;
  EXPECT_FALSE(camera.mouseEvent(nullptr, Event::createRotate(Event::BEGIN, Point3d(100, 50, 0), angle, 0)));
  ASSERT_TRUE(camera.mouseEvent(nullptr, Event::createRotate(Event::MOVE, Point3d(100, 50, 0), angle, 0)));
  EXPECT_TRUE(Near(camera.pos, pos, 1e-9));
  EXPECT_TRUE(Near(camera.dir, dir, 1e-12));
  // Both vectors have length 1, so their dot product is the cosine of the angle between them,
  // about 0.955 for 0.3.
  EXPECT_NEAR(std::cos(angle), camera.vup.dot(vup), 1e-12);
  EXPECT_NEAR(0, camera.vup.dot(dir), 1e-12);

  // About a point beside the view axis the eye moves across the view.
  pos = camera.pos;
  ASSERT_TRUE(camera.mouseEvent(nullptr, Event::createRotate(Event::MOVE, Point3d(150, 50, 0), angle, 0)));
  EXPECT_NEAR(0, (camera.pos - pos).dot(dir), 1e-9);
  EXPECT_GT((camera.pos - pos).length(), 1e-3);
}

// Google Test allows one stdout capture at a time, so each capture is read back before the next
// camera prints. A change in a help text, down to its spacing, has to be repeated here.
TEST(LookAtCameraHelpTest, PrintsItsBindings) {
  LookAtCamera camera(1.1, 5.2, 5);
  ::testing::internal::CaptureStdout();
  camera.printHelp();
  EXPECT_EQ(
      "LookAtCamera HELP:\n"
      "////////////////////////////////////////////////////////////\n"
      "  [mouse wheel     ] zoom in/zoom out\n"
      "  [mouse left drag ] rotate\n"
      "  [mouse right drag] panning\n"
      "  x                  recenter view\n"
      "  [double-click]     recenter view\n"
      "  p                  print current state\n"
      "////////////////////////////////////////////////////////////\n",
      ::testing::internal::GetCapturedStdout());

  FlightCamera flight;
  ::testing::internal::CaptureStdout();
  flight.printHelp();
  EXPECT_EQ(
      "FlightCamera HELP:\n"
      "////////////////////////////////////////////////////////////\n"
      "  [mouse           ] control direction\n"
      "  w/a/s/d            move forward/left/backward/right\n"
      "  z/x                move up/down\n"
      "////////////////////////////////////////////////////////////\n",
      ::testing::internal::GetCapturedStdout());

  HoverCamera hover;
  ::testing::internal::CaptureStdout();
  hover.printHelp();
  EXPECT_EQ(
      "HoverCamera HELP:\n"
      "////////////////////////////////////////////////////////////\n"
      "  [mouse wheel     ] zoom in/zoom out\n"
      "  [mouse left drag ] panning\n"
      "  [mouse right drag] panning\n"
      "////////////////////////////////////////////////////////////\n",
      ::testing::internal::GetCapturedStdout());
}

// ---- FlightCamera -----------------------------------------------------------

struct FlightCameraTest : ::testing::Test {
  FlightCamera camera;
  void SetUp() override {
    camera.setViewport(0, 0, 200, 100);
    // The box has three different extents and its centre is (50, 100, 150), so a mixed-up axis
    // would show in the expected position and direction.
    camera.guessPosition(Box3d(0, 0, 0, 100, 200, 300), -1);
  }
};

TEST_F(FlightCameraTest, FramesFromOneAndAHalfTimesTheCentre) {
  EXPECT_TRUE(Near(camera.worldUp, Point3d(0, 0, 1), 0));
  EXPECT_TRUE(Near(camera.vup, Point3d(0, 1, 0), 0));
  // This is the centre times 1.5: (50, 100, 150) becomes (75, 150, 225). The eye thus lies on the
  // line from the origin through the centre and looks back along it.
  EXPECT_TRUE(Near(camera.pos, Point3d(75, 150, 225), 0));
  EXPECT_TRUE(Near(camera.dir, Point3d(-50, -100, -150).normalized(), 0));
  EXPECT_EQ(50, camera.zNear);
  EXPECT_EQ(20000, camera.zFar);
  EXPECT_EQ(60, camera.fov);
  EXPECT_TRUE(
      Near(camera.frustum.modelview, Matrix::lookAt(camera.pos, camera.pos + camera.dir, camera.vup), 0));
}

TEST_F(FlightCameraTest, MoveKeysStepOneHundred) {
  // side is not brought to length 1. For this direction it is about 0.6 long, so the keys a and d
  // move the eye about 60 units while the other move keys cover 100. A steeper view would shorten
  // the sideways step further.
  const Point3d dir = camera.dir, up(0, 0, 1), side = dir.cross(up);
  struct Case {
    int key;
    Point3d step;
  } cases[] = {
      {'w', dir * 100},  {'W', dir * 100},  {'s', -dir * 100},  {'S', -dir * 100},
      {'d', side * 100}, {'D', side * 100}, {'a', -side * 100}, {'A', -side * 100},
      {'x', up * 100},   {'X', up * 100},   {'z', -up * 100},   {'Z', -up * 100},
  };
  for (const Case& c : cases) {
    // The moves add up over the loop, so each step is measured from the position just before its
    // key.
    Point3d before = camera.pos;
    EXPECT_TRUE(camera.keyPressed(nullptr, c.key)) << char(c.key);
    EXPECT_TRUE(Near(camera.pos - before, c.step, 1e-12)) << char(c.key);
    EXPECT_TRUE(Near(camera.frustum.modelview, Matrix::lookAt(camera.pos, camera.pos + dir, camera.vup), 0));
  }
  Point3d before = camera.pos;
  for (int key : {'q', 'p', 'e', '+', ' '}) EXPECT_FALSE(camera.keyPressed(nullptr, key)) << char(key);
  EXPECT_TRUE(Near(camera.pos, before, 0));
}

TEST_F(FlightCameraTest, MouseSteersByAHundredthRadianAPixel) {
  // This is 0.01 rounded to single precision, with the sign turned. The full digits are needed
  // because the directions below are compared with a tolerance of 0.
  const double k = -0.009999999776482582;
  Point3d dir = camera.dir, vup = camera.vup;
  // Left button: yaw about world up by the x movement (1.7 counts as 1).
  ASSERT_TRUE(camera.mouseEvent(nullptr,
                                Event::createMouse(Event::MOVE, 1, Point3d(5, 5, 0), Point3d(1.7, 0, 0), 0)));
  // The x movement of 1.7 is cut to 1, which gives a yaw of -0.01. The pitch factor in front is a
  // turn by 0, because the y movement is 0.
  Matrix yaw = Matrix::rotation(Quaternion(dir.cross(Point3d(0, 0, 1)), 0)) *
               Matrix::rotation(Quaternion(Point3d(0, 0, 1), k * 1));
  EXPECT_TRUE(Near(camera.dir, yaw.transformPoint(dir), 0));
  EXPECT_TRUE(Near(camera.vup, yaw.transformPoint(vup), 0));

  // Pitch about dir x worldUp by the y movement.
  dir = camera.dir;
  vup = camera.vup;
  ASSERT_TRUE(
      camera.mouseEvent(nullptr, Event::createMouse(Event::MOVE, 1, Point3d(5, 5, 0), Point3d(0, -2, 0), 0)));
  // The pitch axis is built from the direction left by the yaw, not from the first one. A y
  // movement of -2 gives a turn of +0.02.
  Matrix pitch = Matrix::rotation(Quaternion(dir.cross(Point3d(0, 0, 1)), k * -2)) *
                 Matrix::rotation(Quaternion(Point3d(0, 0, 1), 0));
  EXPECT_TRUE(Near(camera.dir, pitch.transformPoint(dir), 0));

  // Other buttons roll about dir.
  dir = camera.dir;
  vup = camera.vup;
  ASSERT_TRUE(
      camera.mouseEvent(nullptr, Event::createMouse(Event::MOVE, 3, Point3d(5, 5, 0), Point3d(3, 8, 0), 0)));
  // Only the x movement feeds the roll: 3 gives -0.03, and the y movement of 8 has no part in it.
  Matrix roll = Matrix::rotation(Quaternion(dir, k * 3));
  EXPECT_TRUE(Near(camera.dir, roll.transformPoint(dir), 0));
  EXPECT_TRUE(Near(camera.vup, roll.transformPoint(vup), 0));

  // Only mouse moves steer.
  dir = camera.dir;
  EXPECT_FALSE(
      camera.mouseEvent(nullptr, Event::createMouse(Event::BEGIN, 1, Point3d(5, 5, 0), Point3d(3, 3, 0), 0)));
  EXPECT_FALSE(camera.mouseEvent(nullptr, Event::createPinch(Event::MOVE, Point3d(5, 5, 0), 2, 0)));
  EXPECT_FALSE(camera.mouseEvent(
      nullptr, Event::createMouse(Event::MOVE, 1, Point3d(5, 5, 0), Point3d(NAN, 0, 0), 0)));
  EXPECT_TRUE(Near(camera.dir, dir, 0));
  EXPECT_DOUBLE_EQ(60, camera.fov);
}

// ---- HoverCamera ------------------------------------------------------------

TEST(HoverCameraTest, FramesAboveTheThinnestAxis) {
  // A view of -1 takes the box's thinnest axis as the height axis; another code names the axis
  // itself. vup follows the longest axis, or the one after it, wrapping from z to x, when the
  // longest is already the height axis. In the last row z is both, so vup becomes x.
  struct Case {
    Box3d box;
    int view, heightAxis;
    Point3d vup;  // before the tilt
    double longest;
  } cases[] = {
      {Box3d(0, 0, 0, 100, 50, 10), -1, 2, {1, 0, 0}, 100},
      {Box3d(0, 0, 0, 100, 50, 10), 0, 0, {0, 1, 0}, 100},  // longest is the height axis: the next one
      {Box3d(0, 0, 0, 5, 80, 40), -1, 0, {0, 1, 0}, 80},
      {Box3d(0, 0, 0, 20, 20, 20), -1, 0, {0, 0, 1}, 20},  // ties: the earlier thinnest, z longest
      {Box3d(0, 0, 0, 20, 20, 20), 2, 2, {1, 0, 0}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box.toString() + " view " + std::to_string(c.view));
    HoverCamera camera;
    camera.setViewport(0, 0, 100, 100);
    camera.guessPosition(c.box, c.view);
    // The arc tangent of 30 is about 1.5375, so a longest side of 100 gives a maximum height of
    // about 65. Framing starts at half of that, about 32.5, and zFar is about 130.
    const double maxHeight = c.longest / std::atan(30.0);
    EXPECT_EQ(c.heightAxis, camera.heightAxis);
    Point3d hav;
    hav.at(c.heightAxis) = -1;
    EXPECT_TRUE(Near(camera.heightAxisVector, hav, 0));
    EXPECT_EQ(2, camera.minHeight);
    EXPECT_DOUBLE_EQ(maxHeight, camera.maxHeight);
    EXPECT_DOUBLE_EQ(0.5 * maxHeight, camera.height);
    EXPECT_EQ(1, camera.zNear);
    EXPECT_DOUBLE_EQ(2 * maxHeight, camera.zFar);

    // The eye is at the height above the plane of height coordinate 0,
    // over the box centre, looking down along the axis tilted by pi/12
    // about the side vector.
    Point3d eye = c.box.center();
    eye.at(c.heightAxis) = 0.5 * maxHeight;
    EXPECT_TRUE(Near(camera.pos, eye, 1e-12));
    Point3d side = hav.cross(c.vup);
    Point3d dir = Matrix::rotate(side, 0.2617993877991494).transformPoint(hav);
    EXPECT_TRUE(Near(camera.dir, dir, 1e-12));
    // The tilt moves dir away from the height axis, so vup is rebuilt from side and dir to stay
    // perpendicular to the view.
    EXPECT_TRUE(Near(camera.vup, side.cross(dir), 1e-12));

    // Reframing is stable.
    camera.updateMatrices();
    // A second update must not tilt the direction again, so it has to give the same dir as the
    // first.
    EXPECT_TRUE(Near(camera.pos, eye, 1e-12));
    EXPECT_TRUE(Near(camera.dir, dir, 1e-12));
  }
}

TEST(HoverCameraTest, WheelKeepsTheHeightWithinItsLimits) {
  HoverCamera camera;
  camera.setViewport(0, 0, 100, 100);
  camera.guessPosition(Box3d(0, 0, 0, 100, 50, 10), -1);
  const double maxHeight = camera.maxHeight;
  double previous = camera.height;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(camera.mouseWheel(nullptr, 1, 0, 0));
    ASSERT_GE(camera.height, 2);
    // Equality is allowed because the height stops falling once it reaches the lower limit.
    ASSERT_LE(camera.height, previous);
    previous = camera.height;
  }
  EXPECT_EQ(2, camera.height);
  EXPECT_DOUBLE_EQ(2, camera.pos.z);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(camera.mouseWheel(nullptr, -1, 0, 0));
    ASSERT_LE(camera.height, maxHeight);
  }
  // The comparison is exact: the last step has to land on the limit itself and not just short of
  // it.
  EXPECT_EQ(maxHeight, camera.height);
  // A zero step changes nothing but still answers true.
  EXPECT_TRUE(camera.mouseWheel(nullptr, 0, 0, 0));
  EXPECT_EQ(maxHeight, camera.height);
}

TEST(HoverCameraTest, SmallBoxesKeepTheLowestHeight) {
  // The maximum height of a box 3 wide is below the minimum 2.
  HoverCamera camera;
  camera.setViewport(0, 0, 100, 100);
  camera.guessPosition(Box3d(0, 0, 0, 3, 1, 1), -1);
  // 3 / 1.5375 is about 1.95, just under 2. With the limits crossed like this, the lower one wins
  // for both wheel directions.
  ASSERT_LT(camera.maxHeight, camera.minHeight);
  for (double direction : {1.0, -1.0, -1.0, 1.0}) {
    EXPECT_TRUE(camera.mouseWheel(nullptr, direction, 0, 0));
    EXPECT_EQ(2, camera.height);
  }
  EXPECT_TRUE(camera.frustum.modelview.isValid());
}

// A drag does not move the camera itself. It stores a velocity, and each animate call then moves
// the eye by that velocity until the end of the drag sets it back to zero.
TEST(HoverCameraTest, DragsSetTheGlideAndReleaseStopsIt) {
  HoverCamera camera;
  camera.setViewport(0, 0, 100, 100);
  camera.guessPosition(Box3d(0, 0, 0, 100, 50, 10), -1);
  EXPECT_FALSE(camera.animate(nullptr));  // no velocity yet

  // The glide grows with the height above the lower limit. Here f is about 30.5 / 63.0 = 0.48, so
  // a drag of (4, -2) stores roughly (1.94, -0.97); at the lowest height f would be 0.
  const double f = (camera.height - 2) / (camera.maxHeight - 2);
  EXPECT_TRUE(
      camera.mouseEvent(nullptr, Event::createMouse(Event::MOVE, 1, Point3d(5, 5, 0), Point3d(4, -2, 0), 0)));
  EXPECT_TRUE(Near(camera.velocity, Point3d(4 * f, -2 * f, 0), 1e-15));

  Point3d left = camera.vup.cross(camera.dir);
  // The cross product with the height axis makes forward level even though dir is tilted, which is
  // why a glide leaves the height alone.
  Point3d forward = left.cross(camera.heightAxisVector);
  Point3d pos = camera.pos;
  EXPECT_TRUE(camera.animate(nullptr));
  EXPECT_TRUE(Near(camera.pos, pos + forward * (-2 * f) + left * (4 * f), 1e-12));
  EXPECT_DOUBLE_EQ(pos.z, camera.pos.z);  // the height stays
  EXPECT_TRUE(camera.animate(nullptr));

  EXPECT_FALSE(
      camera.mouseEvent(nullptr, Event::createMouse(Event::BEGIN, 1, Point3d(5, 5, 0), Point3d(), 0)));
  EXPECT_FALSE(camera.mouseEvent(nullptr, Event::createPinch(Event::MOVE, Point3d(5, 5, 0), 2, 0)));
  EXPECT_FALSE(
      camera.mouseEvent(nullptr, Event::createMouse(Event::MOVE, 1, Point3d(), Point3d(INFINITY, 0, 0), 0)));
  EXPECT_TRUE(camera.mouseEvent(nullptr, Event::createMouse(Event::END, 1, Point3d(5, 5, 0), Point3d(), 0)));
  EXPECT_FALSE(camera.animate(nullptr));
}

TEST(HoverCameraTest, NoGlideWhileTheLimitsAreEqual) {
  // Before framing both limits are 2: the glide factor is not a number.
  HoverCamera camera;
  // With both limits and the height at 2 the factor is 0 / 0. The move must be refused, or the
  // invalid velocity would reach the position with the next animate call.
  EXPECT_FALSE(
      camera.mouseEvent(nullptr, Event::createMouse(Event::MOVE, 1, Point3d(), Point3d(1, 1, 0), 0)));
  EXPECT_TRUE(camera.mouseWheel(nullptr, 1, 0, 0));
  EXPECT_EQ(2, camera.height);
}

}  // namespace
