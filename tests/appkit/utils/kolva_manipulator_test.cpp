#include "appkit/utils/kolva_manipulator.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "gui/kolva_keys.h"
#include "opengl/kolva_gl.h"
#include "tests/support/gui/kolva_fake_peers.h"
#include "tests/support/kolva_test_gl.h"

using namespace KolvaCpp;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kS = 2 / std::sqrt(2.0);  // handle unit of the box (0,0,0)-(2,2,2)
const Point3d kCentre(1, 1, 1);

::testing::AssertionResult Near(const Point3d& got, const Point3d& want, double eps = 1e-9) {
  if (std::fabs(got.x - want.x) <= eps && std::fabs(got.y - want.y) <= eps &&
      std::fabs(got.z - want.z) <= eps)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << got.toString() << ") want (" << want.toString() << ")";
}

// World point of a handle point of the box (0,0,0)-(2,2,2) under an
// identity target.
Point3d world(const Point3d& handle) { return kCentre + handle * kS; }

// A ray that runs along -axis (0 x, 1 y, 2 z) through the world point of
// the handle point, starting 10 units before it.
Ray along(int axis, const Point3d& handle) {
  Point3d d;
  d.at(axis) = -1;
  return Ray(world(handle) - d * 10, d);
}

// The box (0,0,0)-(2,2,2) with an identity target; the keyboard modifiers
// come from a fake toolkit.
struct ManipulatorTest : ::testing::Test {
  KolvaTest::FakePeerFactory toolkit;
  Manipulator m;
  Matrix target;
  void SetUp() override { m.attach(Box3d(0, 0, 0, 2, 2, 2), &target); }
  void press(const Ray& r) { m.mouseEvent(Manipulator::Press, r); }
  void drag(const Ray& r) { m.mouseEvent(Manipulator::Move, r); }
  void release(const Ray& r) { m.mouseEvent(Manipulator::Release, r); }
  Point3d moved(const Point3d& p) const { return target.transformPoint(p); }
};

TEST_F(ManipulatorTest, StartsInRotateModeAndFitsTheBox) {
  Manipulator fresh;
  EXPECT_EQ(0.1, fresh.size);
  EXPECT_EQ(-1, fresh.selected);
  EXPECT_FALSE(fresh.dragging);
  EXPECT_EQ(Manipulator::Rotate, fresh.mode);
  EXPECT_EQ(nullptr, fresh.target);
  EXPECT_TRUE(fresh.handleMatrix == Matrix());

  EXPECT_TRUE(m.handleMatrix == computeBoxView(Point3d(0, 0, 0), Point3d(2, 2, 2)));
  // The rings have world radius 2 / sqrt(2) about the centre.
  Matrix frame = target * m.handleMatrix;
  for (const Point3d& p : {Point3d(1, 0, 0), Point3d(0, 1, 0), Point3d(0, 0, -1), Point3d(0.6, 0.8, 0)})
    EXPECT_NEAR(2 / std::sqrt(2.0), frame.transformPoint(p).distance(kCentre), 1e-12);

  // A box that is not valid keeps the previous fit, and any attach ends a
  // drag.
  m.setMode(Manipulator::Translate);
  press(along(2, Point3d(0.02, 0.5, 0)));
  ASSERT_TRUE(m.dragging);
  Matrix fit = m.handleMatrix;
  for (const Box3d& bad : {Box3d(0, 0, 0, kNaN, 1, 1), Box3d(3, 0, 0, 1, 1, 1), Box3d(0, kInf, 0, 1, 1, 1)}) {
    m.attach(bad, &target);
    EXPECT_TRUE(m.handleMatrix == fit);
    EXPECT_EQ(-1, m.selected);
    EXPECT_FALSE(m.dragging);
  }
  m.attach(Box3d(0, 0, 0, 4, 1, 1), &target);
  EXPECT_TRUE(m.handleMatrix == computeBoxView(Point3d(0, 0, 0), Point3d(4, 1, 1)));
}

