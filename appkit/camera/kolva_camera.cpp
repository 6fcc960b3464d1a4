/*
 * Maps window points to picking rays and creates cameras by type number; a viewport change goes
 * through the virtual updateMatrices, so the concrete camera decides how to refit its projection.
 */
#include "appkit/camera/kolva_camera.h"

#include "appkit/camera/kolva_camera_lookat.h"
#include "appkit/camera/kolva_camera_ortho.h"

namespace KolvaCpp {

Ray Camera::getRay(double x, double y) {
  // The inverse takes window coordinates back to model coordinates, where depth 0 is the near
  // plane and 1 the far plane.
  Matrix m = (frustum.getViewportMatrix() * frustum.projection * frustum.modelview).invert();
  Point3d nearPoint = m.transformPoint(Point3d(x, y, 0));
  Point3d farPoint = m.transformPoint(Point3d(x, y, 1));
  return Ray(nearPoint, (farPoint - nearPoint).normalized());
}

void Camera::setViewport(int x, int y, int width, int height) {
  frustum.viewport = Viewport(x, y, width, height);
  updateMatrices();
}

std::shared_ptr<Camera> createCamera(int type) {
  switch (type) {
    case Camera::Ortho:
      return std::make_shared<OrthoCamera>(1.3);
    case Camera::LookAt:
      return std::make_shared<LookAtCamera>(1.1, 5.2, 5);
    case Camera::Hover:
      return std::make_shared<HoverCamera>();
    case Camera::Flight:
      return std::make_shared<FlightCamera>();
    default:
      return nullptr;
  }
}

}  // namespace KolvaCpp
