/*
 * Compares points, boxes, rays, planes, quaternions, matrices, frusta and colours with values
 * worked out by hand or from the textbook formula. The Near overloads accept rounding errors up to
 * a tolerance, while exact results are compared with ==, as text, or with a tolerance of 0.
 * Several tests chain the types: a quaternion becomes a rotation matrix, matrices are multiplied,
 * and transformPoint shows the effect on a point. Degenerate input is covered along with the
 * normal cases and has a fixed result, such as the identity or a zero vector. The tests share only
 * constants and helpers, so they can run in any order.
 */
#include "kernel/core/kolva_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace KolvaCpp;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kPi = 3.14159265358979323846;

::testing::AssertionResult Near(const Point3d& got, const Point3d& want, double eps = 1e-12) {
  // A comparison with NaN is false, so a NaN coordinate ends in the failure below. The same goes
  // for two equal infinities, whose difference is NaN.
  if (std::fabs(got.x - want.x) <= eps && std::fabs(got.y - want.y) <= eps && std::fabs(got.z - want.z) <= eps)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << got.toString() << ") want (" << want.toString() << ")";
}

::testing::AssertionResult Near(const Matrix& got, const Matrix& want, double eps = 1e-12) {
  for (int i = 0; i < 16; ++i) {
    // Written as a negated <= because a NaN element would pass a plain > test. With eps 0 the
    // values must be equal, but 0 still matches -0, unlike with the matrix operator==.
    if (!(std::fabs(got.mat[i] - want.mat[i]) <= eps))
      return ::testing::AssertionFailure() << "element " << i << ": got " << got.mat[i] << " want " << want.mat[i];
  }
  return ::testing::AssertionSuccess();
}

// Exact, without a tolerance; a negative zero passes too.
bool IsZeroVector(const Point3d& p) { return p.x == 0 && p.y == 0 && p.z == 0; }

// --- points ---------------------------------------------------------------

TEST(Point3dTest, AtMapsEveryIndexAboveOneToZ) {
  Point3d p(1, 2, 3);
  EXPECT_EQ(1, p.at(0));
  EXPECT_EQ(2, p.at(1));
  EXPECT_EQ(3, p.at(2));
  EXPECT_EQ(3, p.at(7));
  EXPECT_EQ(3, p.at(-1));
  // The non-const at() returns a reference, so writing through it changes y.
  p.at(1) = 9;
  EXPECT_EQ(9, p.y);
}

TEST(Point3dTest, DistanceCrossAndNormalized) {
  // The difference is (3, 4, 0), whose length is 5.
  EXPECT_DOUBLE_EQ(5, Point3d(1, 1, 1).distance(Point3d(4, 5, 1)));
  EXPECT_TRUE(Near(Point3d(1, 0, 0).cross(Point3d(0, 1, 0)), Point3d(0, 0, 1)));
  // 2*6 - 3*5 = -3, 3*4 - 1*6 = 6 and 1*5 - 2*4 = -3.
  EXPECT_TRUE(Near(Point3d(1, 2, 3).cross(Point3d(4, 5, 6)), Point3d(-3, 6, -3)));
  EXPECT_TRUE(Near(Point3d(3, 0, 4).normalized(), Point3d(0.6, 0, 0.8)));

  // Length 0 must not be divided by: the result is the zero vector, not NaN.
  Point3d zero = Point3d(0, 0, 0).normalized();
  EXPECT_TRUE(IsZeroVector(zero));
  EXPECT_TRUE(zero.isValid());
}