TEST_F(ManipulatorTest, RotateModePicksTheRingUnderTheRay) {
  struct Case {
    int axis;       // the ring's axis; the ray runs along it
    double radius;  // handle distance of the hit from the centre
    double angle;
    int selected;
  } cases[] = {
      {0, 1.05, 0.3, 0}, {0, 1.15, 0.3, -1}, {0, 0.95, 2.0, 0}, {0, 0.85, 0.3, -1}, {0, 0.5, 0, -1},
      {1, 1.05, 1.0, 1}, {1, 1.15, 1.0, -1}, {2, 1.0, -2.5, 2}, {2, 1.099, 4, 2},   {2, 1.101, 4, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.axis) + " at " + std::to_string(c.radius));
    Point3d h;
    h.at((c.axis + 1) % 3) = c.radius * std::cos(c.angle);
    h.at((c.axis + 2) % 3) = c.radius * std::sin(c.angle);
    press(along(c.axis, h));
    EXPECT_EQ(c.selected, m.selected);
    EXPECT_EQ(c.selected != -1, m.dragging);
    release(along(c.axis, h));
    EXPECT_TRUE(target == Matrix());
  }
}

TEST_F(ManipulatorTest, TheNearerRingWins) {
  // A on the x ring, B on the z ring; the ray meets A first.
  const Point3d a = world(Point3d(0, 0.6, 0.8)), b = world(Point3d(0.8, 0.6, 0));
  Point3d d = (b - a).normalized();
  press(Ray(a - d * 5, d));
  EXPECT_EQ(0, m.selected);
  release(Ray(a, d));
  press(Ray(b + d * 5, -d));
  EXPECT_EQ(2, m.selected);
}

TEST_F(ManipulatorTest, RotateDragTurnsAboutTheWorldAxisThroughTheCentre) {
  press(along(2, Point3d(1, 0, 0)));  // z ring at angle 0
  ASSERT_EQ(2, m.selected);
  ASSERT_TRUE(m.dragging);
  EXPECT_TRUE(target == Matrix());
  // A quarter turn in two steps; the ray may leave the ring while dragging.
  drag(along(2, Point3d(0.5, 0.5, 0)));
  drag(along(2, Point3d(0, 3, 0)));
  EXPECT_TRUE(Near(moved(world(Point3d(1, 0, 0))), world(Point3d(0, 1, 0))));
  EXPECT_TRUE(Near(moved(kCentre), kCentre));
  EXPECT_TRUE(Near(moved(Point3d(1, 1, 5)), Point3d(1, 1, 5)));
  // A ray along the ring's plane gives no angle: nothing changes.
  Matrix before = target;
  drag(Ray(world(Point3d(0, 0, 0)) + Point3d(10, 0, 0), Point3d(-1, 0, 0)));
  EXPECT_TRUE(target == before);
  EXPECT_TRUE(m.dragging);
  release(along(2, Point3d(0, 1, 0)));
  EXPECT_EQ(-1, m.selected);
  EXPECT_FALSE(m.dragging);
}

TEST_F(ManipulatorTest, TranslatePicksAHandleWithinItsLength) {
  m.setMode(Manipulator::Translate);
  struct Case {
    Point3d handle;  // hit of a ray along -z, in handle units
    int selected;
    int sign;
  } cases[] = {
      {{0.05, 0.5, 0}, 1, 1}, {{0.05, -0.5, 0}, 1, -1},  {{0.15, 0.5, 0}, -1, 1}, {{0.05, 1.2, 0}, -1, 1},
      {{0.9, 0.02, 0}, 0, 1}, {{-0.3, -0.08, 0}, 0, -1}, {{0.05, 0.05, 0}, 1, 1},  // a tie: the later axis
      {{0.0, 0.0, 0}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle.toString());
    press(along(2, c.handle));
    EXPECT_EQ(c.selected, m.selected);
    EXPECT_EQ(c.selected != -1, m.dragging);
    if (c.selected != -1) {
      EXPECT_EQ(c.sign, m.grabSign);
    }
    release(along(2, c.handle));
  }
  // The z handle through the x and y planes.
  press(along(0, Point3d(0, 0.04, -0.7)));
  EXPECT_EQ(2, m.selected);
  EXPECT_EQ(-1, m.grabSign);
}

