// IsoRender: the iso-surface of a box of scalar samples. The samples are
// uploaded once per data version into a 3-D texture; marching cubes then
// runs slab by slab in doWork, reading the samples back from the texture's
// pixel buffer, within a vertex budget per step; the triangles are drawn
// progressively within a second budget per frame, lit by a head light,
// with normals from the texture's gradient in the vertex shader and
// separate front and back materials.
//
// The iso value: one given through setIsoValue (the panel, a meta file's
// threshold) is kept across later data versions; a render never given one
// takes its sample type's default (127 for bytes, the middle of the value
// range for floats) at each new version.
//
// Frame protocol (see Render): setData takes every new version of a
// one-component result and restarts the extraction; doWork runs one slab
// and answers true while slabs remain; glRender draws the next batches and
// answers true while batches remain; restartDraw starts the drawing again
// at the first batch.
//
// Ownership: the render owns its texture, shader and triangle batches.
// Threading: message thread, inside the canvas's context; the QueryData is
// read only under its mutex, during the version test and the upload; the
// extraction reads the GPU copy and takes no lock.
#ifndef KOLVA_APPKIT_RENDER_ISORENDER_H
#define KOLVA_APPKIT_RENDER_ISORENDER_H

#include <cstdint>
#include <memory>

#include "appkit/render/kolva_render.h"
#include "appkit/utils/kolva_marchingcube.h"
#include "appkit/utils/kolva_palette.h"
#include "kernel/core/kolva_geometry.h"

namespace KolvaCpp {

class QueryData;
class Shader;
class Texture;

extern const char* const kIsoVertexShader;
extern const char* const kIsoFragmentShader;

class IsoRender : public Render {
 public:
  // marchingCubeBudget: vertices extracted per doWork step; drawBudget:
  // vertices drawn per frame (0: no limit for either). A new texture, no
  // work, iso value 0, a random surface colour (KolvaRandom).
  IsoRender(GLState* gl, int marchingCubeBudget, int drawBudget);
  ~IsoRender() override;

  // False for a version already taken or data without one-component
  // samples; otherwise the samples are uploaded (a failed upload keeps the
  // previous surface and answers false), the extraction starts again from
  // the first slab with the iso value in force (see above), and true.
  bool setData(std::shared_ptr<QueryData> data) override;

  // One slab of marching cubes; true when another slab follows.
  bool doWork(std::shared_ptr<Camera> camera) override;

  // The next frame draws from the first batch again.
  void restartDraw() override { drawnBatches = 0; }

  // Draws the batches not drawn since the last restart, within the draw
  // budget (whole batches), lit from the camera's eye; true while batches
  // remain. Leaves lighting and depth testing on, face culling and two-sided
  // lighting off.
  bool glRender(std::shared_ptr<Camera> camera) override;

  // Gives the iso value; when it differs from the one in force and data was
  // taken, the extraction starts again from the first slab. Before data it
  // is only stored. Returns the iso value in force afterwards.
  double setIsoValue(double v);

  // Front diffuse (r, g, b, a), back diffuse (r/2, g/2, b/2, a).
  void setColor(float r, float g, float b, float a);

  // The field texture's range: (0, 255) for bytes, its value range for
  // floats, (0, 0) before data or for any other type.
  void getRange(double& minimum, double& maximum) const;

  // Plans the slabs over a grid of X x Y x Z samples: as many x-planes of
  // cells per step as the marching-cube budget allows (at least one, at
  // most all), drawing and extraction from the start, batches emptied. With
  // reset, an iso value never given becomes the sample type's default.
  // Nothing while a dimension is 0.
  void scheduleSlabs(int X, int Y, int Z, bool reset);

  double getIsoValue() const { return isoValue; }
  const Material& getFrontMaterial() const { return frontMaterial; }

  int32_t marchingCubeBudget;              // vertices per doWork step; 0 no limit
  int32_t drawBudget;                      // vertices per frame; 0 no limit
  Matrix position;                         // the unit cube of the data in sample coordinates
  int32_t takenMajor = 0, takenMinor = 0;  // version last taken
  MarchingCubeBase marchingCube;           // batch size 16384 and the finished batches
  int32_t drawnBatches = 0;                // the next batch to draw
  Point3d from{1e18, 1e18, 1e18};          // slab of grid indices; from > to: no work
  Point3d to{-1e18, -1e18, -1e18};
  double isoValue = 0;
  bool isoGiven = false;  // setIsoValue was called: the value survives new data
  std::shared_ptr<Texture> fieldTexture;
  std::shared_ptr<Shader> shader;
  Material frontMaterial, backMaterial;
  bool noData = true;  // no data taken yet

 private:
  template <typename T>
  bool runSlab(const void* samples);
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_RENDER_ISORENDER_H
