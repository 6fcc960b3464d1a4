/*
 * Implements perspective viewing from an eye position, a view direction and an up vector, with a
 * model rotation about a chosen centre. Handlers change these stored parameters and then rebuild
 * the matrices from them, so the frustum is a derived result. The arcball turns the model and
 * leaves the eye in place, while the flying and hovering variants move or turn the eye itself.
 * Hovering splits its gliding in two: mouse events set a velocity, and timer ticks apply it. A box
 * has to be framed first, since that sets the directions and clip planes the handlers use.
 */
#include "appkit/camera/kolva_camera_lookat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kernel/core/kolva_application.h"

namespace KolvaCpp {

namespace {

// The single-precision constants of the design, widened to double.
const double kFrameDistance = static_cast<double>(2.1f);    // eye distance in box extents
const double kSteerPerPixel = static_cast<double>(-0.01f);  // radians a pixel
const double kFlightStep = 100;

void printText(const char* text) {
  std::fwrite(text, 1, std::strlen(text), stdout);
  std::fflush(stdout);
}

Point3d unitAxis(int axis) {
  Point3d p;
  p.at(axis) = 1;
  return p;
}

}  // namespace

// ---- LookAtCamera ---------------------------------------------------------

LookAtCamera::LookAtCamera(double zoomFactor_, double rotationFactor_, double panFactor_)
    : bound(0, 0, 0, 0, 0, 0),
      zoomFactor(zoomFactor_),
      rotationFactor(rotationFactor_),
      panFactor(panFactor_) {
  type = LookAt;
}

void LookAtCamera::printHelp() {
  printText(
      "LookAtCamera HELP:\n"
      "////////////////////////////////////////////////////////////\n"
      "  [mouse wheel     ] zoom in/zoom out\n"
      "  [mouse left drag ] rotate\n"
      "  [mouse right drag] panning\n"
      "  x                  recenter view\n"
      "  [double-click]     recenter view\n"
      "  p                  print current state\n"
      "////////////////////////////////////////////////////////////\n");
}

void LookAtCamera::updateMatrices() {
  // Read from right to left: cor is moved to the origin, the model is turned, moved back and then
  // seen from the eye, so cor keeps its place whatever the rotation.
  frustum.modelview = Matrix::lookAt(pos, pos + dir, vup) * Matrix::translate(cor.x, cor.y, cor.z) *
                      Matrix::rotation(rotation) * Matrix::translate(-cor.x, -cor.y, -cor.z);
  // The cast keeps the fraction: 800 by 600 gives 1.33, where integer division would give 1.
  double aspect = static_cast<double>(frustum.viewport.width) / frustum.viewport.height;
  frustum.projection = Matrix::perspective(fov, aspect, zNear, zFar);
}

void LookAtCamera::guessPosition(const Box3d& box, int view) {
  bound = box;
  cor = box.center();
  Point3d extent = box.p2 - box.p1;
  pos = cor;
  dir = vup = Point3d(0, 0, 0);
  if (view < 0) {
    pos = cor + extent * kFrameDistance;
    dir = (cor - pos).normalized();
    vup = Point3d(0, 0, 1);
  } else if (view == 0) {
    pos = cor + Point3d(extent.x * kFrameDistance, 0, 0);
    dir = Point3d(-1, 0, 0);
    vup = Point3d(0, 0, 1);
  } else if (view == 1) {
    pos = cor + Point3d(0, extent.y * kFrameDistance, 0);
    dir = Point3d(0, -1, 0);
    vup = Point3d(0, 0, 1);
  } else if (view == 2) {
    pos = cor + Point3d(0, 0, extent.z * kFrameDistance);
    dir = Point3d(0, 0, -1);
    vup = Point3d(1, 0, 0);
  }

  // Near and far from the box corners nearest to and farthest from the
  // plane through the eye across the view direction.
  Plane plane = Plane::fromPointAndNormal(pos, dir);
  Point3d nearCorner, farCorner;
  // For a cube from 0 to 10 and view 2, the eye is at z = 26 looking along -z. On z the near
  // corner takes 10 and the far corner 0, so the distances are 16 and 26, the depth 10, zNear 6
  // and zFar 36.
  for (int i = 0; i < 3; ++i) {
    bool up = dir.at(i) >= 0;
    nearCorner.at(i) = up ? box.p1.at(i) : box.p2.at(i);
    farCorner.at(i) = up ? box.p2.at(i) : box.p1.at(i);
  }
  auto distance = [&plane](const Point3d& p) {
    return plane.a * p.x + plane.b * p.y + plane.c * p.z + plane.d;
  };
  double dn = distance(nearCorner), df = distance(farCorner);
  double depth = df - dn;
  // The extra box depth on either side leaves room for corners that swing towards or away from the
  // eye when the model turns.
  zNear = dn - depth;
  if (zNear < 0) zNear = 0;
  zFar = df + depth;

  fov = 60;
  rotation = Quaternion();
  updateMatrices();
}

void LookAtCamera::setCenterOfRotation(const Point3d& point) {
  cor = point;
  dir = (cor - pos).normalized();
  updateMatrices();
}

bool LookAtCamera::recenter(double x, double y) {
  Ray ray = getRay(x, y);
  double t0, t1;
  // The ray comes from the full modelview, so it is in the model coordinates that bound uses. The
  // negated comparison also rejects a NaN t0.
  if (!ray.intersectBox(bound, t0, t1) || !(t0 > 0)) return false;
  // With entry at 10 and exit at 30, the new centre lies 20 along the unit direction.
  setCenterOfRotation(ray.origin + ray.direction * ((t0 + t1) / 2));
  return true;
}

void LookAtCamera::logState() const {
  KOLVA_LOG(
      "LA_CAMERA", "INFO",
      "pos=\"%s\" dir=\"%s\" vup=\"%s\" fov=\"%f\" zNear=\"%f\" zFar=\"%f\" cor=\"%s\" qx=\"%f\" qy=\"%f\" "
      "qz=\"%f\" qw=\"%f\" bound=\"%s\"",
      pos.toString().c_str(), dir.toString().c_str(), vup.toString().c_str(), fov, zNear, zFar,
      cor.toString().c_str(), rotation.x, rotation.y, rotation.z, rotation.w, bound.toString().c_str());
}

bool LookAtCamera::keyPressed(Widget* /*source*/, int key) {
  if (key == 'p') {
    logState();
    return false;
  }
  if (key == 'x') return recenter(frustum.viewport.width / 2, frustum.viewport.height / 2);
  return false;
}

bool LookAtCamera::mouseWheel(Widget* /*source*/, double direction, int /*x*/, int /*y*/) {
  if (direction > 0) {
    // Only the sign of direction counts; with factor 1.1 a forward step takes fov from 60 to about
    // 54.5.
    fov /= zoomFactor;
  } else if (direction < 0) {
    fov *= zoomFactor;
  } else {
    return false;
  }
  updateMatrices();
  return true;
}

bool LookAtCamera::mouseDoubleClick(Widget* /*source*/, int /*button*/, int x, int y) {
  return recenter(x, y);
}

bool LookAtCamera::mouseEvent(Widget* /*source*/, const Event& event) {
  if (event.phase != Event::MOVE) return false;
  // This view leaves out the rotation about cor, because pos, dir and vup are given in the frame
  // before that rotation. Movements measured through frustum.modelview would come out along the
  // turned model axes and push the eye the wrong way.
  const Matrix view = Matrix::lookAt(pos, pos + dir, vup);

  if (event.kind == Event::PINCH) {
    // A scale of 0 or infinity (two touch points that coincide) would leave
    // fov infinite or 0, which no later zoom step can undo.
    double newFov = fov / event.pinchScale;
    if (!std::isfinite(newFov) || newFov == 0) return false;
    fov = newFov;
    updateMatrices();
    return true;
  }

  if (event.kind == Event::ROTATE) {
    if (ortho) return false;
    Matrix toModel = (frustum.getViewportMatrix() * frustum.projection * view).invert();
    Point3d p = toModel.transformPoint(event.rotateCentre);
    // The turn is about the line through p along the view direction, so the gesture centre stays
    // in place. The combined view is then split back into eye, direction and up.
    Matrix turn = Matrix::translate(p.x, p.y, p.z) * Matrix::rotate(-dir, event.rotateAngle) *
                  Matrix::translate(-p.x, -p.y, -p.z);
    Point3d newPos, newDir, newVup;
    (view * turn).getLookAt(newPos, newDir, newVup);
    // All three are tested before one is stored, so a failed inversion cannot leave the camera
    // half updated.
    if (!newPos.isValid() || !newDir.isValid() || !newVup.isValid()) return false;
    if (newPos == pos && newDir == dir && newVup == vup) return false;
    pos = newPos;
    dir = newDir;
    vup = newVup;
    updateMatrices();
    return true;
  }

  if (event.kind != Event::MOUSE) return false;
  const Point3d& at = event.mousePosition;
  const Point3d to = event.mousePosition + event.mouseDelta;

  if (ortho || event.mouseButton != 1) {
    Matrix toModel = (frustum.getViewportMatrix() * frustum.projection * view).invert();
    Point3d v = (toModel.transformPoint(to) - toModel.transformPoint(at)) * panFactor;
    if (!v.isValid()) return false;
    // The eye moves against the drag, so the scene moves with the pointer.
    pos = pos - v;
    updateMatrices();
    return true;
  }

  // Arcball about the centre of rotation, always through a 60-degree lens.
  double aspect = static_cast<double>(frustum.viewport.width) / frustum.viewport.height;
  Matrix lens = Matrix::perspective(60, aspect, zNear, zFar);
  // Shifting the origin to cor makes a and b directions from the centre of rotation, and the angle
  // between them is the arc swept. The fixed lens keeps that arc independent of fov, so zooming
  // does not change the turning speed.
  Matrix toModel =
      (frustum.getViewportMatrix() * lens * view * Matrix::translate(cor.x, cor.y, cor.z)).invert();
  Point3d a = toModel.transformPoint(at).normalized();
  Point3d b = toModel.transformPoint(to).normalized();
  Point3d axis = a.cross(b).normalized();
  if (!axis.isValid() || (axis.x == 0 && axis.y == 0 && axis.z == 0)) return false;
  // Rounding can put the product of two nearly equal unit vectors just
  // above 1, where acos has no value.
  double cosine = std::min(1.0, std::max(-1.0, a.dot(b)));
  // With factor 5.2 an arc of 0.1 radians turns the model by 0.52. The new turn multiplies from
  // the left because its axis was measured in the frame outside the stored rotation.
  double angle = std::acos(cosine) * rotationFactor;
  rotation = Quaternion(axis, angle) * rotation;
  updateMatrices();
  return true;
}

// ---- FlightCamera ---------------------------------------------------------

FlightCamera::FlightCamera() : LookAtCamera(1.1, 5.2, 5) { type = Flight; }

void FlightCamera::printHelp() {
  printText(
      "FlightCamera HELP:\n"
      "////////////////////////////////////////////////////////////\n"
      "  [mouse           ] control direction\n"
      "  w/a/s/d            move forward/left/backward/right\n"
      "  z/x                move up/down\n"
      "////////////////////////////////////////////////////////////\n");
}

void FlightCamera::guessPosition(const Box3d& box, int /*view*/) {
  worldUp = Point3d(0, 0, 1);
  vup = Point3d(0, 1, 0);
  Point3d centre = box.center();
  // For a box centred at (100, 0, 0) the eye goes to (150, 0, 0) and dir becomes (-1, 0, 0). fov,
  // cor and rotation keep their values.
  pos = centre * 1.5;
  dir = (centre - pos).normalized();
  zNear = 50;
  zFar = 20000;
  LookAtCamera::updateMatrices();
}

bool FlightCamera::keyPressed(Widget* /*source*/, int key) {
  // A cross product with worldUp has no part along worldUp, so sideways steps keep the height, and
  // roll has no influence because vup is not used.
  Point3d side = dir.cross(worldUp);
  Point3d step;
  switch (key) {
    case 'w':
    case 'W':
      step = dir;
      break;
    case 's':
    case 'S':
      step = -dir;
      break;
    case 'd':
    case 'D':
      step = side;
      break;
    case 'a':
    case 'A':
      step = -side;
      break;
    case 'x':
    case 'X':
      step = worldUp;
      break;
    case 'z':
    case 'Z':
      step = -worldUp;
      break;
    default:
      return false;
  }
  pos = pos + step * kFlightStep;
  LookAtCamera::updateMatrices();
  return true;
}

bool FlightCamera::mouseEvent(Widget* /*source*/, const Event& event) {
  if (event.kind != Event::MOUSE || event.phase != Event::MOVE) return false;
  // Fractions of a pixel are dropped: 3.7 steers like 3, which is -0.03 radians.
  double dx = std::trunc(event.mouseDelta.x), dy = std::trunc(event.mouseDelta.y);
  Matrix turn;
  if (event.mouseButton == 1) {
    Point3d side = dir.cross(worldUp);
    // The right-hand factor acts first: yaw about worldUp, then pitch about side.
    turn = Matrix::rotation(Quaternion(side, kSteerPerPixel * dy)) *
           Matrix::rotation(Quaternion(worldUp, kSteerPerPixel * dx));
  } else {
    turn = Matrix::rotation(Quaternion(dir, kSteerPerPixel * dx));
  }
  Point3d newDir = turn.transformPoint(dir), newVup = turn.transformPoint(vup);
  if (!newDir.isValid() || !newVup.isValid()) return false;
  dir = newDir;
  vup = newVup;
  LookAtCamera::updateMatrices();
  return true;
}

// ---- HoverCamera ----------------------------------------------------------

HoverCamera::HoverCamera() : LookAtCamera(1.1, 5.2, 5) { type = Hover; }

void HoverCamera::printHelp() {
  printText(
      "HoverCamera HELP:\n"
      "////////////////////////////////////////////////////////////\n"
      "  [mouse wheel     ] zoom in/zoom out\n"
      "  [mouse left drag ] panning\n"
      "  [mouse right drag] panning\n"
      "////////////////////////////////////////////////////////////\n");
}

void HoverCamera::guessPosition(const Box3d& box, int view) {
  Point3d e = box.p2 - box.p1;
  int thinnest = 0;
  // The lower axis wins a tie here, but the higher one wins for longest below, so a cube gives
  // thinnest 0 and longest 2.
  for (int i = 1; i < 3; ++i)
    if (e.at(i) < e.at(thinnest)) thinnest = i;
  int longest = e.x > e.y ? (e.x > e.z ? 0 : 2) : (e.y > e.z ? 1 : 2);

  minHeight = 2;
  // The arc tangent of half the fov number in degrees, as designed.
  maxHeight = e.at(longest) / std::atan(0.5 * fov);
  // With fov 60 a box of 100 by 50 by 10 gives a maxHeight of about 65, so zFar is about 130 and
  // the starting height about 32.5.
  zNear = 1;
  zFar = 2 * maxHeight;
  height = 0.5 * maxHeight;

  heightAxis = (view >= 0 && view <= 2) ? view : thinnest;
  heightAxisVector = -unitAxis(heightAxis);
  // vup must not be parallel to the height axis, or the side vector in updateMatrices would be
  // zero.
  int upAxis = longest == heightAxis ? (heightAxis + 1) % 3 : longest;
  vup = unitAxis(upAxis);
  pos = box.center();
  updateMatrices();
}

void HoverCamera::updateMatrices() {
  // Each rebuild starts again from the height axis, so tilt is an absolute angle and does not add
  // up over calls. vup is then made perpendicular to the tilted dir.
  dir = heightAxisVector;
  Point3d side = dir.cross(vup);
  Matrix turn =
      Matrix::rotation(Quaternion(side, tilt)) * Matrix::rotation(Quaternion(heightAxisVector, heading));
  dir = turn.transformPoint(dir).normalized();
  vup = side.cross(dir).normalized();
  // Clearing the coordinate first makes the height absolute too: heightAxisVector points down, so
  // subtracting it leaves exactly +height on this axis.
  pos.at(heightAxis) = 0;
  pos = pos - heightAxisVector * height;
  LookAtCamera::updateMatrices();
}

bool HoverCamera::mouseWheel(Widget* /*source*/, double direction, int /*x*/, int /*y*/) {
  // With minHeight 2 the floor of 0.5 applies up to a height of 502; at 2002 a step is 2.
  double step = std::max(0.5, (height - minHeight) / 1000);
  height -= direction * step;
  // Limits of a box smaller than the lowest height cross: the lower one
  // wins.
  height = std::max(minHeight, std::min(height, maxHeight));
  updateMatrices();
  return true;
}

bool HoverCamera::mouseEvent(Widget* /*source*/, const Event& event) {
  if (event.kind != Event::MOUSE) return false;
  if (event.phase == Event::MOVE) {
    // f runs from 0 at the lowest height to 1 at the highest, so gliding is slower near the
    // ground. Before a box is framed it is 0 / 0, and the event is refused.
    double f = (height - minHeight) / (maxHeight - minHeight);
    if (!event.mouseDelta.isValid() || !std::isfinite(f)) return false;
    // The eye does not move here; animate adds this on each tick until another move replaces it or
    // END clears it, so a pointer held still keeps gliding.
    velocity = event.mouseDelta * f;
    return true;
  }
  if (event.phase == Event::END) {
    velocity.x = velocity.y = 0;
    return true;
  }
  return false;
}

bool HoverCamera::animate(Timer* /*source*/) {
  if (velocity.x == 0 && velocity.y == 0) return false;
  Point3d left = vup.cross(dir);
  // Both vectors lie in the ground plane, so gliding keeps the height. forward points opposite to
  // vup along the ground and left to the screen's left, so the eye goes against the drag and the
  // data follows the pointer.
  Point3d forward = left.cross(heightAxisVector);
  Point3d before = pos;
  if (velocity.isValid() && left.isValid() && forward.isValid())
    pos = pos + forward * velocity.y + left * velocity.x;
  if (pos == before) return false;
  updateMatrices();
  return true;
}

}  // namespace KolvaCpp
