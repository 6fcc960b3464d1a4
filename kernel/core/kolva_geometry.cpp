/*
 * Converts the geometry types to and from blank-separated text, intersects a ray with a box, and
 * builds, inverts and takes apart 4x4 matrices. The text methods list their fields in a fixed
 * order and leave parsing and printing to two shared templates, so reading and writing agree on
 * order and locale. The matrix code relies on row-by-row storage with column vectors, which means
 * the right-hand factor of a product acts first. The view builder and the camera reader are
 * counterparts, the latter working through the inverse. No state is kept between calls.
 */
#include "kernel/core/kolva_geometry.h"

#include <cstring>
#include <locale>
#include <sstream>

namespace KolvaCpp {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Reads up to `count` doubles (or floats) from the text into `out`, in
// order. Stops at the first item that is not a number of the type; the
// items not read keep their values.
template <typename T>
void readNumbers(const std::string& text, T* const* out, int count) {
  std::istringstream in(text);
  // The classic locale fixes '.' as the decimal point, so the same text gives the same numbers
  // whatever global locale the process has set.
  in.imbue(std::locale::classic());
  for (int i = 0; i < count; ++i) {
    // Extraction goes through a local because a failed >> may store 0 in its target; reading
    // straight into *out[i] could wipe a value the caller expects to keep.
    T value;
    if (!(in >> value)) return;
    *out[i] = value;
  }
}

template <typename T>
std::string writeNumbers(const T* values, int count) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  for (int i = 0; i < count; ++i) {
    if (i) out << ' ';
    // Default precision keeps six significant digits, so 1234567.0 is written as 1.23457e+06 and
    // reads back as 1234570. Text is therefore not an exact copy of the value.
    out << values[i];
  }
  return out.str();
}

}  // namespace

void Point3d::fromString(const std::string& text) {
  double* const out[3] = {&x, &y, &z};
  readNumbers(text, out, 3);
}

std::string Point3d::toString() const {
  const double v[3] = {x, y, z};
  return writeNumbers(v, 3);
}

std::string Point3f::toString() const {
  const float v[3] = {x, y, z};
  return writeNumbers(v, 3);
}

std::string Point3i::toString() const {
  const int32_t v[3] = {x, y, z};
  return writeNumbers(v, 3);
}

void Box3d::fromString(const std::string& text) {
  p1 = p2 = Point3d(0, 0, 0);
  double* const out[6] = {&p1.x, &p1.y, &p1.z, &p2.x, &p2.y, &p2.z};
  readNumbers(text, out, 6);
}

std::string Box3d::toString() const {
  const double v[6] = {p1.x, p1.y, p1.z, p2.x, p2.y, p2.z};
  return writeNumbers(v, 6);
}

bool Ray::intersectBox(const Box3d& box, double& tmin, double& tmax) const {
  const Point3d& o = origin;
  const Point3d& d = direction;

  // A zero component relies on IEEE infinities. With d.x = 0, o.x = 1 and a box from 0 to 3, tmin
  // is inf * -1 = -inf and tmax is inf * 2 = +inf, so x sets no bound. For -0 the reciprocal is
  // -inf, and the other branch swaps the faces to give the same interval.
  double inv = 1 / d.x;
  if (inv >= 0) {
    tmin = inv * (box.p1.x - o.x);
    tmax = inv * (box.p2.x - o.x);
  } else {
    tmin = inv * (box.p2.x - o.x);
    tmax = inv * (box.p1.x - o.x);
  }

  // Comparisons are written negated so that a NaN (origin on a face that
  // the ray runs parallel to) fails the test.
  inv = 1 / d.y;
  double tymax = inv * ((inv >= 0 ? box.p2.y : box.p1.y) - o.y);
  if (!(tymax >= tmin)) return false;
  double tymin = inv * ((inv >= 0 ? box.p1.y : box.p2.y) - o.y);
  if (!(tmax >= tymin)) return false;
  // The interval shrinks to the overlap of the x and y slabs. This must happen before the z tests,
  // which compare against the combined range.
  if (tmin < tymin) tmin = tymin;
  if (tmax > tymax) tmax = tymax;

  inv = 1 / d.z;
  double tzmax = inv * ((inv >= 0 ? box.p2.z : box.p1.z) - o.z);
  if (!(tmin <= tzmax)) return false;
  double tzmin = inv * ((inv >= 0 ? box.p1.z : box.p2.z) - o.z);
  if (!(tmax >= tzmin)) return false;
  if (tmin < tzmin) tmin = tzmin;
  if (tmax > tzmax) tmax = tzmax;
  return true;
}

Matrix Matrix::transpose() const {
  Matrix r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r.mat[i * 4 + j] = mat[j * 4 + i];
  return r;
}

