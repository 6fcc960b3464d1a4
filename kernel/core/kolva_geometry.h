#ifndef KOLVA_KERNEL_CORE_GEOMETRY_H
#define KOLVA_KERNEL_CORE_GEOMETRY_H

// Small 3-D value types: points, boxes, rays, planes, quaternions, 4x4
// matrices, viewports, the camera frustum and colours.
//
// All of them are plain records copied by value; every operation is a pure
// function of its inputs unless its comment says it changes the object.
// Arithmetic is in double precision (Point3f and Color hold floats).
// Nothing here allocates, logs or locks: the types may be used from any
// thread, each object by one thread at a time.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace KolvaCpp {

class Matrix;

// Three doubles. Also used as a vector (direction, normal, extent).
class Point3d {
 public:
  double x = 0, y = 0, z = 0;

  Point3d() = default;
  Point3d(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}

  // Coordinate by index: x for 0, y for 1, z for any other index.
  double& at(int index) { return index == 0 ? x : (index == 1 ? y : z); }
  const double& at(int index) const { return index == 0 ? x : (index == 1 ? y : z); }

  Point3d operator+(const Point3d& o) const { return Point3d(x + o.x, y + o.y, z + o.z); }
  Point3d operator-(const Point3d& o) const { return Point3d(x - o.x, y - o.y, z - o.z); }
  Point3d operator-() const { return Point3d(-x, -y, -z); }
  Point3d operator*(double s) const { return Point3d(x * s, y * s, z * s); }
  Point3d operator/(double s) const { return Point3d(x / s, y / s, z / s); }

  double dot(const Point3d& o) const { return x * o.x + y * o.y + z * o.z; }
  double length() const { return std::sqrt(x * x + y * y + z * z); }

  // Euclidean distance to the other point.
  double distance(const Point3d& o) const {
    double dx = o.x - x, dy = o.y - y, dz = o.z - z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
  }

  // Cross product this x other.
  Point3d cross(const Point3d& o) const {
    return Point3d(y * o.z - o.y * z, z * o.x - x * o.z, x * o.y - y * o.x);
  }

  // This vector divided by its length; a length of exactly 0 divides by 1,
  // so the zero vector stays zero (and NaN input stays NaN).
  Point3d normalized() const {
    double len = length();
    if (len == 0) len = 1;
    return *this / len;
  }

  // True when no coordinate is NaN or infinite.
  bool isValid() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }

  // Exact equality of the three coordinates (0 equals -0, NaN equals
  // nothing).
  bool operator==(const Point3d& o) const { return x == o.x && y == o.y && z == o.z; }
  bool operator!=(const Point3d& o) const { return !(*this == o); }

  // Reads up to three blank-separated doubles x y z from the text into this
  // point. Reading stops at the first item that is not a number; the
  // coordinates not read keep their values.
  void fromString(const std::string& text);

  // "x y z", each in the default stream number form (six significant
  // digits, shortest form), separated by one blank.
  std::string toString() const;
};

inline Point3d operator*(double s, const Point3d& p) { return p * s; }

// Three floats (join-tree code).
class Point3f {
 public:
  float x = 0, y = 0, z = 0;

  Point3f() = default;
  Point3f(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

  // "x y z" in the default stream number form.
  std::string toString() const;
};

// Three signed 32-bit integers (join-tree code).
class Point3i {
 public:
  int32_t x = 0, y = 0, z = 0;

  Point3i() = default;
  Point3i(int32_t x_, int32_t y_, int32_t z_) : x(x_), y(y_), z(z_) {}

  // "x y z" in decimal.
  std::string toString() const;
};

// An axis-aligned box: p1 is the minimum corner, p2 the maximum corner.
// The corners are stored as given; nothing keeps p1 <= p2.
class Box3d {
 public:
  Point3d p1, p2;

