// Ruler: a screen overlay that shows how long a stretch of the screen is in
// world units, measured through the camera's current matrices so that it
// follows zooming. Two types: "precision" (a bar with end ticks and one
// label "%.2f units") and the scale type (a bar of alternating colours with
// a whole-number label at every segment boundary, the first segment
// halved). The bar sits 10 pixels from the chosen corner of the canvas.
//
// Ownership: the viewer owns one Ruler; the ruler owns its labels (made at
// the first draw of their type). Threading: message thread only; glRender
// runs with the canvas's OpenGL context current.
#ifndef KOLVA_APPKIT_UTILS_RULER_H
#define KOLVA_APPKIT_UTILS_RULER_H

#include <memory>
#include <string>

#include "kernel/core/kolva_geometry.h"

namespace KolvaCpp {

class Camera;
class FontRender;
class GLState;
class MultiFontRender;
class StringTree;

class Ruler {
 public:
  // The settings of readSettings without a node; no labels yet.
  Ruler();
  virtual ~Ruler();
  Ruler(const Ruler&) = delete;
  Ruler& operator=(const Ruler&) = delete;

  // Reads "position", "orientation", "type", "enabled", "color",
  // "alt_color", "units", "width", "height", "size" and "units_per_pixel"
  // from the node's attributes, each with its default when absent. Without
  // a node: disabled, bottom left, vertical, scale type, 10 x 200 pixels.
  // Labels already made are kept.
  void readSettings(const std::shared_ptr<StringTree>& node);

  // Draws the ruler over a canvas of the given size (nothing when disabled
  // or without a camera). Leaves the screen matrices on both stacks of gl,
  // blending off, depth test and lighting on.
  void glRender(GLState& gl, int canvasWidth, int canvasHeight, const std::shared_ptr<Camera>& camera);

  // The precision type along x and along y, and the scale type.
  virtual void drawHorizontal(GLState& gl, int canvasWidth, int canvasHeight,
                              const std::shared_ptr<Camera>& camera);
  virtual void drawVertical(GLState& gl, int canvasWidth, int canvasHeight,
                            const std::shared_ptr<Camera>& camera);
  virtual void drawScale(GLState& gl, int canvasWidth, int canvasHeight,
                         const std::shared_ptr<Camera>& camera);

  // The whole-unit step of the scale type for a bar showing span units
  // (1, 2 or 5 times a power of ten) and the number of steps on the bar;
  // false, with step and count 0, for a span below 3 or not finite.
  static bool scaleSteps(double span, double& step, int& count);

  bool enabled = false;
  bool horizontal = false;
  bool bottom = true;
  bool left = true;
  bool precision = false;
  int width = 10;    // bar extent along x in pixels
  int height = 200;  // bar extent along y in pixels
  Color color{0, 0, 1, 0.5f};
  Color altColor{1, 1, 0, 0.5f};
  std::string units = "pixels";
  float unitsPerPixel = 1;
  std::shared_ptr<FontRender> label;
  std::shared_ptr<MultiFontRender> scaleLabels;
  int size = 20;  // label font height in pixels

 private:
  // The world length of the canvas's width (horizontal) or height at
  // window depth 0; then the screen matrices with the origin in the chosen
  // corner, depth test and lighting off, blending on.
  float beginDrawing(GLState& gl, int canvasWidth, int canvasHeight, const Camera& camera, bool alongX);
  void endDrawing(GLState& gl);
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_UTILS_RULER_H