TEST(Point3dTest, IsValidRejectsNaNAndInfinityOnEveryAxis) {
  // 1e300 is finite although its square overflows, so validity cannot be judged from the length.
  struct Case {
    Point3d p;
    bool valid;
  } cases[] = {
      {{0, 0, 0}, true},   {{1e300, -1e300, 5}, true}, {{kNaN, 0, 0}, false},
      {{0, kNaN, 0}, false}, {{0, 0, kNaN}, false},   {{kInf, 0, 0}, false},
      {{0, -kInf, 0}, false}, {{0, 0, kInf}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.valid, c.p.isValid()) << c.p.toString();
}

// Streams print six significant digits by default, so this text loses precision: 123456789 becomes
// 1.23457e+08 and does not read back as the same number. The sign of a negative zero is kept.
TEST(Point3dTest, ToStringUsesDefaultStreamNumbers) {
  struct Case {
    Point3d p;
    const char* text;
  } cases[] = {
      {{0, 0, 0}, "0 0 0"},
      {{1, -2.5, 0.1}, "1 -2.5 0.1"},
      {{123456789, 1e-7, 1.0 / 3}, "1.23457e+08 1e-07 0.333333"},
      {{-0.0, 1e18, 100000}, "-0 1e+18 100000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.p.toString());
  EXPECT_EQ("1.5 -2 3", Point3f(1.5f, -2, 3).toString());
  EXPECT_EQ("-7 0 2147483647", Point3i(-7, 0, 2147483647).toString());
}

// Reading stops at the first word that is no number: "1 x 3" sets x, and the 3 is never reached.
// Since C++11 a failed conversion stores 0 in its target, so extracting straight into the
// coordinate would turn the old y of 8 into 0.
TEST(Point3dTest, FromStringKeepsCoordinatesItCannotRead) {
  struct Case {
    const char* text;
    Point3d want;
  } cases[] = {
      {"1 2 3", {1, 2, 3}},
      {"  1.5\t-2e3\n 4  trailing", {1.5, -2000, 4}},
      {"1 2", {1, 2, 9}},
      {"1 x 3", {1, 8, 9}},
      {"", {7, 8, 9}},
      {"junk", {7, 8, 9}},
  };
  for (const Case& c : cases) {
    Point3d p(7, 8, 9);
    p.fromString(c.text);
    EXPECT_TRUE(Near(p, c.want)) << '"' << c.text << '"';
  }
}

// --- boxes ----------------------------------------------------------------

TEST(Box3dTest, InvalidBoxGrowsFromTheFirstPoint) {
  // The corners start inverted, low at 1e18 and high at -1e18. Taking the minimum and maximum with
  // the first point therefore puts both on that point, with no special case for an empty box. This
  // relies on coordinates staying within 1e18.
  Box3d b = Box3d::invalid();
  EXPECT_TRUE(Near(b.p1, Point3d(1e18, 1e18, 1e18)));
  EXPECT_TRUE(Near(b.p2, Point3d(-1e18, -1e18, -1e18)));

  b.addPoint(Point3d(1, -2, 3));
  EXPECT_TRUE(Near(b.p1, Point3d(1, -2, 3)));
  EXPECT_TRUE(Near(b.p2, Point3d(1, -2, 3)));

  // Each axis grows on its own: x extends the low corner to 0, y the high corner to 5, and z
  // stays.
  b.addPoint(Point3d(0, 5, 3));
  EXPECT_TRUE(Near(b.p1, Point3d(0, -2, 3)));
  EXPECT_TRUE(Near(b.p2, Point3d(1, 5, 3)));
}

TEST(Box3dTest, UnionWithInvalidBoxGivesTheOtherBox) {
  Box3d b(-1, 2, -3, 4, 5, 6);
  // The inverted corners lose every minimum and maximum, so the empty box is neutral on either
  // side of a union.
  Box3d u = Box3d::invalid().getUnion(b);
  EXPECT_EQ(b.toString(), u.toString());
  u = b.getUnion(Box3d::invalid());
  EXPECT_EQ(b.toString(), u.toString());

  // Low corner: min(-1, 0), min(2, 0), min(-3, 0). High corner: max(4, 10), max(5, 1), max(6, 1).
  Box3d v = b.getUnion(Box3d(0, 0, 0, 10, 1, 1));
  EXPECT_EQ("-1 0 -3 10 5 6", v.toString());
}

TEST(Box3dTest, ContainsPointCountsFacesAndCorners) {
  Box3d unit(0, 0, 0, 1, 1, 1);
  struct Case {
    Point3d p;
    bool inside;
  } cases[] = {
      {{0.5, 0.5, 0.5}, true}, {{0, 0.5, 0.5}, true}, {{1, 0.5, 0.5}, true}, {{0.5, 1, 0.5}, true},
      {{0.5, 0.5, 0}, true},   {{0, 0, 0}, true},     {{1, 1, 1}, true},     {{1, 0, 1}, true},
      {{-1e-9, 0.5, 0.5}, false}, {{0.5, 1 + 1e-9, 0.5}, false}, {{0.5, 0.5, 2}, false},
      {{kNaN, 0.5, 0.5}, false},
  };
  // Points on the surface count as inside and 1e-9 beyond it does not, so no tolerance is applied.
  // A NaN coordinate fails its comparisons and counts as outside.
  for (const Case& c : cases) EXPECT_EQ(c.inside, unit.containsPoint(c.p)) << c.p.toString();
  EXPECT_FALSE(Box3d::invalid().containsPoint(Point3d(0, 0, 0)));
}

TEST(Box3dTest, CenterAndViewportBox) {
  EXPECT_TRUE(Near(Box3d(0, -2, 4, 2, 2, 8).center(), Point3d(1, 0, 6)));
  // The far corner is position plus size, 10 + 100 and 20 + 50; the depth runs from 0 to 1.
  Box3d v = Viewport(10, 20, 100, 50).toBox3d();
  EXPECT_EQ("10 20 0 110 70 1", v.toString());
  // Extents near the 32-bit limit do not wrap.
  EXPECT_DOUBLE_EQ(4294967294.0, Viewport(2147483647, 0, 2147483647, 1).toBox3d().p2.x);
}

TEST(Box3dTest, GetCornerNumbersTheEightCornersAndZeroOtherwise) {
  const Box3d b(1, 2, 3, 4, 5, 6);
  // Corners 0 to 3 go round the low z face, starting at p1 and stepping in x first. Corners 4 to 7
  // repeat that round on the high z face, so corner i + 4 lies straight above corner i.
  const char* want[] = {"1 2 3", "4 2 3", "4 5 3", "1 5 3", "1 2 6", "4 2 6", "4 5 6", "1 5 6"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(want[i], b.getCorner(i).toString()) << "corner " << i;
  for (int i : {8, -1, 1000}) EXPECT_EQ("0 0 0", b.getCorner(i).toString()) << "index " << i;
}

// Unlike a point, a box is cleared before reading, so none of the old sevens survives. Values
// after the first unreadable word become 0, and a seventh number is ignored.
TEST(Box3dTest, FromStringStartsFromZero) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"1 2 3 4 5 6", "1 2 3 4 5 6"},
      {"1 2 3 4", "1 2 3 4 0 0"},
      {"1 2 3 4 oops 6", "1 2 3 4 0 0"},
      {"", "0 0 0 0 0 0"},
      {"-1.5 0 0 1e3 2 3 99", "-1.5 0 0 1000 2 3"},
  };
  for (const Case& c : cases) {
    Box3d b(7, 7, 7, 7, 7, 7);
    b.fromString(c.text);
    EXPECT_EQ(c.want, b.toString()) << '"' << c.text << '"';
  }
}

// --- rays and planes ------------------------------------------------------

TEST(RayTest, IntersectBoxTable) {
  // tmin and tmax are the parameters at which the whole line enters and leaves the box, so a box
  // behind the origin is still a hit, with negative values. They count in lengths of the
  // direction: doubling it halves 1 and 2 to 0.5 and 1. The skew ray is within x for t from 1 to 2
  // but within y only from 0 to 1/3; the ranges do not overlap, so it misses.
  Box3d unit(0, 0, 0, 1, 1, 1);
  struct Case {
    const char* name;
    Ray ray;
    bool hit;
    double tmin, tmax;
  } cases[] = {
      {"along +x", {{-1, 0.5, 0.5}, {1, 0, 0}}, true, 1, 2},
      {"along -x: box behind", {{-1, 0.5, 0.5}, {-1, 0, 0}}, true, -2, -1},
      {"from inside", {{0.5, 0.5, 0.5}, {0, 0, 1}}, true, -0.5, 0.5},
      {"unnormalised direction", {{-1, 0.5, 0.5}, {2, 0, 0}}, true, 0.5, 1},
      {"diagonal", {{-1, -1, -1}, {1, 1, 1}}, true, 1, 2},
      {"misses in y", {{-1, 2, 0.5}, {1, 0, 0}}, false, 0, 0},
      {"misses in z", {{-1, 0.5, -3}, {1, 0, 0}}, false, 0, 0},
      {"skew miss", {{-1, 0, 0.5}, {1, 3, 0}}, false, 0, 0},
      // Parallel to the y faces with the origin exactly on one: 0 * inf is
      // NaN and the test fails.
      {"parallel on a face", {{-1, 1, 0.5}, {1, 0, 0}}, false, 0, 0},
      {"parallel on a z face", {{-1, 0.5, 0}, {1, 0, 0}}, false, 0, 0},
  };
  for (const Case& c : cases) {
    double tmin = 0, tmax = 0;
    bool hit = c.ray.intersectBox(unit, tmin, tmax);
    EXPECT_EQ(c.hit, hit) << c.name;
    // The parameters are compared only for hits; for a miss the table makes no claim about them.
    if (c.hit && hit) {
      EXPECT_DOUBLE_EQ(c.tmin, tmin) << c.name;
      EXPECT_DOUBLE_EQ(c.tmax, tmax) << c.name;
    }
  }
}

TEST(RayTest, IntersectPlane) {
  Plane z5(0, 0, 2, 5);  // z = 5 with the normal rescaled, the offset not
  EXPECT_TRUE(Near(Ray(Point3d(1, 2, 0), Point3d(0, 0, 1)).intersectPlane(z5), Point3d(1, 2, 5)));
  // From z = 10 falling by 1 per step, z = 5 is reached at t = 5, where x has grown to 5.
  EXPECT_TRUE(Near(Ray(Point3d(0, 0, 10), Point3d(1, 0, -1)).intersectPlane(z5), Point3d(5, 0, 5)));
  // Parallel: division by zero, no special case.
  EXPECT_FALSE(Ray(Point3d(0, 0, 0), Point3d(1, 0, 0)).intersectPlane(z5).isValid());
}

TEST(RayTest, TransformMapsOriginAndRenormalisesDirection) {
  // The origin is scaled to (2, 0, 0) and then moved to (3, 2, 3). A direction must not be moved:
  // (0, 3, 0) is only scaled to (0, 6, 0) and brought back to length 1.
  Matrix m = Matrix::translate(1, 2, 3) * Matrix::scale(2, 2, 2);
  Ray r = Ray(Point3d(1, 0, 0), Point3d(0, 3, 0)).transform(m);
  EXPECT_TRUE(Near(r.origin, Point3d(3, 2, 3)));
  EXPECT_TRUE(Near(r.direction, Point3d(0, 1, 0)));

  // Scaling z by 0 wipes out a direction along z. It becomes the zero vector instead of NaN.
  Ray flat = Ray(Point3d(1, 1, 1), Point3d(0, 0, 1)).transform(Matrix::scale(1, 1, 0));
  EXPECT_TRUE(IsZeroVector(flat.direction));
}

TEST(PlaneTest, ThroughThreePoints) {
  // The normal is the cross product of the edges from the first point, (1, 0, 0) x (0, 1, 0) = (0,
  // 0, 1), so the order of the points decides which way it faces. d is minus the normal times a
  // point: -2.
  Plane p(Point3d(0, 0, 2), Point3d(1, 0, 2), Point3d(0, 1, 2));
  EXPECT_DOUBLE_EQ(0, p.a);
  EXPECT_DOUBLE_EQ(0, p.b);
  EXPECT_DOUBLE_EQ(1, p.c);
  EXPECT_DOUBLE_EQ(-2, p.d);

  // Edges on one line have a zero cross product, and all four coefficients stay 0 instead of
  // becoming NaN.
  Plane collinear(Point3d(1, 1, 1), Point3d(2, 2, 2), Point3d(3, 3, 3));
  EXPECT_EQ(0, collinear.a);
  EXPECT_EQ(0, collinear.b);
  EXPECT_EQ(0, collinear.c);
  EXPECT_EQ(0, collinear.d);
}

TEST(PlaneTest, NormalAndOffset) {
  // The normal is divided by its length 5 but the fourth argument is not: d is -10, not -2. That
  // argument is thus the distance from the origin along the unit normal.
  Plane p(3, 0, 4, 10);
  EXPECT_DOUBLE_EQ(0.6, p.a);
  EXPECT_DOUBLE_EQ(0, p.b);
  EXPECT_DOUBLE_EQ(0.8, p.c);
  EXPECT_DOUBLE_EQ(-10, p.d);

  Plane zero(0, 0, 0, 4);
  EXPECT_EQ(0, zero.a);
  EXPECT_EQ(-4, zero.d);
}

TEST(QuaternionTest, AxisAngleAndIdentityForBadAxes) {
  // The axis is normalised first and the half angle is used: sin(pi/2) = 1 goes to z and cos(pi/2)
  // to w. The latter is not exactly 0 because kPi is rounded.
  Quaternion q(Point3d(0, 0, 2), kPi);
  EXPECT_NEAR(0, q.x, 1e-15);
  EXPECT_NEAR(0, q.y, 1e-15);
  EXPECT_NEAR(1, q.z, 1e-15);
  EXPECT_NEAR(0, q.w, 1e-15);

  // An axis without a usable direction, whether zero, NaN or infinite, means no rotation at all.
  for (Point3d axis : {Point3d(0, 0, 0), Point3d(kNaN, 0, 1), Point3d(kInf, 0, 0)}) {
    Quaternion id(axis, 1.0);
    EXPECT_EQ(0, id.x);
    EXPECT_EQ(0, id.y);
    EXPECT_EQ(0, id.z);
    EXPECT_EQ(1, id.w) << axis.toString();
  }
}

// --- matrices -------------------------------------------------------------

const Matrix kSample(2, 0, 1, 3,  //
                     1, 3, 0, -1,  //
                     0, 1, 4, 2,   //
                     0, 0, 0, 1);

TEST(MatrixTest, DefaultIsIdentityAndElementsAreRowMajor) {
  Matrix m;
  EXPECT_TRUE(Near(m, Matrix(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1), 0));
  Matrix t = Matrix::translate(4, 5, 6);
  EXPECT_EQ(4, t(0, 3));
  // Index 7 is row 1, column 3 (1 * 4 + 3). A translation lies in the last column, and transposing
  // moves it to the last row.
  EXPECT_EQ(5, t.mat[7]);
  EXPECT_EQ(6, t(2, 3));
  EXPECT_TRUE(Near(t.transpose(), Matrix(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 4, 5, 6, 1), 0));
}

TEST(MatrixTest, ProductAppliesTheRightFactorFirst) {
  // The point is scaled to (2, 3, 4) first and then moved to (3, 3, 4). In the other order it is
  // moved to (2, 1, 1) and then scaled to (4, 3, 4).
  Matrix m = Matrix::translate(1, 0, 0) * Matrix::scale(2, 3, 4);
  EXPECT_TRUE(Near(m.transformPoint(Point3d(1, 1, 1)), Point3d(3, 3, 4)));
  Matrix n = Matrix::scale(2, 3, 4) * Matrix::translate(1, 0, 0);
  EXPECT_TRUE(Near(n.transformPoint(Point3d(1, 1, 1)), Point3d(4, 3, 4)));
}

TEST(MatrixTest, TransformPointDividesByW) {
  Matrix m;
  // The bottom row becomes (0, 0, 1, 0), so the point (2, 4, 2) gets w = 2 and is halved.
  m(3, 2) = 1;
  m(3, 3) = 0;  // w = z
  EXPECT_TRUE(Near(m.transformPoint(Point3d(2, 4, 2)), Point3d(1, 2, 1)));

  Matrix zeroRow = Matrix::translate(1, 2, 3);
  // An all-zero bottom row gives w = 0. The division is then left out, and the result is the plain
  // translated point.
  for (int c = 0; c < 4; ++c) zeroRow(3, c) = 0;
  EXPECT_TRUE(Near(zeroRow.transformPoint(Point3d(1, 1, 1)), Point3d(2, 3, 4)));
}

TEST(MatrixTest, InvertTimesOriginalIsIdentity) {
  // The bottom row is not (0, 0, 0, 1), so an inverse that handles only affine matrices would fail
  // here.
  Matrix general(2, 0, 1, 3,  //
                 1, 3, 0, -1,  //
                 0, 1, 4, 2,   //
                 1, 0, 2, 5);
  for (const Matrix& m : {kSample, general, Matrix::rotate(Point3d(1, 2, 3), 0.7) * Matrix::translate(1, -2, 5)}) {
    EXPECT_TRUE(Near(m * m.invert(), Matrix(), 1e-12));
    EXPECT_TRUE(Near(m.invert() * m, Matrix(), 1e-12));
  }
}

// A singular matrix gives exactly the identity and no error. A caller cannot tell this from the
// true inverse of the identity.
TEST(MatrixTest, InvertOfSingularMatrixIsIdentity) {
  Matrix zeroRow = kSample;
  for (int c = 0; c < 4; ++c) zeroRow(1, c) = 0;
  EXPECT_TRUE(zeroRow.invert() == Matrix());

  Matrix zero(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_TRUE(zero.invert() == Matrix());

  // No row is zero here; the matrix is singular only because two rows are equal.
  Matrix equalRows(1, 2, 3, 4, 1, 2, 3, 4, 0, 1, 0, 0, 0, 0, 1, 0);
  EXPECT_TRUE(equalRows.invert() == Matrix());
}

TEST(MatrixTest, RotateAboutZByQuarterTurn) {
  Matrix r = Matrix::rotate(Point3d(0, 0, 1), kPi / 2);
  // A small tolerance is needed because the cosine of the rounded kPi / 2 is tiny but not 0.
  EXPECT_TRUE(Near(r.transformPoint(Point3d(1, 0, 0)), Point3d(0, 1, 0), 1e-15));
  EXPECT_TRUE(Near(r.transformPoint(Point3d(0, 1, 0)), Point3d(-1, 0, 0), 1e-15));
  // A zero axis and the default quaternion must give the identity bit for bit, so not even a
  // negative zero may appear.
  EXPECT_TRUE(Matrix::rotate(Point3d(0, 0, 0), 1.0) == Matrix());
  EXPECT_TRUE(Matrix::rotation(Quaternion()) == Matrix());
}

TEST(MatrixTest, OrthographicMapsTheWindowOntoTheCube) {
  const double w = 640, h = 480;
  Matrix o = Matrix::orthographic(0, w, 0, h, -1, 1);
  EXPECT_TRUE(Near(o.transformPoint(Point3d(w, h, 0)), Point3d(1, 1, 0)));
  EXPECT_TRUE(Near(o.transformPoint(Point3d(0, 0, 0)), Point3d(-1, -1, 0)));
  // Near and far are distances in front of a viewer looking down -z, so z = -2 lands on depth -1
  // and z = -10 on depth 1.
  Matrix depth = Matrix::orthographic(-1, 1, -1, 1, 2, 10);
  EXPECT_TRUE(Near(depth.transformPoint(Point3d(0, 0, -2)), Point3d(0, 0, -1)));
  EXPECT_TRUE(Near(depth.transformPoint(Point3d(0, 0, -10)), Point3d(0, 0, 1)));
}

TEST(MatrixTest, BoxView) {
  // The scale comes from the longest side, here y: 4 * 0.5 / cos(45 degrees), about 2.83. It is
  // the same on all axes, and the box centre (1, 2, 0.5) goes into the last column.
  const double s = 4 * 0.5 / std::cos(kPi / 4);
  Matrix v = computeBoxView(Point3d(0, 0, 0), Point3d(2, 4, 1));
  EXPECT_TRUE(Near(v, Matrix(s, 0, 0, 1, 0, s, 0, 2, 0, 0, s, 0.5, 0, 0, 0, 1)));

  // A box without extent would give scale 0 and a singular matrix, so 1 is used instead.
  Matrix flat = computeBoxView(Point3d(3, 3, 3), Point3d(3, 3, 3));
  EXPECT_TRUE(Near(flat, Matrix(1, 0, 0, 3, 0, 1, 0, 3, 0, 0, 1, 3, 0, 0, 0, 1), 0));
}

TEST(MatrixTest, GetLookAtReadsTheCameraFromTheInverse) {
  // A camera at (1, 2, 10) looking down -z with +y up.
  Point3d eye, dir, up;
  Matrix::translate(-1, -2, -10).getLookAt(eye, dir, up);
  EXPECT_TRUE(Near(eye, Point3d(1, 2, 10)));
  EXPECT_TRUE(Near(dir, Point3d(0, 0, -1)));
  EXPECT_TRUE(Near(up, Point3d(0, 1, 0)));

  // Turned a quarter about z (and scaled): up is +x in world space.
  (Matrix::rotate(Point3d(0, 0, 1), kPi / 2) * Matrix::scale(2, 2, 2)).getLookAt(eye, dir, up);
  EXPECT_TRUE(Near(eye, Point3d(0, 0, 0)));
  // The matrix also scales by 2, but the directions come back with length 1.
  EXPECT_TRUE(Near(dir, Point3d(0, 0, -1), 1e-15));
  EXPECT_TRUE(Near(up, Point3d(1, 0, 0), 1e-15));
}

TEST(MatrixTest, IsValidAndBytewiseEquality) {
  EXPECT_TRUE(kSample.isValid());
  // One bad element away from the diagonal is enough to make the matrix invalid.
  for (double bad : {kNaN, kInf, -kInf}) {
    Matrix m;
    m(2, 1) = bad;
    EXPECT_FALSE(m.isValid());
  }

  Matrix a, b;
  EXPECT_TRUE(a == b);
  b(1, 2) = -0.0;  // 0 and -0 differ
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);
  a(0, 0) = kNaN;
  // The copy carries the same bits, and equality looks at bits only. Compared as numbers, a NaN
  // would not even equal itself.
  b = a;
  EXPECT_TRUE(a == b);  // the same NaN pattern
}

TEST(MatrixTest, FromStringReadsRowByRowAndKeepsTheRest) {
  Matrix m;
  m.fromString("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16");
  EXPECT_TRUE(Near(m, Matrix(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16), 0));

  Matrix partial;
  // Only the first two elements are read. The x ends the reading, so the 9 is ignored and the rest
  // keeps its identity values.
  partial.fromString("2 7 x 9");
  EXPECT_TRUE(Near(partial, Matrix(2, 7, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1), 0));
}

// --- frustum and colour ---------------------------------------------------

// --- camera geometry ------------------------------------------------------

TEST(Point3dTest, EqualityIsExactPerCoordinate) {
  // Points compare as numbers, unlike matrices: 0 equals -0 and NaN differs from itself. There is
  // no tolerance either; doubles near 1 are about 2.2e-16 apart, so 1 + 1e-15 is a different
  // value.
  struct Case {
    Point3d a, b;
    bool equal;
  } cases[] = {
      {{1, 2, 3}, {1, 2, 3}, true},
      {{0, 0, 0}, {-0.0, -0.0, -0.0}, true},
      {{1, 2, 3}, {1 + 1e-15, 2, 3}, false},
      {{1, 2, 3}, {1, 2.5, 3}, false},
      {{1, 2, 3}, {1, 2, 4}, false},
      {{kNaN, 0, 0}, {kNaN, 0, 0}, false},
      {{kInf, 0, 0}, {kInf, 0, 0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.equal, c.a == c.b) << c.a.toString() << " vs " << c.b.toString();
    // Both operators are checked, because NaN would expose a != that is not the exact opposite of
    // ==.
    EXPECT_EQ(!c.equal, c.a != c.b) << c.a.toString() << " vs " << c.b.toString();
  }
}

TEST(PlaneTest, FromPointAndNormal) {
  // d is minus the unit normal times the point: for (1, 1, 0) and (3, 4, 0) that is -(0.6 + 0.8) =
  // -1.4. The offset thus follows from the point, not from a distance passed in.
  struct Case {
    Point3d point, normal;
    double a, b, c, d;
  } cases[] = {
      {{1, 2, 3}, {0, 0, 2}, 0, 0, 1, -3},
      {{1, 1, 0}, {3, 4, 0}, 0.6, 0.8, 0, -1.4},
      {{-2, 5, 7}, {-1, 0, 0}, -1, 0, 0, -2},
      {{4, 4, 4}, {0, 0, 0}, 0, 0, 0, 0},  // zero normal: divided by 1
  };
  for (const Case& c : cases) {
    Plane p = Plane::fromPointAndNormal(c.point, c.normal);
    SCOPED_TRACE(c.point.toString() + " / " + c.normal.toString());
    EXPECT_NEAR(c.a, p.a, 1e-15);
    EXPECT_NEAR(c.b, p.b, 1e-15);
    EXPECT_NEAR(c.c, p.c, 1e-15);
    EXPECT_NEAR(c.d, p.d, 1e-15);
    // The point lies on the plane.
    EXPECT_NEAR(0, p.a * c.point.x + p.b * c.point.y + p.c * c.point.z + p.d, 1e-14);
  }
}

TEST(QuaternionTest, HamiltonProduct) {
  // Sets the components directly, because the constructor takes an axis and an angle and would not
  // give these values.
  auto q = [](double x, double y, double z, double w) {
    Quaternion r;
    r.x = x;
    r.y = y;
    r.z = z;
    r.w = w;
    return r;
  };
  // The first two rows swap their factors and get opposite signs, which pins down the order of
  // multiplication. In the last row w is 4*8 - 1*5 - 2*6 - 3*7 = -6, and x is 4*5 + 1*8 + 2*7 -
  // 3*6 = 24.
  struct Case {
    Quaternion a, b, want;
  } cases[] = {
      {q(1, 0, 0, 0), q(0, 1, 0, 0), q(0, 0, 1, 0)},   // i j = k
      {q(0, 1, 0, 0), q(1, 0, 0, 0), q(0, 0, -1, 0)},  // j i = -k
      {q(0, 0, 1, 0), q(0, 0, 1, 0), q(0, 0, 0, -1)},  // k k = -1
      {q(0, 0, 0, 1), q(0.5, -1, 2, 3), q(0.5, -1, 2, 3)},
      {q(1, 2, 3, 4), q(5, 6, 7, 8), q(24, 48, 48, -6)},
  };
  for (const Case& c : cases) {
    Quaternion r = c.a * c.b;
    EXPECT_DOUBLE_EQ(c.want.x, r.x);
    EXPECT_DOUBLE_EQ(c.want.y, r.y);
    EXPECT_DOUBLE_EQ(c.want.z, r.z);
    EXPECT_DOUBLE_EQ(c.want.w, r.w);
  }
  // The product's rotation is the right factor's rotation followed by the
  // left one's.
  const Quaternion turns[] = {Quaternion(Point3d(1, 2, 3), 0.7), Quaternion(Point3d(0, 0, 1), kPi / 2),
                              Quaternion(Point3d(-1, 0.5, 0), 2.5), Quaternion()};
  for (const Quaternion& a : turns)
    for (const Quaternion& b : turns)
      EXPECT_TRUE(Near(Matrix::rotation(a * b), Matrix::rotation(a) * Matrix::rotation(b), 1e-14));
}

TEST(MatrixTest, PerspectiveAgainstItsFormula) {
  struct Case {
    double fovy, aspect, zNear, zFar;
  } cases[] = {
      {60, 4.0 / 3, 1, 100}, {90, 1, 0.5, 10}, {30, 0.5, 10, 20000}, {120, 2, 0, 5}, {60, 1, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fovy);
    // fovy is the full vertical angle in degrees, so dividing by 360 gives half of it in radians:
    // for 90 degrees that is pi/4, and cot is 1.
    double cot = 1 / std::tan(c.fovy * kPi / 360);
    Matrix want(cot / c.aspect, 0, 0, 0,  //
                0, cot, 0, 0,  //
                0, 0, (c.zFar + c.zNear) / (c.zNear - c.zFar), 2 * c.zFar * c.zNear / (c.zNear - c.zFar),  //
                0, 0, -1, 0);
    Matrix p = Matrix::perspective(c.fovy, c.aspect, c.zNear, c.zFar);
    // The tolerance grows with cot, because a narrow angle makes the elements larger and their
    // rounding errors with them.
    EXPECT_TRUE(Near(p, want, 1e-12 * std::max(1.0, cot)));
    // The near and far planes on the view axis go to depths -1 and 1.
    if (c.zNear > 0) {
      // Cases with zNear 0 are left out: that point is the eye itself, where w is 0 and there is
      // no depth. The last case has near beyond far and still follows the formula.
      EXPECT_NEAR(-1, p.transformPoint(Point3d(0, 0, -c.zNear)).z, 1e-9);
      EXPECT_NEAR(1, p.transformPoint(Point3d(0, 0, -c.zFar)).z, 1e-9);
    }
  }

  // Degenerate frusta give the identity.
  EXPECT_TRUE(Matrix::perspective(60, 1, 5, 5) == Matrix());
  // An angle of 0 or an aspect of 0 would divide by zero, as equal near and far planes do above.
  EXPECT_TRUE(Matrix::perspective(0, 1, 1, 10) == Matrix());
  EXPECT_TRUE(Matrix::perspective(60, 0, 1, 10) == Matrix());
}

TEST(MatrixTest, LookAtAgainstItsFormula) {
  struct Case {
    Point3d eye, centre, up;
  } cases[] = {
      {{0, 0, 0}, {0, 0, -1}, {0, 1, 0}},
      {{1, 2, 10}, {1, 2, 0}, {0, 3, 0}},
      {{26, 26, 26}, {5, 5, 5}, {0, 0, 1}},
      {{-3, 4, 1}, {2, -1, 7}, {1, 1, 0}},
      {{5, 0, 0}, {0, 0, 0}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eye.toString());
    Point3d f = (c.centre - c.eye) / (c.centre - c.eye).length();
    // up needs neither unit length nor a right angle to the view. The cross product keeps only its
    // sideways part, s is brought to length 1, and u is then a unit vector at right angles to both
    // s and f.
    Point3d s = f.cross(c.up);
    s = s / s.length();
    Point3d u = s.cross(f);
    // The rows are the camera's axes, with -f because the camera looks down -z. The last column
    // takes the eye to the origin.
    Matrix want(s.x, s.y, s.z, -s.dot(c.eye),  //
                u.x, u.y, u.z, -u.dot(c.eye),  //
                -f.x, -f.y, -f.z, f.dot(c.eye),  //
                0, 0, 0, 1);
    Matrix m = Matrix::lookAt(c.eye, c.centre, c.up);
    EXPECT_TRUE(Near(m, want, 1e-12));
    // The eye goes to the origin, the centre onto the -z axis.
    EXPECT_TRUE(Near(m.transformPoint(c.eye), Point3d(0, 0, 0), 1e-12));
    EXPECT_TRUE(Near(m.transformPoint(c.centre), Point3d(0, 0, -c.eye.distance(c.centre)), 1e-12));
    // Reading the camera back gives the same eye and direction.
    Point3d eye, dir, up;
    m.getLookAt(eye, dir, up);
    EXPECT_TRUE(Near(eye, c.eye, 1e-12));
    EXPECT_TRUE(Near(dir, f, 1e-12));
    // What comes back is the corrected up vector u, not the one passed in.
    EXPECT_TRUE(Near(up, u, 1e-12));
  }

  // Eye on the centre, or up along the view: zero vectors, no NaN.
  EXPECT_TRUE(Matrix::lookAt(Point3d(1, 1, 1), Point3d(1, 1, 1), Point3d(0, 0, 1)).isValid());
  // Here up lies along the view, so f x up is zero and the first two rows vanish. The third row is
  // still -f, which gives the -1. The matrix is finite but singular.
  Matrix along = Matrix::lookAt(Point3d(0, 0, 0), Point3d(0, 0, 5), Point3d(0, 0, 1));
  EXPECT_TRUE(along.isValid());
  EXPECT_EQ(0, along(0, 0));
  EXPECT_EQ(0, along(1, 1));
  EXPECT_EQ(-1, along(2, 2));
}

TEST(FrustumTest, DefaultAndCopy) {
  Frustum f;
  EXPECT_TRUE(f.modelview == Matrix());
  EXPECT_TRUE(f.projection == Matrix());
  EXPECT_EQ(0, f.viewport.x);
  EXPECT_EQ(0, f.viewport.width);

  f.modelview = Matrix::translate(1, 2, 3);
  f.projection = Matrix::scale(2, 2, 2);
  f.viewport = Viewport(1, 2, 3, 4);
  Frustum copy(f);
  EXPECT_TRUE(copy.modelview == f.modelview);
  EXPECT_TRUE(copy.projection == f.projection);
  EXPECT_EQ(4, copy.viewport.height);
}

TEST(FrustumTest, ViewportMatrixMapsDeviceCubeToWindow) {
  Frustum f;
  f.viewport = Viewport(10, 20, 100, 50);
  Matrix v = f.getViewportMatrix();
  // Width and height are halved because the cube is 2 wide: x = 10 + (x + 1) * 50 and y = 20 + (y
  // + 1) * 25. Depth goes from -1..1 to 0..1.
  EXPECT_TRUE(Near(v.transformPoint(Point3d(-1, -1, -1)), Point3d(10, 20, 0)));
  EXPECT_TRUE(Near(v.transformPoint(Point3d(1, 1, 1)), Point3d(110, 70, 1)));
  EXPECT_TRUE(Near(v.transformPoint(Point3d(0, 0, 0)), Point3d(60, 45, 0.5)));

  // Window coordinates: viewport x projection x modelview x point.
  f.modelview = Matrix::translate(0, 0, -5);
  f.projection = Matrix::orthographic(-1, 1, -1, 1, 1, 9);
  // The modelview is applied first and puts the point at z = -5, midway between near 1 and far 9.
  // That is depth 0 in the cube and 0.5 in the window; x = 1 and y = -1 go to the edges 110 and
  // 20.
  Point3d win = (f.getViewportMatrix() * f.projection * f.modelview).transformPoint(Point3d(1, -1, 0));
  EXPECT_TRUE(Near(win, Point3d(110, 20, 0.5)));
}

TEST(ColorTest, FromStringKeepsComponentsItCannotRead) {
  Color c(0.1f, 0.2f, 0.3f, 0.4f);
  c.fromString("0.0 0.0 1.0 0.5");
  EXPECT_EQ(Color(0, 0, 1, 0.5f), c);

  Color partial(0.1f, 0.2f, 0.3f, 0.4f);
  // Blue and alpha keep their old values when the text ends early.
  partial.fromString("1 0.5");
  EXPECT_EQ(Color(1, 0.5f, 0.3f, 0.4f), partial);

  Color bad(0.1f, 0.2f, 0.3f, 0.4f);
  // Colour names are not understood; the word counts as an unreadable number, and all four
  // components stay.
  bad.fromString("red");
  EXPECT_EQ(Color(0.1f, 0.2f, 0.3f, 0.4f), bad);
  // Alpha takes part in the comparison, so two blacks of different opacity are different colours.
  EXPECT_NE(Color(0, 0, 0, 0), Color(0, 0, 0, 1));
}

}  // namespace