  Box3d() = default;
  Box3d(const Point3d& p1_, const Point3d& p2_) : p1(p1_), p2(p2_) {}
  Box3d(double x1, double y1, double z1, double x2, double y2, double z2) : p1(x1, y1, z1), p2(x2, y2, z2) {}

  // The empty box (1e18 ... -1e18 on each axis) that addPoint and getUnion
  // grow from.
  static Box3d invalid() { return Box3d(1e18, 1e18, 1e18, -1e18, -1e18, -1e18); }

  // Grows this box to hold the point: per axis the minimum becomes the
  // point when point <= minimum, the maximum when point > maximum.
  void addPoint(const Point3d& p) {
    for (int i = 0; i < 3; ++i) {
      double v = p.at(i);
      if (v <= p1.at(i)) p1.at(i) = v;
      if (v > p2.at(i)) p2.at(i) = v;
    }
  }

  // True when p1 <= point <= p2 on all three axes (faces and corners count).
  bool containsPoint(const Point3d& p) const {
    return p1.x <= p.x && p.x <= p2.x && p1.y <= p.y && p.y <= p2.y && p1.z <= p.z && p.z <= p2.z;
  }

  // Per axis the smaller minimum and the larger maximum of the two boxes.
  Box3d getUnion(const Box3d& o) const {
    return Box3d(std::min(p1.x, o.p1.x), std::min(p1.y, o.p1.y), std::min(p1.z, o.p1.z),
                 std::max(p2.x, o.p2.x), std::max(p2.y, o.p2.y), std::max(p2.z, o.p2.z));
  }

  // (p1 + p2) / 2.
  Point3d center() const { return (p1 + p2) / 2; }

  // Corner i: 0 (x1, y1, z1), 1 (x2, y1, z1), 2 (x2, y2, z1), 3 (x1, y2, z1),
  // then 4 to 7 the same at z2; (0, 0, 0) for any other index.
  Point3d getCorner(int i) const {
    if (i < 0 || i > 7) return Point3d();
    const int k = i & 3;
    return Point3d(k == 1 || k == 2 ? p2.x : p1.x, k >= 2 ? p2.y : p1.y, i >= 4 ? p2.z : p1.z);
  }

  // Per axis the larger minimum and the smaller maximum of the two boxes;
  // empty (a maximum below its minimum) when they do not overlap.
  Box3d getIntersection(const Box3d& o) const {
    return Box3d(std::max(p1.x, o.p1.x), std::max(p1.y, o.p1.y), std::max(p1.z, o.p1.z),
                 std::min(p2.x, o.p2.x), std::min(p2.y, o.p2.y), std::min(p2.z, o.p2.z));
  }

  // Sets all six values to 0, then reads up to six blank-separated doubles:
  // p1 x y z, then p2 x y z. Reading stops at the first item that is not a
  // number; the values not read stay 0.
  void fromString(const std::string& text);

  // "x1 y1 z1 x2 y2 z2" in the number form of Point3d::toString.
  std::string toString() const;

  // Two boxes differ when any of their six coordinates differ (compared as
  // doubles).
  bool operator==(const Box3d& o) const {
    return p1.x == o.p1.x && p1.y == o.p1.y && p1.z == o.p1.z && p2.x == o.p2.x && p2.y == o.p2.y &&
           p2.z == o.p2.z;
  }
  bool operator!=(const Box3d& o) const { return !(*this == o); }
};

// A plane: the points with a*x + b*y + c*z + d = 0.
class Plane {
 public:
  double a = 0, b = 0, c = 0, d = 0;

  Plane() = default;

  // The plane through three points: (a, b, c) is the normalised
  // (p1 - p0) x (p2 - p0) and d = -((a, b, c) . p0). Collinear points give
  // the normal (0, 0, 0) and d = 0.
  Plane(const Point3d& p0, const Point3d& p1, const Point3d& p2) {
    Point3d n = (p1 - p0).cross(p2 - p0).normalized();
    a = n.x;
    b = n.y;
    c = n.z;
    d = -n.dot(p0);
  }

