/*
 * Turns strings into images through a platform font peer and shows them as textured quads. Both
 * renderers keep the rendered image in a texture and use dirty to decide when to make it again, so
 * glRender normally only draws. FontRender shows the used part of an image of fixed size, while
 * MultiFontRender makes an image as large as its box and shows all of it.
 */
#include "appkit/utils/kolva_font.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "gui/kolva_peer.h"
#include "kernel/image/kolva_image.h"
#include "opengl/kolva_gl.h"
#include "opengl/kolva_texture.h"

namespace KolvaCpp {

namespace {

// The quad from (x0, y0) to (x1, y1) at z = 0, corners counter-clockwise
// from the lower left, with the flips applied.
void quadCorners(const Point3d& p0, const Point3d& p1, bool flipX, bool flipY, float out[12]) {
  double xa = p0.x, xb = p1.x, ya = p0.y, yb = p1.y;
  // Swapping the ends mirrors the picture, because the texture coordinates keep their corner
  // order.
  if (flipX) std::swap(xa, xb);
  if (flipY) std::swap(ya, yb);
  const double c[4][2] = {{xa, ya}, {xb, ya}, {xb, yb}, {xa, yb}};
  for (int i = 0; i < 4; ++i) {
    out[i * 3 + 0] = static_cast<float>(c[i][0]);
    out[i * 3 + 1] = static_cast<float>(c[i][1]);
    out[i * 3 + 2] = 0;
  }
}

// Background (when asked) and the textured quad.
void drawTextQuad(GLState& gl, Texture& texture, const float corners[12], bool background,
                  const Color& backgroundColor, const float texCoords[8]) {
  if (background) {
    const Color& c = backgroundColor;
    const float colors[16] = {c.r, c.g, c.b, c.a, c.r, c.g, c.b, c.a, c.r, c.g, c.b, c.a, c.r, c.g, c.b, c.a};
    gl.drawQuad(corners, nullptr, colors, nullptr, 0);
  }
  // A texture that cannot be bound would leave a plain quad in the current
  // colour: draw nothing instead.
  if (!texture.bind(0)) return;
  gl.drawQuad(corners, nullptr, nullptr, texCoords, 2);
  texture.unbind(0);
}

// A pixel extent as an int: truncated toward zero; -1 (no image) when it is
// not a number an int holds.
int pixelExtent(double v) {
  // Written as negated comparisons so that NaN, which fails every comparison, is refused too. A
  // value of 99.7 gives 99 and -0.5 gives 0.
  if (!(v > -1) || !(v < static_cast<double>(std::numeric_limits<int>::max()))) return -1;
  return static_cast<int>(v);
}

}  // namespace

// ---- Font -------------------------------------------------------------------

Font::Font(float fontHeight, int style) : peer(createFontPeer(fontHeight, style)) {}

Font::~Font() = default;

// Without a peer the text measures 0 and the render calls return no image, so callers need no
// check of their own.
int Font::getTextWidth(const std::string& text) { return peer ? peer->getTextWidth(text) : 0; }

int Font::getTextHeight(const std::string& text) { return peer ? peer->getHeight(text) : 0; }

std::shared_ptr<Image> Font::renderText(const std::string& text, const Color& color, int width, int height) {
  if (!peer) return nullptr;
  return peer->renderText(text, color.r, color.g, color.b, color.a, width, height);
}

std::shared_ptr<Image> Font::renderTexts(const std::vector<std::string>& texts, const Color& color,
                                         const std::vector<Point3d>& positions, int justification, int width,
                                         int height) {
  if (!peer) return nullptr;
  return peer->renderTexts(texts, color.r, color.g, color.b, color.a, positions, justification, width,
                           height);
}

// ---- FontRender -------------------------------------------------------------

FontRender::FontRender(const std::string& text_, const Box3d& box, float fontHeight, int style)
    : Font(fontHeight, style),
      position(box.p1),
      corner(box.p2),
      text(text_),
      texture(std::make_shared<Texture>()) {
  // Only the measured size is stored here; the quad keeps the given box, and the text is stretched
  // to fill it.
  width = getTextWidth(text);
  height = getTextHeight(text);
}

FontRender::FontRender(const std::string& text_, const Point3d& position_, float fontHeight, int style)
    : Font(fontHeight, style), position(position_), text(text_), texture(std::make_shared<Texture>()) {
  width = getTextWidth(text);
  height = getTextHeight(text);
  corner = position + Point3d(width, height, 0);
}

FontRender::~FontRender() = default;

void FontRender::setText(const std::string& text_) {
  text = text_;
  width = getTextWidth(text);
  height = getTextHeight(text);
  dirty = true;
  // The corner follows from the measured size, so a box given to the constructor is lost once the
  // text changes.
  corner = position + Point3d(width, height, 0);
}

void FontRender::setPosition(const Point3d& p) {
  // The image does not depend on the position, so dirty stays as it is and nothing is rendered
  // again.
  position = p;
  corner = p + Point3d(width, height, 0);
}

void FontRender::centerHorizontally() {
  // Moves the quad so that its old left edge becomes its middle: 200 to 300 becomes 150 to 250 for
  // a width of 100. Each call shifts it again, and a later setText grows from the shifted left
  // edge, so new text has to be centred afresh from its anchor.
  double half = width / 2;
  position.x -= half;
  corner.x -= half;
}

void FontRender::glRender(GLState& gl) {
  if (dirty) {
    // The colour becomes part of the image, so a new textColor shows only once the text is
    // rendered again. On failure dirty stays set: nothing is drawn and the next frame tries again.
    std::shared_ptr<Image> image = renderText(text, textColor, kImageWidth, kImageHeight);
    if (!image) return;
    if (!texture->uploadImage(image, false)) return;
    dirty = false;
  }
  float corners[12];
  quadCorners(position, corner, flipX, flipY, corners);
  // The text fills only part of the image; a width of a quarter of kImageWidth gives s = 0.25,
  // which keeps the empty rest off the quad.
  const float s = static_cast<float>(width) / kImageWidth, t = static_cast<float>(height) / kImageHeight;
  const float texCoords[8] = {0, 0, s, 0, s, t, 0, t};
  drawTextQuad(gl, *texture, corners, background, backgroundColor, texCoords);
}

// ---- MultiFontRender --------------------------------------------------------

MultiFontRender::MultiFontRender(const std::vector<std::string>& texts_, const Box3d& box_,
                                 const std::vector<Point3d>& positions_, float fontHeight, int justification_,
                                 int style_)
    : Font(fontHeight, style_),
      box(box_),
      texts(texts_),
      positions(positions_),
      texture(std::make_shared<Texture>()),
      justification(justification_),
      style(style_) {
  // Texts and positions are paired by index, so the surplus of the longer list is dropped.
  // setTexts instead ignores lists of unequal length and keeps the old ones.
  size_t n = std::min(texts.size(), positions.size());
  texts.resize(n);
  positions.resize(n);
}

MultiFontRender::~MultiFontRender() = default;

void MultiFontRender::setTexts(const std::vector<std::string>& texts_,
                               const std::vector<Point3d>& positions_) {
  if (texts_.size() != positions_.size()) return;
  texts = texts_;
  positions = positions_;
  dirty = true;
}

void MultiFontRender::glRender(GLState& gl) {
  if (dirty) {
    // Both edges count as pixels, so a box from 0 to 99 is 100 wide. An extent that does not fit
    // an int draws nothing and leaves dirty set.
    int w = pixelExtent(box.p2.x - box.p1.x + 1), h = pixelExtent(box.p2.y - box.p1.y + 1);
    if (w < 0 || h < 0) return;
    std::shared_ptr<Image> image = renderTexts(texts, textColor, positions, justification, w, h);
    if (!image) return;
    if (!texture->uploadImage(image, false)) return;
    dirty = false;
  }
  float corners[12];
  quadCorners(box.p1, box.p2, flipX, flipY, corners);
  const float texCoords[8] = {0, 0, 1, 0, 1, 1, 0, 1};
  drawTextQuad(gl, *texture, corners, background, backgroundColor, texCoords);
}

}  // namespace KolvaCpp
