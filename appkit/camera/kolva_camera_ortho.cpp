/*
 * Shows the x-y plane in parallel projection from two separate pieces of state: zooming, mirroring
 * and framing change the projection rectangle, while drags change the modelview. Changes end in a
 * rebuild that fits the rectangle to the window, so the viewport may be set before or after a box
 * is framed. Drags rely on presses and releases having been recorded, since the held buttons
 * decide between panning and turning.
 */
#include "appkit/camera/kolva_camera_ortho.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace KolvaCpp {

OrthoCamera::OrthoCamera(double zoomFactor_) : zoomFactor(zoomFactor_) {
  type = Ortho;
  frustum.modelview = Matrix();
}

void OrthoCamera::printHelp() {
  const char* text =
      "OrthoCamera HELP:\n"
      "////////////////////////////////////////////////////////////\n"
      "  [mouse wheel     ] zoom in/zoom out\n"
      "  [mouse left drag ] panning\n"
      "  +/-                zoom in/zoom out\n"
      "////////////////////////////////////////////////////////////\n";
  std::fwrite(text, 1, std::strlen(text), stdout);
  std::fflush(stdout);
}

void OrthoCamera::updateMatrices() {
  // A window without width or height has no aspect ratio; dividing by it
  // would leave infinities in the rectangle for good.
  if (frustum.viewport.width == 0 || frustum.viewport.height == 0) return;

  double w = std::fabs(right - left), h = std::fabs(bottom - top);
  double r = w / h;
  double a = static_cast<double>(frustum.viewport.width) / frustum.viewport.height;
  // One side grows and neither shrinks, so what was framed stays visible: 10 by 10 becomes 20 by
  // 10 in a 200 by 100 window, and 10 by 20 in a 100 by 200 one.
  if (r < a) w = h * a;
  double usedHeight = r > a ? w / a : h;

  double cx = (left + right) / 2, cy = (bottom + top) / 2;
  // Both branches keep the order of the edges, so fitting does not undo a mirrored view.
  if (right >= left) {
    left = cx - w / 2;
    right = cx + w / 2;
  } else {
    left = cx + w / 2;
    right = cx - w / 2;
  }
  if (top >= bottom) {
    bottom = cy - usedHeight / 2;
    top = cy + usedHeight / 2;
  } else {
    bottom = cy + usedHeight / 2;
    top = cy - usedHeight / 2;
  }
  frustum.projection = Matrix::orthographic(left, right, bottom, top, -10, 10);
}

void OrthoCamera::guessPosition(const Box3d& box, int /*view*/) {
  frustum.modelview = Matrix();
  left = box.p1.x;
  right = box.p2.x;
  bottom = box.p1.y;
  top = box.p2.y;
  updateMatrices();
}

void OrthoCamera::mirrorX() {
  std::swap(left, right);
  updateMatrices();
}

void OrthoCamera::mirrorY() {
  std::swap(bottom, top);
  updateMatrices();
}

bool OrthoCamera::mouseWheel(Widget* /*source*/, double direction, int x, int y) {
  if (frustum.viewport.width == 0 || frustum.viewport.height == 0) return false;
  double f = direction > 0 ? 1 / zoomFactor : zoomFactor;
  // px and py are the fixed point of the scaling and so stay under the pointer. With factor 1.3, a
  // range of 0 to 130 and the pointer in the middle, px is 65 and a forward step gives 15 to 115.
  double px = left + (x / static_cast<double>(frustum.viewport.width)) * (right - left);
  double py = bottom + (y / static_cast<double>(frustum.viewport.height)) * (top - bottom);
  left = px + f * (left - px);
  right = px + f * (right - px);
  bottom = py + f * (bottom - py);
  top = py + f * (top - py);
  updateMatrices();
  return true;
}

bool OrthoCamera::keyPressed(Widget* source, int key) {
  int cx = frustum.viewport.width / 2, cy = frustum.viewport.height / 2;
  if (key == '+' || key == '=') return mouseWheel(source, +1, cx, cy);
  if (key == '-') return mouseWheel(source, -1, cx, cy);
  return false;
}

bool OrthoCamera::mousePressed(Widget* /*source*/, int button, int x, int y) {
  mouseState.press(button, x, y);
  return false;
}

bool OrthoCamera::mouseReleased(Widget* /*source*/, int button, int x, int y) {
  mouseState.release(button, x, y);
  return false;
}

bool OrthoCamera::mouseDragged(Widget* /*source*/, int b, int x, int y) {
  // The button number indexes the arrays below, and 0 stands for a move without a button.
  if (b <= 0 || b >= MouseState::NUM_BUTTONS) return false;
  MouseState& ms = mouseState;
  ms.last[b] = ms.current[b];
  ms.current[b] = Point3d(x, y, 0);

  // Window to model coordinates.
  Matrix toModel = (frustum.getViewportMatrix() * frustum.projection * frustum.modelview).invert();
  Matrix change;
  if (ms.down[1] && ms.down[2] && (b == 1 || b == 2)) {
    // The turn with uniform scale in the x-y plane that carries both
    // pointers' old model positions onto their new ones.
    Point3d a1 = toModel.transformPoint(ms.last[1]), b1 = toModel.transformPoint(ms.current[1]);
    Point3d a2 = toModel.transformPoint(ms.last[2]), b2 = toModel.transformPoint(ms.current[2]);
    Point3d m = (a1 + a2) / 2;
    double ox = a1.x - a2.x, oy = a1.y - a2.y;
    double nx = b1.x - b2.x, ny = b1.y - b2.y;
    double s2 = ox * ox + oy * oy;
    // c and s are the cosine and sine, times the scale, that carry the old pointer difference onto
    // the new one: (1, 0) to (0, 2) gives c = 0 and s = -2. Pointers on the same spot make s2
    // zero, and the non-finite result is refused below.
    double c = (ox * nx + oy * ny) / s2;
    double s = (oy * nx - ox * ny) / s2;
    double tx = (b1.x - m.x) - c * (a1.x - m.x) - s * (a1.y - m.y);
    double ty = (b1.y - m.y) + s * (a1.x - m.x) - c * (a1.y - m.y);
    Matrix turn(c, s, 0, tx,   //
                -s, c, 0, ty,  //
                0, 0, 1, 0,    //
                0, 0, 0, 1);
    change = Matrix::translate(m.x, m.y, m.z) * turn * Matrix::translate(-m.x, -m.y, -m.z);
    // Both movements are now used up; otherwise the next drag of one pointer would apply the
    // other's last step again.
    ms.last[1] = ms.current[1];
    ms.last[2] = ms.current[2];
  } else if ((b == 1 && ms.down[1]) || (b == 3 && ms.down[3])) {
    Point3d d = toModel.transformPoint(ms.current[b]) - toModel.transformPoint(ms.last[b]);
    change = Matrix::translate(d.x, d.y, d.z);
  }

  // change is measured in model coordinates, so it multiplies from the right. If no button case
  // matched it is still the identity, and the comparison below answers false.
  Matrix modelview = frustum.modelview * change;
  if (modelview == frustum.modelview || !modelview.isValid()) return false;
  frustum.modelview = modelview;
  updateMatrices();
  return true;
}

}  // namespace KolvaCpp