  // The plane with the normal (a, b, c), normalised (a zero length divides
  // by 1), and d = -offset (the offset is not rescaled): for a unit normal
  // the points whose projection on the normal equals the offset.
  Plane(double a_, double b_, double c_, double offset) {
    Point3d n = Point3d(a_, b_, c_).normalized();
    a = n.x;
    b = n.y;
    c = n.z;
    d = -offset;
  }

  // The plane through the point with the normal, normalised (a zero length
  // divides by 1): d = -(normal . point).
  static Plane fromPointAndNormal(const Point3d& point, const Point3d& normal) {
    Point3d n = normal.normalized();
    Plane p;
    p.a = n.x;
    p.b = n.y;
    p.c = n.z;
    p.d = -n.dot(point);
    return p;
  }
};

// A rotation: (x, y, z) = axis * sin(angle / 2), w = cos(angle / 2).
class Quaternion {
 public:
  double x = 0, y = 0, z = 0, w = 1;

  // The identity rotation (0, 0, 0, 1).
  Quaternion() = default;

  // The rotation by the angle (radians) about the axis, which is
  // normalised first (a zero length divides by 1). A zero axis, or one with
  // a NaN or infinite coordinate, gives the identity.
  Quaternion(const Point3d& axis, double angle) {
    Point3d n = axis.normalized();
    if (!n.isValid() || (n.x == 0 && n.y == 0 && n.z == 0)) return;
    double s = std::sin(angle / 2);
    x = n.x * s;
    y = n.y * s;
    z = n.z * s;
    w = std::cos(angle / 2);
  }

  // The Hamilton product this * other: the rotation `other` followed by
  // this one.
  Quaternion operator*(const Quaternion& o) const {
    Quaternion r;
    r.x = w * o.x + x * o.w + y * o.z - z * o.y;
    r.y = w * o.y - x * o.z + y * o.w + z * o.x;
    r.z = w * o.z + x * o.y - y * o.x + z * o.w;
    r.w = w * o.w - x * o.x - y * o.y - z * o.z;
    return r;
  }
};

// A 4x4 matrix of doubles stored row by row: element (r, c) is mat[r * 4 + c].
// Points are column vectors, so the translation is in the last column. The
// graphics library wants the columns first: hand it transpose().
class Matrix {
 public:
  double mat[16];

  // The identity.
  Matrix() : mat{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}

  // The sixteen elements row by row.
  Matrix(double m00, double m01, double m02, double m03, double m10, double m11, double m12, double m13,
         double m20, double m21, double m22, double m23, double m30, double m31, double m32, double m33)
      : mat{m00, m01, m02, m03, m10, m11, m12, m13, m20, m21, m22, m23, m30, m31, m32, m33} {}

  double& operator()(int row, int col) { return mat[row * 4 + col]; }
  double operator()(int row, int col) const { return mat[row * 4 + col]; }

  // M'(r, c) = M(c, r).
  Matrix transpose() const;

