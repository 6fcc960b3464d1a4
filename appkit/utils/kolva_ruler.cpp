/*
 * Draws a measuring bar over the canvas and labels it in world units. glRender picks one of three
 * drawing methods from the settings, and each follows the same path: beginDrawing measures the
 * canvas side through the camera and switches to pixel coordinates, the bar and labels are drawn,
 * and endDrawing resets the render state. Label objects are created on first use and given new
 * text on later frames, because the measured length changes with the camera.
 */
#include "appkit/utils/kolva_ruler.h"

#include <cmath>
#include <vector>

#include "appkit/camera/kolva_camera.h"
#include "appkit/utils/kolva_font.h"
#include "kernel/core/kolva_stringtree.h"
#include "kernel/core/kolva_utils.h"
#include "opengl/kolva_gl.h"

namespace KolvaCpp {

namespace {

// The filled rectangle (x0, y0)-(x1, y1) at z = 0 in one colour.
void fillRect(GLState& gl, double x0, double y0, double x1, double y1, const Color& c) {
  // The corners go round the outline in order, and the same colour is repeated for each of the
  // four.
  const float p[12] = {float(x0), float(y0), 0, float(x1), float(y0), 0,
                       float(x1), float(y1), 0, float(x0), float(y1), 0};
  const float colors[16] = {c.r, c.g, c.b, c.a, c.r, c.g, c.b, c.a, c.r, c.g, c.b, c.a, c.r, c.g, c.b, c.a};
  gl.drawQuad(p, nullptr, colors, nullptr, 0);
}

// A whole number as the "%d" label would show it.
std::string wholeNumber(double v) { return Utils::format("%.0f", v); }

}  // namespace

// Sharing the no-node branch keeps the defaults of a new ruler and of a reset one the same.
Ruler::Ruler() { readSettings(nullptr); }

Ruler::~Ruler() = default;

void Ruler::readSettings(const std::shared_ptr<StringTree>& node) {
  // These defaults differ from those of a node with no attributes, which gives an enabled,
  // horizontal precision ruler.
  if (!node) {
    enabled = false;
    bottom = left = true;
    horizontal = false;
    precision = false;
    color = Color(0, 0, 1, 0.5f);
    altColor = Color(1, 1, 0, 0.5f);
    units = "pixels";
    width = 10;
    height = 200;
    size = 20;
    unitsPerPixel = 1;
    return;
  }
  std::string position = node->readString("position", "bottom left");
  // Substring tests, so word order is free; a text without "bottom" means top, and one without
  // "left" means right.
  bottom = Utils::contains(position, "bottom");
  left = Utils::contains(position, "left");
  horizontal = Utils::contains(node->readString("orientation", "horizontal"), "horizontal");
  precision = node->readString("type", "precision") == "precision";
  // Only the exact text "false" disables the ruler; any other value enables it.
  enabled = node->readString("enabled", "true") != "false";
  color.fromString(node->readString("color", "0.0 0.0 1.0 0.5"));
  altColor.fromString(node->readString("alt_color", "1.0 1.0 0.0 0.5"));
  units = node->readString("units", "pixels");
  // The default extents swap with the orientation, so horizontal has to be read first.
  width = Utils::toInt(node->readString("width", horizontal ? "200" : "10"));
  height = Utils::toInt(node->readString("height", horizontal ? "10" : "200"));
  size = Utils::toInt(node->readString("size", "20"));
  unitsPerPixel = Utils::toFloat(node->readString("units_per_pixel", "1.0"));
}

void Ruler::glRender(GLState& gl, int canvasWidth, int canvasHeight, const std::shared_ptr<Camera>& camera) {
  if (!enabled || !camera) return;
  if (!precision) {
    drawScale(gl, canvasWidth, canvasHeight, camera);
  } else if (horizontal) {
    drawHorizontal(gl, canvasWidth, canvasHeight, camera);
  } else {
    drawVertical(gl, canvasWidth, canvasHeight, camera);
  }
}

float Ruler::beginDrawing(GLState& gl, int W, int H, const Camera& camera, bool alongX) {
  const Frustum& f = camera.frustum;
  // The product takes world points to window pixels, so its inverse takes canvas corners back to
  // the world. Two corners of one side, W or H pixels apart, then give that side's world length.
  Matrix toWorld = (f.getViewportMatrix() * f.projection * f.modelview).invert();
  Point3d p0 = toWorld.transformPoint(Point3d(0, 0, 0));
  Point3d p1 = toWorld.transformPoint(alongX ? Point3d(W, 0, 0) : Point3d(0, H, 0));
  float D = static_cast<float>(p0.distance(p1));

  gl.setViewport(Viewport(0, 0, W, H));
  // Swapping the bounds moves the origin to the chosen corner, so the drawing methods use the same
  // coordinates for all four. It also mirrors the axes, which is why every label gets flipX and
  // flipY.
  gl.loadMatrix(Matrix::orthographic(left ? 0 : W, left ? W : 0, bottom ? 0 : H, bottom ? H : 0, 0, 1), true);
  gl.loadMatrix(Matrix(), false);
  gl.setEnabled(GLState::DepthTest, false);
  gl.setEnabled(GLState::Lighting, false);
  gl.setEnabled(GLState::Blending, true);
  return D;
}

// Sets fixed values instead of restoring earlier ones. Every way out of a drawing method has to
// pass through here, or later drawing would run without depth test and lighting.
void Ruler::endDrawing(GLState& gl) {
  gl.setEnabled(GLState::Blending, false);
  gl.setEnabled(GLState::DepthTest, true);
  gl.setEnabled(GLState::Lighting, true);
}

void Ruler::drawHorizontal(GLState& gl, int W, int H, const std::shared_ptr<Camera>& camera) {
  float D = beginDrawing(gl, W, H, *camera, true);
  const double w = width, h = height;
  fillRect(gl, 10, 10, w + 10, h + 10, color);
  gl.setColor(color);
  // The end ticks run 20 pixels past the bar, whose far edge is at h + 10.
  gl.drawLine(Point3d(10, 10, 0), Point3d(10, h + 30, 0));
  gl.drawLine(Point3d(w + 10, 10, 0), Point3d(w + 10, h + 30, 0));

  // World length per pixel times bar length: with D = 400 on an 800 pixel canvas, a 200 pixel bar
  // shows 100.00 at one unit per pixel.
  float v = D / W * width * unitsPerPixel;
  std::string text = Utils::format("%.2f", v) + " " + units;
  // The sum is widened to 64 bits so that it cannot overflow an int; the division drops any half
  // pixel.
  Point3d at(static_cast<double>((static_cast<int64_t>(width) + 10) / 2), 20, 0);
  if (!label) {
    label = std::make_shared<FontRender>(text, at, static_cast<float>(size), 0);
  } else {
    label->setText(text);
    label->setPosition(at);
  }
  // Comes after the text and position are set, so that centring works with this frame's values.
  label->centerHorizontally();
  label->textColor = color;
  label->flipY = !bottom;
  label->flipX = !left;
  label->glRender(gl);
  endDrawing(gl);
}

void Ruler::drawVertical(GLState& gl, int W, int H, const std::shared_ptr<Camera>& camera) {
  float D = beginDrawing(gl, W, H, *camera, false);
  float v = D / H * height * unitsPerPixel;
  std::string text = Utils::format("%.2f", v) + " " + units;
  if (!label) {
    label = std::make_shared<FontRender>(text, Point3d(10, 10, 0), static_cast<float>(size), 0);
  } else {
    label->setText(text);
  }
  label->textColor = color;
  label->flipY = !bottom;
  label->flipX = !left;

  // The bar starts beyond the label, so the label must exist before its height is read. A height
  // of 20 puts the bar's start at 30.
  const double w = width, h = height, L = static_cast<double>(label->height) + 10;
  fillRect(gl, 10, L, w + 10, L + h, color);
  gl.setColor(color);
  gl.drawLine(Point3d(10, L, 0), Point3d(w + 30, L, 0));
  gl.drawLine(Point3d(10, L + h, 0), Point3d(w + 30, L + h, 0));
  label->glRender(gl);
  endDrawing(gl);
}

bool Ruler::scaleSteps(double span, double& step, int& count) {
  step = 0;
  count = 0;
  // Below 3 units no whole-unit step of 1, 2 or 5 fits the bar twice (the
  // doubling would start from 0, or the step would round to 0).
  if (!std::isfinite(span) || !(span >= 3)) return false;
  // Ends as the smallest power of ten not below span, so the search starts from a tenth of it.
  double p = 1;
  while (p < span) p *= 10;
  double v = std::floor(p / 10);
  while (3 * v <= span) v *= 2;
  // For span 100, v goes 10, 20, 40 and stops as 120 exceeds 100, giving step 20 and count 5. For
  // span 25, v stays at 10, giving step 5 and count 5. The halving is what yields the steps of 5,
  // and 2 to 5 steps fit the bar.
  step = std::floor(v / 2);
  count = static_cast<int>(span / step);
  return true;
}

void Ruler::drawScale(GLState& gl, int W, int H, const std::shared_ptr<Camera>& camera) {
  float D = beginDrawing(gl, W, H, *camera, horizontal);
  // Must be the same canvas side that beginDrawing measured, or D / ext would mix the two
  // directions.
  const int ext = horizontal ? W : H;
  const double len = horizontal ? width : height;
  const double across = horizontal ? static_cast<double>(height) + 10 : static_cast<double>(width) + 10;
  // One piece of the bar from t0 to t1 along its direction.
  auto piece = [&](double t0, double t1, const Color& c) {
    if (horizontal) {
      fillRect(gl, t0, 10, t1, across, c);
    } else {
      fillRect(gl, 10, t0, across, t1, c);
    }
  };

  float S = D / ext * static_cast<float>(len) * unitsPerPixel;
  double step;
  int count;
  // A span too short for whole steps gets a plain bar without labels.
  if (!scaleSteps(S, step, count)) {
    piece(10, 10 + len, color);
    endDrawing(gl);
    return;
  }
  // Converts the step back to pixels, the reverse of S. With D = 400, ext = 800 and a 200 pixel
  // bar, step 20 becomes 40 pixels and five segments fill the bar; in general the segments can end
  // short of it by less than one step.
  float seg = static_cast<float>(step * ext / D / unitsPerPixel);
  float half = seg / 2;

  piece(10, 10 + half, altColor);
  piece(10 + half, 10 + seg, color);
  // Starts with altColor at j = 1, so the alternation carries on from the second half piece.
  for (int j = 1; j < count; ++j) piece(10 + j * seg, 10 + (j + 1) * seg, j % 2 ? altColor : color);

  std::vector<std::string> texts;
  std::vector<Point3d> positions;
  auto addLabel = [&](const std::string& text, double e) {
    texts.push_back(text);
    if (horizontal) {
      // Offsets leave out the 10 pixel margin, which the box below includes. A bar on the right
      // has its x axis mirrored, so the offset counts from the other end.
      positions.emplace_back(left ? e : width - e, 0, 0);
    } else {
      positions.emplace_back(0, bottom ? height - e : e, 0);
    }
  };
  const double halfStep = std::floor(step / 2);
  // Zero sits at the end of the first segment, with the halved part counting down to it. Step 20
  // with count 5 gives 20, 10, then 0 with the units, 20, 40, 60 and 80.
  for (int k = 0; k < 2; ++k) addLabel(wholeNumber((2 - k) * halfStep), k * half);
  for (int j = 1; j <= count; ++j) {
    std::string text = wholeNumber((j - 1) * step);
    if (j == 1) text += " " + units;
    addLabel(text, j * seg);
  }

  if (!scaleLabels) {
    const double w = width, h = height;
    Box3d box = horizontal ? Box3d(10, h + 10, 0, w + 10, h + size + 10, 0)
                           : Box3d(w + 20, 10, 0, w + 138, h + 10, 0);
    scaleLabels = std::make_shared<MultiFontRender>(texts, box, positions, static_cast<float>(size),
                                                    (horizontal || left) ? 1 : 2, 0);
  } else {
    // Zooming changes both the step and the spacing, so texts and positions are replaced together
    // and keep equal lengths.
    scaleLabels->setTexts(texts, positions);
  }
  scaleLabels->textColor = color;
  scaleLabels->flipY = !bottom;
  scaleLabels->flipX = !left;
  scaleLabels->glRender(gl);
  endDrawing(gl);
}

}  // namespace KolvaCpp