TEST_F(ManipulatorTest, TranslateDragMovesAlongTheWorldAxis) {
  m.setMode(Manipulator::Translate);
  press(along(2, Point3d(0.05, 0.5, 0)));
  ASSERT_EQ(1, m.selected);
  // The pointer's projection on y grows by 0.3 handle units; its x change
  // does not count.
  drag(along(2, Point3d(0.4, 0.8, 0)));
  EXPECT_TRUE(Near(moved(Point3d(0, 0, 0)), Point3d(0, 0.3 * kS, 0)));
  drag(along(2, Point3d(0.4, -0.2, 0)));
  EXPECT_TRUE(Near(moved(Point3d(0, 0, 0)), Point3d(0, -0.7 * kS, 0)));
  release(along(2, Point3d(0.4, -0.2, 0)));
  // A new press starts from the moved frame.
  press(along(2, Point3d(0.05, 0.5 - 0.7, 0)));
  EXPECT_EQ(1, m.selected);
}

TEST_F(ManipulatorTest, ScalePressNearTheCentreIsRefused) {
  m.setMode(Manipulator::Scale);
  press(along(2, Point3d(0.05, 0.02, 0)));
  EXPECT_EQ(-1, m.selected);
  EXPECT_FALSE(m.dragging);
  press(along(2, Point3d(-0.099, 0.02, 0)));
  EXPECT_EQ(-1, m.selected);
  press(along(2, Point3d(0.2, 0.02, 0)));
  EXPECT_EQ(0, m.selected);
  EXPECT_TRUE(m.dragging);
}