  // The product this x other.
  Matrix operator*(const Matrix& o) const {
    Matrix r;
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        r.mat[i * 4 + j] = mat[i * 4 + 0] * o.mat[0 * 4 + j] + mat[i * 4 + 1] * o.mat[1 * 4 + j] +
                           mat[i * 4 + 2] * o.mat[2 * 4 + j] + mat[i * 4 + 3] * o.mat[3 * 4 + j];
      }
    }
    return r;
  }

  // This matrix applied to the point (x, y, z, 1), divided by the resulting
  // w; a w of exactly 0 is taken as 1.
  Point3d transformPoint(const Point3d& p) const {
    double w = mat[12] * p.x + mat[13] * p.y + mat[14] * p.z + mat[15];
    if (w == 0) w = 1;
    return Point3d((mat[0] * p.x + mat[1] * p.y + mat[2] * p.z + mat[3]) / w,
                   (mat[4] * p.x + mat[5] * p.y + mat[6] * p.z + mat[7]) / w,
                   (mat[8] * p.x + mat[9] * p.y + mat[10] * p.z + mat[11]) / w);
  }

  // The inverse by cofactors (adjugate over determinant). A determinant of
  // exactly 0 gives the identity.
  Matrix invert() const;

  // The diagonal matrix (sx, sy, sz, 1).
  static Matrix scale(double sx, double sy, double sz) {
    return Matrix(sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, sz, 0, 0, 0, 0, 1);
  }

  // The identity with (tx, ty, tz) in the last column.
  static Matrix translate(double tx, double ty, double tz) {
    return Matrix(1, 0, 0, tx, 0, 1, 0, ty, 0, 0, 1, tz, 0, 0, 0, 1);
  }

  // The matrix with columns a, b, c and the translation t, last row
  // (0, 0, 0, 1): it maps the unit vectors onto a, b, c and the origin onto t.
  static Matrix fromAxes(const Point3d& t, const Point3d& a, const Point3d& b, const Point3d& c) {
    return Matrix(a.x, b.x, c.x, t.x, a.y, b.y, c.y, t.y, a.z, b.z, c.z, t.z, 0, 0, 0, 1);
  }

  // True when each of the first three columns has at most one non-zero
  // entry in rows 0 to 2 (the matrix maps axes onto axes).
  bool isAxisAligned() const {
    for (int c = 0; c < 3; ++c) {
      int nonzero = 0;
      for (int r = 0; r < 3; ++r) nonzero += mat[r * 4 + c] != 0;
      if (nonzero > 1) return false;
    }
    return true;
  }

  // The orthographic projection of the box left..right, bottom..top,
  // -near..-far onto the cube -1..1.
  static Matrix orthographic(double left, double right, double bottom, double top, double nearVal,
                             double farVal);

  // The perspective projection with the vertical field of view fovy
  // (degrees): with cot = cos / sin of half the angle, m00 = cot / aspect,
  // m11 = cot, m22 = -(zFar + zNear) / (zFar - zNear),
  // m23 = -2 zFar zNear / (zFar - zNear), m32 = -1, all else 0. The identity
  // when zFar equals zNear, the sine of half the angle is 0 or the aspect
  // is 0.
  static Matrix perspective(double fovy, double aspect, double zNear, double zFar);

  // The view from eye towards centre with the up vector: with
  // f = normalised (centre - eye), s = normalised (f x up), u = s x f, the
  // rows s, u, -f (last row and column 0, 0, 0, 1) times the translation
  // by -eye. Zero lengths divide by 1.
  static Matrix lookAt(const Point3d& eye, const Point3d& centre, const Point3d& up);

  // The rotation matrix of the (unit) quaternion.
  static Matrix rotation(const Quaternion& q);

  // rotation(Quaternion(axis, angle)); a zero axis gives the identity.
  static Matrix rotate(const Point3d& axis, double angle) { return rotation(Quaternion(axis, angle)); }

  // Reads the camera of this modelview matrix from its inverse I: eye = the
  // translation column of I, direction = normalised -(third column of I),
  // up = normalised second column of I (zero lengths divide by 1).
  void getLookAt(Point3d& eye, Point3d& direction, Point3d& up) const;

  // True when all sixteen elements are finite.
  bool isValid() const {
    for (double v : mat)
      if (!std::isfinite(v)) return false;
    return true;
  }

  // Byte-wise equality of the sixteen doubles: 0 and -0 differ, identical
  // NaN bit patterns are equal.
  bool operator==(const Matrix& o) const;
  bool operator!=(const Matrix& o) const { return !(*this == o); }

  // The sixteen elements row by row in the number form of
  // Point3d::toString, separated by one blank.
  std::string toString() const;

  // Reads up to sixteen blank-separated doubles, row by row, into this
  // matrix. Reading stops at the first item that is not a number; the
  // elements not read keep their values.
  void fromString(const std::string& text);
};