Matrix Matrix::invert() const {
  const double* m = mat;
  double inv[16];

  // The cofactors are stored already transposed: inv[0], inv[4], inv[8] and inv[12] belong to the
  // first row of m, which is why the determinant below pairs them with m[0] to m[3].
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
           m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
           m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
           m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
            m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
           m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
           m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
           m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
            m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
           m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
           m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
            m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
            m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
           m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
           m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
            m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
            m[8] * m[1] * m[6] - m[8] * m[2] * m[5];

  double det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  Matrix r;
  // Only an exact 0 is caught; a nearly singular matrix still gets divided and can yield very
  // large elements.
  if (det == 0) return r;
  for (int i = 0; i < 16; ++i) r.mat[i] = inv[i] / det;
  return r;
}

Matrix Matrix::orthographic(double left, double right, double bottom, double top, double nearVal,
                            double farVal) {
  // Each pair of bounds must differ, as its difference is a divisor. With left 0 and right 10, x =
  // 10 maps to 0.2 * 10 - 1 = 1 and x = 0 to -1.
  return Matrix(2 / (right - left), 0, 0, -(right + left) / (right - left),  //
                0, 2 / (top - bottom), 0, -(top + bottom) / (top - bottom),  //
                0, 0, -2 / (farVal - nearVal), -(farVal + nearVal) / (farVal - nearVal),  //
                0, 0, 0, 1);
}

Matrix Matrix::perspective(double fovy, double aspect, double zNear, double zFar) {
  double half = fovy / 2 * kPi / 180;
  double deltaZ = zFar - zNear;
  double sine = std::sin(half);
  if (deltaZ == 0 || sine == 0 || aspect == 0) return Matrix();
  double cot = std::cos(half) / sine;
  // The last row makes w = -z. For zNear 1 and zFar 3, a point at z = -1 gets depth 2 - 3 = -1
  // with w = 1, hence -1; at z = -3 it gets 6 - 3 = 3 with w = 3, hence 1.
  return Matrix(cot / aspect, 0, 0, 0,  //
                0, cot, 0, 0,  //
                0, 0, -(zFar + zNear) / deltaZ, -2 * zFar * zNear / deltaZ,  //
                0, 0, -1, 0);
}

Matrix Matrix::lookAt(const Point3d& eye, const Point3d& centre, const Point3d& up) {
  Point3d f = (centre - eye).normalized();
  // The up vector must not be parallel to f, or s and u become zero and the view loses its
  // rotation. Since f and s are perpendicular unit vectors, u needs no normalising.
  Point3d s = f.cross(up).normalized();
  Point3d u = s.cross(f);
  Matrix view(s.x, s.y, s.z, 0,  //
              u.x, u.y, u.z, 0,  //
              -f.x, -f.y, -f.z, 0,  //
              0, 0, 0, 1);
  // The translation stands on the right so that it acts first: the eye moves to the origin, then
  // the axes are turned.
  return view * translate(-eye.x, -eye.y, -eye.z);
}

Matrix Matrix::rotation(const Quaternion& q) {
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  // These terms assume unit length. A quarter turn about z has z = w = 0.7071, giving m00 = 0, m01
  // = -1 and m10 = 1, so the x axis lands on the y axis.
  return Matrix(1 - 2 * y * y - 2 * z * z, 2 * x * y - 2 * z * w, 2 * x * z + 2 * y * w, 0,  //
                2 * x * y + 2 * z * w, 1 - 2 * x * x - 2 * z * z, 2 * y * z - 2 * x * w, 0,  //
                2 * x * z - 2 * y * w, 2 * y * z + 2 * x * w, 1 - 2 * x * x - 2 * y * y, 0,  //
                0, 0, 0, 1);
}

void Matrix::getLookAt(Point3d& eye, Point3d& direction, Point3d& up) const {
  Matrix i = invert();
  // The inverse maps camera space back to the world, so the camera's origin lands on its last
  // column. The camera looks along -z, hence the negated third column.
  eye = Point3d(i(0, 3), i(1, 3), i(2, 3));
  direction = Point3d(-i(0, 2), -i(1, 2), -i(2, 2)).normalized();
  up = Point3d(i(0, 1), i(1, 1), i(2, 1)).normalized();
}

bool Matrix::operator==(const Matrix& o) const { return std::memcmp(mat, o.mat, sizeof(mat)) == 0; }

std::string Matrix::toString() const { return writeNumbers(mat, 16); }

void Matrix::fromString(const std::string& text) {
  double* out[16];
  for (int i = 0; i < 16; ++i) out[i] = &mat[i];
  readNumbers(text, out, 16);
}

Matrix computeBoxView(const Point3d& p1, const Point3d& p2) {
  Point3d extent = p2 - p1;
  double largest = std::max(extent.x, std::max(extent.y, extent.z));
  // One factor for all axes keeps the proportions. Extents 2, 1, 1 give s = 2 * 0.5 / 0.7071 =
  // 1.414. The extents are signed, so p1 should be the minimum corner.
  double s = largest == 0 ? 1 : largest * 0.5 / std::cos(kPi / 4);
  Point3d c = Box3d(p1, p2).center();
  return Matrix(s, 0, 0, c.x, 0, s, 0, c.y, 0, 0, s, c.z, 0, 0, 0, 1);
}

void Color::fromString(const std::string& text) {
  float* const out[4] = {&r, &g, &b, &a};
  readNumbers(text, out, 4);
}

}  // namespace KolvaCpp
