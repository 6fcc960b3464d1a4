// The viewer's camera: turns mouse, wheel, key and timer input into the
// modelview and projection matrices and the viewport the scene is drawn
// with, and answers picking rays.
//
// Every input operation answers true when the view changed (the caller then
// redraws or restarts its queries) and false when the camera did not use
// the input. Window coordinates are pixels with x to the right and y upward
// from the viewport's corner.
//
// Ownership: held by shared pointer (the viewer, and every render it draws
// with). Threading: message thread only; no locks.
#ifndef KOLVA_APPKIT_CAMERA_CAMERA_H
#define KOLVA_APPKIT_CAMERA_CAMERA_H

#include <memory>

#include "gui/kolva_event.h"
#include "kernel/core/kolva_geometry.h"

namespace KolvaCpp {

class Camera {
 public:
  using Ptr = std::shared_ptr<Camera>;

  // The camera kinds, as stored in type and passed to createCamera.
  enum Type { Ortho = 1, LookAt = 2, Hover = 3, Flight = 4 };

  // Both matrices identity, viewport and type 0.
  Camera() = default;
  virtual ~Camera() = default;
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Prints the camera's key and mouse bindings to standard output.
  virtual void printHelp() {}

  // The picking ray through the window point: its origin is the point on
  // the near plane, its direction the unit vector towards the far plane
  // (a zero vector when both coincide).
  virtual Ray getRay(double x, double y);

  // Stores the viewport, then rebuilds the matrices (updateMatrices), so the
  // projection follows the window's aspect ratio.
  virtual void setViewport(int x, int y, int width, int height);

  // Rebuilds the matrices from the camera's own parameters.
  virtual void updateMatrices() {}

  // Frames the box. view: -1 the default view, 0, 1, 2 along the x, y or z
  // axis.
  virtual void guessPosition(const Box3d& /*box*/, int /*view*/) {}

  virtual void mirrorX() {}
  virtual void mirrorY() {}

  // One timer tick; true when the view moved on its own.
  virtual bool animate(Timer* /*source*/) { return false; }

  // key: a key code, letters lower case unless shift is held.
  virtual bool keyPressed(Widget* /*source*/, int /*key*/) { return false; }

  // direction: +1.0 forward, -1.0 backward.
  virtual bool mouseWheel(Widget* /*source*/, double /*direction*/, int /*x*/, int /*y*/) { return false; }

  // A composed event (taps, pinches, rotations, mouse moves).
  virtual bool mouseEvent(Widget* /*source*/, const Event& /*event*/) { return false; }

  // button: 1 left, 2 middle, 3 right.
  virtual bool mousePressed(Widget* /*source*/, int /*button*/, int /*x*/, int /*y*/) { return false; }
  virtual bool mouseReleased(Widget* /*source*/, int /*button*/, int /*x*/, int /*y*/) { return false; }
  virtual bool mouseDoubleClick(Widget* /*source*/, int /*button*/, int /*x*/, int /*y*/) { return false; }

  // button: 0 for a move without a button.
  virtual bool mouseDragged(Widget* /*source*/, int /*button*/, int /*x*/, int /*y*/) { return false; }

  // Modelview, projection and viewport; the viewer loads them into the
  // GLState at the start of every frame.
  Frustum frustum;
  // One of Type; 0 for the base.
  int type = 0;
};

// A new camera of the given type: Ortho (zoom factor 1.3), LookAt (zoom
// 1.1, rotation 5.2, pan 5), Hover or Flight; an empty pointer for any other
// number. The camera has no viewport and frames nothing yet: call
// setViewport and guessPosition.
std::shared_ptr<Camera> createCamera(int type);

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_CAMERA_CAMERA_H