// The matrix that maps the cube -1..1 onto the view of the box p1..p2:
// s on the first three diagonal elements, the box centre in the last column,
// where s = (largest extent of p2 - p1) * 0.5 / cos(pi/4), or 1 when that
// extent is exactly 0.
Matrix computeBoxView(const Point3d& p1, const Point3d& p2);

// A window rectangle in pixels.
class Viewport {
 public:
  int32_t x = 0, y = 0, width = 0, height = 0;

  Viewport() = default;
  Viewport(int32_t x_, int32_t y_, int32_t width_, int32_t height_) : x(x_), y(y_), width(width_), height(height_) {}

  // (x, y, 0) .. (x + width, y + height, 1), computed in double precision.
  Box3d toBox3d() const {
    return Box3d(x, y, 0, static_cast<double>(x) + width, static_cast<double>(y) + height, 1);
  }
};

// A ray: origin + t * direction; the direction need not be of unit length.
class Ray {
 public:
  Point3d origin, direction;

  Ray() = default;
  Ray(const Point3d& origin_, const Point3d& direction_) : origin(origin_), direction(direction_) {}

  // The point where the ray's line meets the plane. A ray parallel to the
  // plane divides by zero and gives a point that is not valid
  // (Point3d::isValid false).
  Point3d intersectPlane(const Plane& p) const {
    double t = (p.a * origin.x + p.b * origin.y + p.c * origin.z + p.d) /
               (p.a * direction.x + p.b * direction.y + p.c * direction.z);
    return origin - direction * t;
  }

  // Slab test of the ray's line against the box. Returns true when the line
  // meets the box, with the entry and exit parameters in tmin and tmax (not
  // clipped to t >= 0: a box behind the origin gives negative values). Returns
  // false when it misses; tmin and tmax then hold partial values and must not
  // be used. A direction component of 0 is accepted exactly when the origin
  // lies strictly between that pair of faces.
  bool intersectBox(const Box3d& box, double& tmin, double& tmax) const;

  // The ray mapped by the matrix: the new origin is M applied to the origin,
  // the new direction the normalised difference of M applied to
  // (origin + direction) and the new origin (a zero length divides by 1).
  Ray transform(const Matrix& m) const {
    Point3d o = m.transformPoint(origin);
    return Ray(o, (m.transformPoint(origin + direction) - o).normalized());
  }
};

// A camera's view record: modelview, projection and viewport, in this order.
// Window coordinates of a point are
// getViewportMatrix() * projection * modelview * point.
class Frustum {
 public:
  Matrix modelview;
  Matrix projection;
  Viewport viewport;

  // Both matrices identity, the viewport all 0.
  Frustum() = default;
  Frustum(const Frustum& other) = default;
  Frustum& operator=(const Frustum& other) = default;

  // The matrix from normalised device coordinates to window coordinates of
  // the viewport (x0, y0, w, h): x' = x*w/2 + w/2 + x0, y' = y*h/2 + h/2 + y0,
  // depth z' = z*0.5 + 0.5.
  Matrix getViewportMatrix() const {
    double w = viewport.width, h = viewport.height;
    return Matrix(w / 2, 0, 0, w / 2 + viewport.x, 0, h / 2, 0, h / 2 + viewport.y, 0, 0, 0.5, 0.5, 0, 0, 0, 1);
  }
};

// Red, green, blue and alpha, each normally 0 to 1.
class Color {
 public:
  float r = 0, g = 0, b = 0, a = 0;

  Color() = default;
  Color(float r_, float g_, float b_, float a_) : r(r_), g(g_), b(b_), a(a_) {}

  bool operator==(const Color& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
  bool operator!=(const Color& o) const { return !(*this == o); }

  // Reads up to four blank-separated floats r g b a into this colour.
  // Reading stops at the first item that is not a number; the components
  // not read keep their values.
  void fromString(const std::string& text);
};

}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_CORE_GEOMETRY_H
