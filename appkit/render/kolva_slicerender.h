// SliceRender: the result of a slice query as one textured quad, or, for a
// kd-tree query, the leaves of its tree of blocks as one textured quad each.
// Scalar samples are coloured through the render's palette by a small
// shader (the palette's alpha becomes the fragment's alpha); samples of
// three or four 8-bit components are shown in their own colours.
//
// Frame protocol (see Render): setData takes every new version of a plain
// result and answers true for a kd-tree result on every call; glRender
// draws everything on every frame and always answers false; doWork and
// restartDraw keep the base behaviour.
//
// Ownership: the render shares the QueryData of a kd-tree result while it
// shows it, and owns its field and palette textures and its shader (their
// OpenGL names go through the texture deletion queue). Threading: message
// thread, inside the canvas's context; the QueryData is read only under its
// mutex, and in kd-tree mode for the whole drawing of the tree.
#ifndef KOLVA_APPKIT_RENDER_SLICERENDER_H
#define KOLVA_APPKIT_RENDER_SLICERENDER_H

#include <memory>

#include "appkit/render/kolva_render.h"
#include "appkit/render/kolva_render_helpers.h"
#include "kernel/core/kolva_geometry.h"

namespace KolvaCpp {

class Image;
class KdNode;
class QueryData;
class Shader;
class Texture;

// The slice shader's two stages: texture coordinate set 0 passed on, the
// clip vertex in eye space, the palette lookup of the red channel mapped by
// Min and Max.
extern const char* const kSliceVertexShader;
extern const char* const kSliceFragmentShader;

// Texture::uploadImage of the image into the texture; its success flag.
// verbose asks the texture to log its upload line.
bool uploadToTexture(const std::shared_ptr<Texture>& texture, const std::shared_ptr<Image>& image,
                     bool verbose);

class SliceRender : public Render {
 public:
  // Palette Gray, identity position, taken version (-1, -1), no textures,
  // no shader, no kd data.
  explicit SliceRender(GLState* gl);
  ~SliceRender() override;

  // A kd-tree result (a root in the QueryData): the field texture goes, the
  // matrix and version are taken, the QueryData is kept; true on every call.
  // A plain result: false for a version already taken (also when its upload
  // failed) or one without samples; otherwise the image is uploaded into
  // the field texture and true comes back on success (a failed upload keeps
  // the previous picture). The QueryData mutex is held throughout.
  bool setData(std::shared_ptr<QueryData> data) override;

  // Draws the slice (or the kd-tree's leaves inside the placed unit box) in
  // the current modelview, which maps the data set's sample coordinates.
  // Lighting is left off. In kd-tree mode depth testing is switched off for
  // the drawing and on again afterwards. Always false.
  bool glRender(std::shared_ptr<Camera> camera) override;

  // The palette lookup around a draw: shader in use with its samplers on
  // units 0 (field) and 1 (palette), the palette uploaded afresh and bound
  // to unit 1 (so a palette change shows on the next frame).
  void bindPaletteShader();
  // Stops the shader and unbinds the palette texture when they are active.
  void unbindPaletteShader();

  // Draws the node's leaves: split nodes drop their cached texture, leaves
  // upload their image once (kept in the node) and draw one quad over their
  // box. The caller holds the QueryData mutex.
  void drawKdNode(KdNode* node);

  Matrix position;                           // the slice's unit square in sample coordinates
  int32_t takenMajor = -1, takenMinor = -1;  // version last taken
  std::shared_ptr<QueryData> kdData;         // the kd-tree result shown, or empty
  std::shared_ptr<Texture> fieldTexture;     // the whole slice in plain mode
  std::shared_ptr<Texture> paletteTexture;   // the 256 palette entries, 1-D RGBA
  std::shared_ptr<Shader> shader;            // the slice shader, built on first use
  PaletteUpload paletteUpload;               // the entries the palette texture holds
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_RENDER_SLICERENDER_H
