// Text drawn as textured quads. Font measures and renders text through the
// toolkit's font peer into RGBA images (rows bottom first, transparent
// around the text); FontRender is one text at a place in the scene,
// MultiFontRender several texts at pixel positions in one rectangle. The
// image is rendered and uploaded again only when the text changes; every
// other frame binds the texture and draws the quad.
//
// The renders switch no OpenGL state besides their texture: callers switch
// blending on when the transparent parts must let the scene show through.
//
// Ownership: a Font owns its peer; the renders own their textures and are
// held by shared pointer. Threading: message thread only; glRender needs
// the canvas's OpenGL context current. Construction needs no context.
#ifndef KOLVA_APPKIT_UTILS_FONT_H
#define KOLVA_APPKIT_UTILS_FONT_H

#include <memory>
#include <string>
#include <vector>

#include "kernel/core/kolva_geometry.h"

namespace KolvaCpp {

class FontPeer;
class GLState;
class Image;
class Texture;

class Font {
 public:
  // A font of the height in pixels and the toolkit's style flags (bold 1,
  // italic 2, underlined 4), through createFontPeer. Without a toolkit
  // font the text measures 0 and renders no image.
  Font(float fontHeight, int style);
  // Deletes the peer.
  virtual ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // Width of the text in pixels.
  virtual int getTextWidth(const std::string& text);
  // The font's height in pixels; the text does not matter.
  virtual int getTextHeight(const std::string& text);
  // width x height RGBA pixels, the text at the lower left in the colour.
  // The peer refills the same image at every call: upload or copy it before
  // the next. Null when the peer cannot render.
  virtual std::shared_ptr<Image> renderText(const std::string& text, const Color& color, int width,
                                            int height);
  // As renderText with text i drawn with its upper-left point at
  // positions[i] (x right, y down from the top edge), aligned by the
  // toolkit's justification flags (1 left, 2 right).
  virtual std::shared_ptr<Image> renderTexts(const std::vector<std::string>& texts, const Color& color,
                                             const std::vector<Point3d>& positions, int justification,
                                             int width, int height);

 private:
  std::unique_ptr<FontPeer> peer;
};

// One text in the scene, on the quad from position (lower left) to corner
// (upper right), z not used. Rendered into a 512 x 256 image of which only
// the lower-left width x height pixels are shown: longer texts are cut.
class FontRender : public Font {
 public:
  using Ptr = std::shared_ptr<FontRender>;

  // The quad is the box as given, whatever the text's size.
  FontRender(const std::string& text, const Box3d& box, float fontHeight, int style);
  // The quad is position .. position + (text width, font height, 0).
  FontRender(const std::string& text, const Point3d& position, float fontHeight, int style);
  ~FontRender() override;

  // New text: measured again, corner = position + (width, height, 0), the
  // image rendered again at the next glRender.
  void setText(const std::string& text);
  // position = p, corner = p + (width, height, 0).
  void setPosition(const Point3d& p);
  // Moves the quad left by half the text width (whole pixels, so texels
  // stay on pixels), centring the text on its former left edge.
  void centerHorizontally();

  // Renders and uploads the image when dirty (nothing drawn, still dirty,
  // when that fails), then draws the background quad (when set) and the
  // text quad, flipped as asked.
  void glRender(GLState& gl);

  Point3d position;  // lower-left corner
  Point3d corner;    // upper-right corner
  int width = 0;     // text width in pixels
  int height = 0;    // font height in pixels
  Color textColor{1, 1, 1, 1};
  bool background = false;
  Color backgroundColor{1, 1, 1, 1};
  bool dirty = true;
  std::string text;
  std::shared_ptr<Texture> texture;
  bool flipY = false;  // swap the quad's bottom and top
  bool flipX = false;  // swap the quad's left and right

  static const int kImageWidth = 512;
  static const int kImageHeight = 256;
};

// Several texts rendered into one image covering the rectangle box.p1 ..
// box.p2 (one image pixel a unit), each with its upper-left point at its
// pixel position in the image.
class MultiFontRender : public Font {
 public:
  using Ptr = std::shared_ptr<MultiFontRender>;

  // Lists of different lengths are cut to the shorter one.
  MultiFontRender(const std::vector<std::string>& texts, const Box3d& box,
                  const std::vector<Point3d>& positions, float fontHeight, int justification, int style);
  ~MultiFontRender() override;

  // Replaces both lists and marks the image for rendering; lists of
  // different lengths change nothing.
  void setTexts(const std::vector<std::string>& texts, const std::vector<Point3d>& positions);

  // As FontRender::glRender, with an image of (int)(x1 - x0 + 1) x
  // (int)(y1 - y0 + 1) pixels shown whole.
  void glRender(GLState& gl);

  Box3d box;
  Color textColor{1, 1, 1, 1};
  bool background = false;
  Color backgroundColor{1, 1, 1, 1};
  bool dirty = true;
  std::vector<std::string> texts;
  std::vector<Point3d> positions;
  std::shared_ptr<Texture> texture;
  bool flipY = false;
  bool flipX = false;
  int justification;  // 1 left, 2 right
  int style;
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_UTILS_FONT_H
