/*
 * Turns pick rays into edits of a matrix and draws the handles that can be grabbed. attach fits a
 * unit handle frame to a box; without a drag, mouseEvent rebuilds the world frame from the target
 * and picks a handle, and a press on one freezes that frame. Each later move compares the ray's
 * angle or axis coordinate with that of the previous event and applies just the difference to the
 * target. glRender uses the live target, so the handles follow the edit.
 */
#include "appkit/utils/kolva_manipulator.h"

#include <cmath>
#include <limits>

#include "gui/kolva_keys.h"
#include "opengl/kolva_gl.h"

namespace KolvaCpp {

namespace {

const double kFar = 1e18;  // distance of a handle that is not hit
const double kPi = 3.14159265358979323846;
// The smallest axis coordinate a scaling may start from (the
// single-precision 0.1).
const double kMinScaleGrab = static_cast<double>(0.1f);

// Columns 0 to 2 are the frame's axis directions, still carrying its scale, and column 3 is its
// origin.
Point3d column(const Matrix& m, int c) { return Point3d(m(0, c), m(1, c), m(2, c)); }

bool inUnitRange(double v) { return v >= -1 && v <= 1; }

// The distance of a hit from handle axis k through one plane, when the
// hit's coordinate along k lies on the handle; kFar otherwise.
struct AxisHit {
  double distance = kFar;
  int sign = 1;
};

// Keeps the nearer of the hits offered for one handle. A hit at (0.6, 0, 0.04) with along 0 and
// across 2 lies on the x handle at distance 0.04 with sign 1; at 1.2 along x it would be past the
// end and ignored.
void consider(AxisHit& best, const Point3d& l, bool present, int along, int across) {
  if (!present || !inUnitRange(l.at(along))) return;
  double d = std::fabs(l.at(across));
  if (d < best.distance) {
    best.distance = d;
    best.sign = l.at(along) >= 0 ? 1 : -1;
  }
}

}  // namespace

// A drag cannot survive a change of mode, because lastValue is a world distance in Translate but a
// handle coordinate in Scale, and Rotate uses lastAngle instead.
void Manipulator::setMode(int mode_) {
  mode = mode_;
  selected = -1;
  dragging = false;
}

bool Manipulator::hasValidBox() const {
  return box.p1.isValid() && box.p2.isValid() && box.p1.x <= box.p2.x && box.p1.y <= box.p2.y &&
         box.p1.z <= box.p2.z;
}

void Manipulator::attach(const Box3d& box_, Matrix* target_) {
  box = box_;
  target = target_;
  selected = -1;
  dragging = false;
  if (hasValidBox()) handleMatrix = computeBoxView(box.p1, box.p2);
}

void Manipulator::mouseEvent(int kind, const Ray& ray) {
  if (!hasValidBox() || !target || !target->isValid() || !ray.origin.isValid() || !ray.direction.isValid())
    return;
  if (kind == Release) {
    dragging = false;
    selected = -1;
    return;
  }
  if (kind != Press && kind != Move) return;

  const bool drag = kind == Move && dragging;
  // The frame is rebuilt only outside a drag. Measuring against a frame that moves with the target
  // would mix the steps already applied into the next one.
  if (!drag) {
    selected = -1;
    frame = *target * handleMatrix;
    inverseFrame = frame.invert();
    axisX = column(frame, 0).normalized();
    axisY = column(frame, 1).normalized();
    axisZ = column(frame, 2).normalized();
    center = column(frame, 3);
  }
  const Point3d axes[3] = {axisX, axisY, axisZ};

  // Where the ray meets the three planes through the centre across each
  // axis, in world and in handle units.
  Point3d hit[3], local[3];
  bool present[3];
  for (int k = 0; k < 3; ++k) {
    // Plane k is perpendicular to axis k, so it contains ring k and the other two axis lines.
    hit[k] = ray.intersectPlane(Plane(axes[k].x, axes[k].y, axes[k].z, axes[k].dot(center)));
    local[k] = inverseFrame.transformPoint(hit[k]);
    present[k] = local[k].isValid();
  }

  Matrix changed = *target;
  if (mode == Rotate) {
    if (!drag) {
      double best = std::numeric_limits<double>::infinity();
      for (int k = 0; k < 3; ++k) {
        double r = local[k].length();
        // The rings have radius 1 in handle units, so with a size of 0.1 a hit between 0.9 and 1.1
        // from the centre counts. Among several rings the one nearest the ray's origin wins.
        if (!present[k] || !(r > 1 - size && r < 1 + size)) continue;
        double depth = ray.origin.distance(hit[k]);
        if (depth <= best) {
          best = depth;
          selected = k;
        }
      }
    }
    if (selected == -1) return;
    // The ray runs along the selected ring's plane: no angle to take.
    if (!present[selected]) return;
    const Point3d& l = local[selected];
    // The argument order makes the angle grow in the positive sense about each axis: y towards z,
    // z towards x, x towards y.
    double angle = selected == 0   ? std::atan2(l.z, l.y)
                   : selected == 1 ? std::atan2(l.x, l.z)
                                   : std::atan2(l.y, l.x);
    if (drag) {
      Point3d axis = axes[selected].normalized();
      // A jump of atan2 across pi is harmless: from 3.1 to -3.1 the difference is -6.2, the same
      // rotation as about 0.083.
      Matrix turn = Matrix::rotation(Quaternion(axis, angle - lastAngle));
      changed = Matrix::translate(center.x, center.y, center.z) * turn *
                Matrix::translate(-center.x, -center.y, -center.z) * *target;
    }
    lastAngle = angle;
  } else {
    if (!drag) {
      // A handle is grabbed through either of the two planes that hold it.
      AxisHit d[3];
      // The x handle lies in the planes across y and z; the miss is measured along z in the first
      // and along y in the second. The other two handles follow the same pattern.
      consider(d[0], local[1], present[1], 0, 2);
      consider(d[0], local[2], present[2], 0, 1);
      consider(d[1], local[0], present[0], 1, 2);
      consider(d[1], local[2], present[2], 1, 0);
      consider(d[2], local[0], present[0], 2, 1);
      consider(d[2], local[1], present[1], 2, 0);
      double best = std::numeric_limits<double>::infinity();
      for (int k = 0; k < 3; ++k) {
        if (d[k].distance < size && d[k].distance <= best) {
          best = d[k].distance;
          selected = k;
        }
      }
      if (selected != -1) grabSign = d[selected].sign;
    }
    if (selected == -1) return;

    // The point on the ray at the handle centre's distance.
    Point3d p = ray.origin + ray.direction * ray.origin.distance(center);
    // Translation needs a world distance along the unit axis, whereas scaling needs a coordinate
    // relative to the handle's centre so that a ratio makes sense.
    double value = mode == Translate ? p.dot(axes[selected]) : inverseFrame.transformPoint(p).at(selected);
    // The value becomes the divisor of the next step, so a grab too near the centre is refused:
    // 0.05 selects nothing, 0.5 is accepted.
    if (!drag && mode == Scale && std::fabs(value) < kMinScaleGrab) {
      selected = -1;
      return;
    }
    if (drag && mode == Translate) {
      Point3d move = axes[selected] * (value - lastValue);
      changed = Matrix::translate(move.x, move.y, move.z) * *target;
    } else if (drag && mode == Scale) {
      // Steps multiply up: moving from 0.5 to 0.6 scales by 1.2, and the next step is taken
      // relative to 0.6.
      double f = value / lastValue;
      int modifiers = getKeyModifiers();
      bool ctrl = (modifiers & MODIFIER_CTRL) != 0, shift = (modifiers & MODIFIER_SHIFT) != 0;
      Point3d factors(1, 1, 1);
      // With both keys held ctrl wins, and only the selected axis is scaled.
      if (shift && !ctrl) {
        factors = Point3d(f, f, f);
      } else {
        factors.at(selected) = f;
      }
      Point3d anchor = box.center();
      // For a box from 0 to 10 grabbed on its positive half, a factor of 1.2 with ctrl gives 0 to
      // 12; about the centre it gives -1 to 11.
      if (ctrl) anchor.at(selected) = grabSign == 1 ? box.p1.at(selected) : box.p2.at(selected);
      // Multiplied on the target's right, so the scaling acts in the box's own coordinates;
      // translation and rotation go on the left and act in world space.
      changed = *target * Matrix::translate(anchor.x, anchor.y, anchor.z) *
                Matrix::scale(factors.x, factors.y, factors.z) *
                Matrix::translate(-anchor.x, -anchor.y, -anchor.z);
    }
    lastValue = value;
  }

  // A step through a zero axis coordinate divides by 0; the target must
  // stay finite for its owner.
  if (changed.isValid()) *target = changed;
  // A hover gets here too, but only a press starts a drag; lastAngle or lastValue already holds
  // the start for the first move.
  if (kind == Press) dragging = selected != -1;
}

void Manipulator::glRender(GLState& gl) {
  if (!hasValidBox() || !target) return;
  gl.setEnabled(GLState::Lighting, false);
  gl.setLineWidth(4);
  gl.pushMatrix(false);
  gl.multMatrix(*target * handleMatrix, false);

  const Color yellow(1, 1, 0, 1);
  Color colors[3];
  if (mode == Scale) {
    colors[0] = Color(0.5f, 0.8f, 0.3f, 1);
    colors[1] = Color(0, 1, 1, 1);
    colors[2] = Color(1, 0, 1, 1);
  } else {
    colors[0] = Color(1, 0, 0, 0.4f);
    colors[1] = Color(0, 1, 0, 0.4f);
    colors[2] = Color(0, 0, 1, 0.4f);
  }
  for (int k = 0; k < 3; ++k)
    if (k == selected) colors[k] = yellow;

  if (mode == Rotate) {
    const Point3d turnAxes[2] = {Point3d(0, 1, 0), Point3d(1, 0, 0)};
    for (int k = 0; k < 3; ++k) {
      gl.setColor(colors[k]);
      // The unturned circle serves as the z ring; a quarter turn about y makes it the x ring, and
      // one about x the y ring.
      if (k < 2) {
        gl.pushMatrix(false);
        gl.multMatrix(Matrix::rotate(turnAxes[k], kPi / 2), false);
      }
      gl.drawCircle(Point3d(0, 0, 0), 1, false);
      if (k < 2) gl.popMatrix(false);
    }
  } else {
    for (int k = 0; k < 3; ++k) {
      Point3d a, b;
      a.at(k) = -1;
      b.at(k) = 1;
      gl.setColor(colors[k]);
      gl.drawLine(a, b);
    }
  }

  gl.popMatrix(false);
  // Line width and lighting are set to fixed values, not to those found on entry, so a caller that
  // needs others must set them again.
  gl.setLineWidth(1);
  gl.setEnabled(GLState::Lighting, true);
}

}  // namespace KolvaCpp
