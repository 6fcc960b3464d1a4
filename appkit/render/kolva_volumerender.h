// VolumeRender: a box of scalar samples shown as a semi-transparent cloud.
// The samples go into a 3-D texture; a shader maps each through the
// render's palette (whose alpha is the opacity) and the volume is drawn as
// parallel textured slices blended back to front.
//
// Plain results: slices facing the viewer, a bounded number per frame (about
// `budget` samples' worth), so a large volume builds up over several frames
// between restarts. Kd-tree results: every leaf block inside the query box
// has its own 3-D texture (cached in the node) and is drawn with slices
// across the axis closest to the view direction, far blocks first; every
// frame draws the whole tree.
//
// Frame protocol (see Render): setData takes every new version of a plain
// one-component result (logging "setData started dims(%d %d %d)...", then
// "setData success in %d msec!" or "setData failed!", category "VR") and
// answers true for a kd-tree result on every call; glRender answers true
// while slices remain; restartDraw starts again at the far end; doWork
// keeps the base behaviour.
//
// Ownership and threading as SliceRender.
#ifndef KOLVA_APPKIT_RENDER_VOLUMERENDER_H
#define KOLVA_APPKIT_RENDER_VOLUMERENDER_H

#include <cstdint>
#include <memory>

#include "appkit/render/kolva_render.h"
#include "appkit/render/kolva_render_helpers.h"
#include "kernel/core/kolva_geometry.h"
#include "kolvaio/kolva_foundation.h"

namespace KolvaCpp {

class KdNode;
class QueryData;
class Shader;
class Texture;

extern const char* const kVolumeVertexShader;
extern const char* const kVolumeFragmentShader;

class VolumeRender : public Render {
 public:
  // budget: samples drawn per frame (0: no limit). Palette Gray, identity
  // position, taken version (-1, -1), nothing drawn, no textures.
  VolumeRender(GLState* gl, int budget);
  ~VolumeRender() override;

  // A kd-tree result: the field texture goes, matrix and version are taken,
  // the QueryData is kept; true. A plain result: false for a version
  // already taken, an image without samples or of more than one component;
  // otherwise the samples are uploaded (false after "setData failed!",
  // keeping the previous picture) and drawing restarts. The QueryData mutex
  // is held throughout.
  bool setData(std::shared_ptr<QueryData> data) override;

  // Starts the next frame's slices again at the far end.
  void restartDraw() override { drawn = 0; }

  // Draws the next slices (plain) or the whole tree (kd-tree) with blending
  // on and depth writes and lighting off, all three restored (lighting on)
  // afterwards. True while slices of the plain volume remain.
  bool glRender(std::shared_ptr<Camera> camera) override;

  // Shader in use with its samplers on units 0 and 1, the palette uploaded
  // afresh and bound to unit 1.
  void bindPaletteShader();

  // Draws up to the budget's share of the view-aligned slices of the texture
  // (object coordinates are its sample coordinates), starting after the
  // `counter` slices already drawn since the restart and counting on in it;
  // true while slices remain.
  bool drawViewAlignedSlices(Shader& shader, int budget, Texture& texture, GLState& gl, int64_t& counter);

  // Draws the node's leaves that meet the query box, the far child of every
  // split first; counter runs over the samples of the leaves met. True only
  // to stop the traversal (a budget used up). The caller holds the
  // QueryData mutex.
  bool drawKdNode(KdNode* node, int64_t& counter, const KolvaBox& queryBox, const Point3d& eye,
                  const Point3d& direction);

  // The slices of the texture across the axis closest to the view direction,
  // far side first, in the texture's sample coordinates.
  void drawAxisAlignedSlices(Texture& texture, Shader& shader, const Point3d& direction);

  int32_t budget;  // samples per frame; 0 no limit (always 0 in kd-tree mode)
  // Plain mode: slices drawn since the last restart. Kd-tree mode: the
  // sample count the last traversal reached.
  int64_t drawn = 0;
  Matrix position;                           // the volume's unit cube in sample coordinates
  int32_t takenMajor = -1, takenMinor = -1;  // version last taken
  std::shared_ptr<QueryData> kdData;         // the kd-tree result shown, or empty
  std::shared_ptr<Texture> paletteTexture;
  std::shared_ptr<Shader> shader;
  PaletteUpload paletteUpload;            // the entries the palette texture holds
  std::shared_ptr<Texture> fieldTexture;  // 3-D, plain mode
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_RENDER_VOLUMERENDER_H
