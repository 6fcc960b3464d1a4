// The perspective cameras: LookAtCamera (an arcball about a centre of
// rotation, with field-of-view zoom and panning), FlightCamera (keyboard
// flying with mouse steering) and HoverCamera (an eye at a height above the
// data's ground plane that glides on every timer tick).
//
// The members named like the state log's keys (pos, dir, vup, fov, zNear,
// zFar, cor, rotation, bound) are public: a meta file sets them directly
// and then calls updateMatrices.
//
// Threading: message thread only (see Camera).
#ifndef KOLVA_APPKIT_CAMERA_CAMERA_LOOKAT_H
#define KOLVA_APPKIT_CAMERA_CAMERA_LOOKAT_H

#include "appkit/camera/kolva_camera.h"

namespace KolvaCpp {

class LookAtCamera : public Camera {
 public:
  // The factors scale wheel zoom (fov divided or multiplied by zoomFactor),
  // arcball turns (angle times rotationFactor) and pans (movement times
  // panFactor).
  LookAtCamera(double zoomFactor, double rotationFactor, double panFactor);

  void printHelp() override;

  // modelview = lookAt(pos, pos + dir, vup) * translate(cor) *
  // rotation * translate(-cor); projection = perspective(fov, viewport
  // width / height, zNear, zFar).
  void updateMatrices() override;

  // Sets bound, cor (the box centre), pos, dir and vup for the view code,
  // near and far from the box's extent along dir, fov 60, no rotation.
  void guessPosition(const Box3d& box, int view) override;

  // Only rebuild the matrices.
  void mirrorX() override { updateMatrices(); }
  void mirrorY() override { updateMatrices(); }

  // "p" logs the state and answers false; "x" recentres through the window
  // centre.
  bool keyPressed(Widget* source, int key) override;

  // Forward divides fov by the zoom factor, backward multiplies it; a zero
  // direction is not used.
  bool mouseWheel(Widget* source, double direction, int x, int y) override;

  // Move-phase events only: pinch zoom, rotation gestures (not in ortho
  // mode), left-button arcball (a pan in ortho mode), other buttons pan.
  bool mouseEvent(Widget* source, const Event& event) override;

  // Recentres on the middle of the stretch of bound under the point.
  bool mouseDoubleClick(Widget* source, int button, int x, int y) override;

  // cor = point; the eye turns towards it.
  virtual void setCenterOfRotation(const Point3d& point);

  // Recentring through window point (x, y): when the ray enters bound in
  // front of the eye, the centre of rotation moves to the middle of the
  // stretch inside the box; true. Otherwise nothing changes; false.
  bool recenter(double x, double y);

  // The state line "pos=... bound=..." (category "LA_CAMERA", level "INFO").
  void logState() const;

  Box3d bound;
  Point3d pos, dir, vup;
  Quaternion rotation;
  Point3d cor;
  double fov = 60;
  double zNear = 0, zFar = 0;
  double zoomFactor, rotationFactor, panFactor;
  // Left drags pan instead of turning; rotation gestures are ignored.
  bool ortho = false;
};

class FlightCamera : public LookAtCamera {
 public:
  FlightCamera();

  void printHelp() override;

  // Eye at 1.5 times the box centre looking back through it towards the
  // origin; world up +z, near 50, far 20000.
  void guessPosition(const Box3d& box, int view) override;

  // w/s along dir, d/a along dir x worldUp, x/z along worldUp, 100 units a
  // key press (either case); other keys answer false.
  bool keyPressed(Widget* source, int key) override;

  // Mouse moves: the left button yaws and pitches, other buttons roll, by
  // 0.01 radians a pixel.
  bool mouseEvent(Widget* source, const Event& event) override;

  Point3d worldUp;
};

class HoverCamera : public LookAtCamera {
 public:
  HoverCamera();

  void printHelp() override;

  // Turns the height axis vector by heading and tilt, then puts the eye
  // height above the plane where the height axis coordinate is 0.
  void updateMatrices() override;

  // Height axis: the view code 0, 1 or 2, else the box's thinnest axis; up:
  // the longest axis (the next one when that is the height axis); height
  // limits 2 to longest extent / atan(fov / 2); the eye over the centre.
  void guessPosition(const Box3d& box, int view) override;

  // Glides by the velocity; false when it is zero or the eye did not move.
  bool animate(Timer* source) override;

  // Changes the height by at least 0.5 a step, within the limits (the lower
  // one wins when the limits cross); always true.
  bool mouseWheel(Widget* source, double direction, int x, int y) override;

  // Mouse moves set the gliding velocity (scaled by how high the eye is),
  // a release stops it.
  bool mouseEvent(Widget* source, const Event& event) override;

  double height = 2;
  double tilt = 0.2617993877991494;  // pi / 12
  double heading = 0;
  int heightAxis = 2;
  Point3d heightAxisVector;
  Point3d velocity;
  // Until guessPosition frames a box both limits are 2.
  double minHeight = 2, maxHeight = 2;
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_CAMERA_CAMERA_LOOKAT_H
