// The orthographic camera: a parallel projection looking along -z at the
// x-y plane, for 2-D data and slices. The wheel zooms about the point under
// the mouse; drags pan, and a drag with the left and middle buttons held
// rotates and scales the model in the screen plane about both pointers.
//
// Threading: message thread only (see Camera).
#ifndef KOLVA_APPKIT_CAMERA_CAMERA_ORTHO_H
#define KOLVA_APPKIT_CAMERA_CAMERA_ORTHO_H

#include "appkit/camera/kolva_camera.h"

namespace KolvaCpp {

class OrthoCamera : public Camera {
 public:
  // The wheel shrinks (forward) or grows (backward) the projection
  // rectangle by zoomFactor. The modelview starts as the identity.
  explicit OrthoCamera(double zoomFactor);

  void printHelp() override;

  // Widens the rectangle (about its centre, keeping any mirroring) to the
  // viewport's aspect ratio and builds the projection, depth -10 to 10.
  // Does nothing while the viewport has no width or no height.
  void updateMatrices() override;

  // The box's x-y rectangle with an identity modelview (z and the view code
  // are not used).
  void guessPosition(const Box3d& box, int view) override;

  // Exchange left and right (bottom and top).
  void mirrorX() override;
  void mirrorY() override;

  // "+" and "=" zoom in, "-" zooms out, about the window centre.
  bool keyPressed(Widget* source, int key) override;

  // Zoom about the window point; false (nothing changed) while the viewport
  // has no width or no height.
  bool mouseWheel(Widget* source, double direction, int x, int y) override;

  // Record the button in mouseState; false.
  bool mousePressed(Widget* source, int button, int x, int y) override;
  bool mouseReleased(Widget* source, int button, int x, int y) override;

  // Pans (left or right button) or turns and scales (left and middle held)
  // so that the model points under the pointers follow them. False when the
  // modelview would not change or would not be finite.
  bool mouseDragged(Widget* source, int button, int x, int y) override;

  double zoomFactor;
  // The projection rectangle in model coordinates; left > right or
  // bottom > top is a mirrored view, which every operation keeps.
  double left = 0, right = 0, bottom = 0, top = 0;
  MouseState mouseState;
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_CAMERA_CAMERA_ORTHO_H