TEST_F(ManipulatorTest, ScaleDragsWithModifiers) {
  m.setMode(Manipulator::Scale);
  struct Case {
    int modifiers;
    double from, to;  // handle x of the press and of the drag
    Box3d want;       // the box (0,0,0)-(2,2,2) under the new target
  } cases[] = {
      {0, 0.5, 1.0, Box3d(-1, 0, 0, 3, 2, 2)},
      {MODIFIER_CTRL | MODIFIER_COMMAND, 0.5, 1.0, Box3d(0, 0, 0, 4, 2, 2)},     // the minimum face stays
      {MODIFIER_CTRL | MODIFIER_COMMAND, -0.5, -1.0, Box3d(-2, 0, 0, 2, 2, 2)},  // the maximum face stays
      {MODIFIER_SHIFT, 0.5, 1.0, Box3d(-1, -1, -1, 3, 3, 3)},                    // uniform about the centre
      {MODIFIER_SHIFT | MODIFIER_CTRL, 0.5, 0.25, Box3d(0, 0, 0, 1, 2, 2)},      // ctrl wins over shift
      {MODIFIER_ALT, 0.5, 0.25, Box3d(0.5, 0, 0, 1.5, 2, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modifiers);
    target = Matrix();
    toolkit.modifiers = c.modifiers;
    press(along(2, Point3d(c.from, 0.02, 0)));
    ASSERT_EQ(0, m.selected);
    drag(along(2, Point3d(c.to, 0.3, 0)));
    EXPECT_TRUE(Near(moved(Point3d(0, 0, 0)), c.want.p1, 1e-12));
    EXPECT_TRUE(Near(moved(Point3d(2, 2, 2)), c.want.p2, 1e-12));
    release(along(2, Point3d(c.to, 0.3, 0)));
  }
}

TEST_F(ManipulatorTest, ScaleDragThroughZeroKeepsTheTargetFinite) {
  m.setMode(Manipulator::Scale);
  press(along(2, Point3d(0.5, 0.02, 0)));
  drag(along(2, Point3d(0, 0.02, 0)));  // factor 0: flat, still finite
  Matrix flat = target;
  EXPECT_TRUE(flat.isValid());
  drag(along(2, Point3d(0.5, 0.02, 0)));  // 0.5 / 0
  EXPECT_TRUE(target == flat);
  drag(along(2, Point3d(1.0, 0.02, 0)));  // from 0.5 again
  EXPECT_TRUE(target.isValid());
  EXPECT_TRUE(m.dragging);
}

TEST_F(ManipulatorTest, MoveWithoutPressOnlyRepicks) {
  for (int mode : {Manipulator::Translate, Manipulator::Scale, Manipulator::Rotate}) {
    m.setMode(mode);
    Point3d h = mode == Manipulator::Rotate ? Point3d(0, 1, 0) : Point3d(0.5, 0.02, 0);
    drag(along(2, h));
    EXPECT_EQ(0 + (mode == Manipulator::Rotate ? 2 : 0), m.selected) << mode;
    EXPECT_FALSE(m.dragging);
    drag(along(2, h * 0.6 + Point3d(0.3, 0.3, 0)));
    EXPECT_FALSE(m.dragging);
    drag(along(2, Point3d(5, 5, 0)));
    EXPECT_EQ(-1, m.selected);
    EXPECT_TRUE(target == Matrix());
  }
}

TEST_F(ManipulatorTest, ReleaseAlwaysClears) {
  release(along(2, Point3d(9, 9, 0)));
  EXPECT_EQ(-1, m.selected);
  m.setMode(Manipulator::Translate);
  drag(along(2, Point3d(0.5, 0.02, 0)));
  ASSERT_EQ(0, m.selected);
  release(along(2, Point3d(9, 9, 0)));
  EXPECT_EQ(-1, m.selected);
  EXPECT_FALSE(m.dragging);
  // A press that misses ends nothing it did not start.
  press(along(2, Point3d(9, 9, 0)));
  EXPECT_FALSE(m.dragging);
}

TEST_F(ManipulatorTest, InvalidBoxTargetOrRayAreIgnored) {
  m.setMode(Manipulator::Translate);
  const Ray onHandle = along(2, Point3d(0.5, 0.02, 0));
  drag(onHandle);  // x highlighted
  ASSERT_EQ(0, m.selected);

  Matrix bad = Matrix();
  bad(0, 3) = kNaN;
  struct Case {
    const char* name;
    Box3d box;
    Matrix* target;
    Ray ray;
  } cases[] = {
      {"box NaN", Box3d(0, 0, 0, 2, kNaN, 2), &target, onHandle},
      {"box inverted", Box3d(0, 0, 3, 2, 2, 2), &target, onHandle},
      {"no target", Box3d(0, 0, 0, 2, 2, 2), nullptr, onHandle},
      {"target NaN", Box3d(0, 0, 0, 2, 2, 2), &bad, onHandle},
      {"origin NaN", Box3d(0, 0, 0, 2, 2, 2), &target, Ray(Point3d(kNaN, 0, 0), Point3d(0, 0, -1))},
      {"direction infinite", Box3d(0, 0, 0, 2, 2, 2), &target, Ray(Point3d(1, 1, 9), Point3d(0, kInf, -1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.attach(Box3d(0, 0, 0, 2, 2, 2), &target);
    drag(onHandle);
    ASSERT_EQ(0, m.selected);
    m.box = c.box;
    m.target = c.target;
    for (int kind : {Manipulator::Press, Manipulator::Move, Manipulator::Release}) {
      m.mouseEvent(kind, c.ray);
      EXPECT_EQ(0, m.selected);
      EXPECT_FALSE(m.dragging);
    }
    EXPECT_TRUE(target == Matrix());
  }
  // Other kinds do nothing either.
  m.attach(Box3d(0, 0, 0, 2, 2, 2), &target);
  m.mouseEvent(3, onHandle);
  m.mouseEvent(-1, onHandle);
  EXPECT_EQ(-1, m.selected);
}

// ---- drawing ------------------------------------------------------------------

// The box (-1,-1,-1)-(1,1,1) seen from +z over -2..2 on both axes: 16
// pixels a unit, the centre at pixel (32, 32), handle unit sqrt(2).
struct ManipulatorDrawTest : KolvaTest::GLFixture {
  Manipulator m;
  Matrix target;
  void SetUp() override {
    GLFixture::SetUp();
    setupPixelView(-2, 2, -2, 2);
    m.attach(Box3d(-1, -1, -1, 1, 1, 1), &target);
  }
  std::array<uint8_t, 4> draw(int mode, int selected, int x, int y) {
    setupPixelView(-2, 2, -2, 2);
    m.setMode(mode);
    m.selected = selected;
    m.glRender(gl);
    return context.pixel(x, y);
  }
};

TEST_F(ManipulatorDrawTest, HandlesInTheirColoursAndTheSelectedOneYellow) {
  using Px = std::array<uint8_t, 4>;
  auto rgb = [](const Px& p) { return std::array<int, 3>{p[0], p[1], p[2]}; };
  using Rgb = std::array<int, 3>;
  // The z ring at 30 degrees: radius sqrt(2) * 16 = 22.6 pixels.
  EXPECT_EQ((Rgb{0, 0, 255}), rgb(draw(Manipulator::Rotate, -1, 51, 43)));
  EXPECT_EQ((Rgb{255, 255, 0}), rgb(draw(Manipulator::Rotate, 2, 51, 43)));
  // The x ring is seen edge-on: a vertical line through the centre (its
  // middle lies beyond the depth range).
  EXPECT_EQ((Rgb{255, 0, 0}), rgb(draw(Manipulator::Rotate, -1, 32, 54)));
  EXPECT_EQ((Rgb{0, 0, 0}), rgb(draw(Manipulator::Rotate, -1, 40, 40)));  // inside the ring
  // Translate: the x handle runs across, the y handle up the middle.
  EXPECT_EQ((Rgb{255, 0, 0}), rgb(draw(Manipulator::Translate, -1, 44, 32)));
  EXPECT_EQ((Rgb{0, 255, 0}), rgb(draw(Manipulator::Translate, -1, 32, 44)));
  EXPECT_EQ((Rgb{255, 255, 0}), rgb(draw(Manipulator::Translate, 1, 32, 44)));
  EXPECT_EQ((Rgb{0, 0, 0}), rgb(draw(Manipulator::Translate, -1, 48, 48)));
  // Scale colours.
  Px x = draw(Manipulator::Scale, -1, 44, 32);
  EXPECT_NEAR(128, x[0], 1);
  EXPECT_NEAR(204, x[1], 1);
  EXPECT_NEAR(77, x[2], 1);
  EXPECT_EQ((Rgb{0, 255, 255}), rgb(draw(Manipulator::Scale, -1, 32, 20)));

  // The target moves the handles: a quarter to the right.
  target = Matrix::translate(1, 0, 0);
  EXPECT_EQ((Rgb{0, 255, 0}), rgb(draw(Manipulator::Translate, -1, 48, 44)));
  EXPECT_EQ((Rgb{0, 0, 0}), rgb(draw(Manipulator::Translate, -1, 32, 44)));
}

TEST_F(ManipulatorDrawTest, LeavesLightingOnAndTheStackAsItWas) {
  gl.setEnabled(GLState::Lighting, false);
  gl.loadMatrix(Matrix::translate(0.5, 0, 0), false);
  for (int mode : {Manipulator::Rotate, Manipulator::Translate}) {
    m.setMode(mode);
    m.glRender(gl);
    EXPECT_EQ(GL_TRUE, glIsEnabled(GL_LIGHTING));
    GLfloat width = 0;
    glGetFloatv(GL_LINE_WIDTH, &width);
    EXPECT_EQ(1, width);
    EXPECT_EQ(1, gl.getStackSize(false));
    EXPECT_TRUE(gl.getMatrix(false) == Matrix::translate(0.5, 0, 0));
    gl.setEnabled(GLState::Lighting, false);
  }
  // Nothing drawn, nothing switched, without a target.
  m.attach(Box3d(-1, -1, -1, 1, 1, 1), nullptr);
  setupPixelView(-2, 2, -2, 2);
  m.glRender(gl);
  EXPECT_EQ(GL_FALSE, glIsEnabled(GL_LIGHTING));
  std::vector<uint8_t> all = context.pixels();
  for (size_t i = 0; i < all.size(); i += 4) ASSERT_EQ(0, all[i] + all[i + 1] + all[i + 2]) << i / 4;
}

}  // namespace
