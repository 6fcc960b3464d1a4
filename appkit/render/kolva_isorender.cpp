/*
 * Builds a triangle surface from a volume of samples and draws it, spreading both jobs over many
 * frames. The pair from and to marks the slab that the next doWork extracts, and drawnBatches
 * marks the first batch that glRender has still to draw. scheduleSlabs resets both, and new data
 * as well as a changed iso value go through it. Extraction fills marchingCube.batches while
 * drawing reads from it, so the first triangles can appear before the last slab is done. The field
 * texture serves both sides: its buffer feeds the extraction and its texels give the shader
 * normals.
 */
#include "appkit/render/kolva_isorender.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "appkit/camera/kolva_camera.h"
#include "appkit/render/kolva_render_helpers.h"
#include "db/query/kolva_query.h"
#include "kernel/image/kolva_image.h"
#include "kolvaio/kolva_foundation.h"
#include "opengl/kolva_gl.h"
#include "opengl/kolva_shader.h"
#include "opengl/kolva_texture.h"

namespace KolvaCpp {

// Vertices arrive as grid indices, so multiplying by texture_step, one over each dimension, gives
// texture coordinates, and one step moves by one sample. On an axis of 64 samples a vertex at
// index 10 compares the texels read at 9/64 and 11/64. Only the direction of this gradient
// matters, since it is normalized.
const char* const kIsoVertexShader =
    "uniform sampler3D texture_field;\n"
    "uniform vec3 texture_step;\n"
    "varying vec3 n;\n"
    "varying vec3 L;\n"
    "varying vec3 hv;\n"
    "float f(vec3 p) { return texture3D(texture_field, p).r; }\n"
    "void main()\n"
    "{\n"
    "  vec3 P = gl_Vertex.xyz * texture_step;\n"
    "  vec3 dx = vec3(texture_step.x, 0.0, 0.0);\n"
    "  vec3 dy = vec3(0.0, texture_step.y, 0.0);\n"
    "  vec3 dz = vec3(0.0, 0.0, texture_step.z);\n"
    "  vec3 normal = vec3(f(P + dx) - f(P - dx), f(P + dy) - f(P - dy), f(P + dz) - f(P - dz));\n"
    "  n = normalize(gl_NormalMatrix * normal);\n"
    "  L = normalize(gl_LightSource[0].position.xyz);\n"
    "  vec3 eye = vec3(gl_ModelViewMatrix * gl_Vertex);\n"
    "  hv = normalize((eye + L) / 2.0);\n"
    "  gl_Position = ftransform();\n"
    "}\n";

// The gradient points toward rising samples, which can lie on either side of the surface. A normal
// facing away from the light is therefore flipped, which keeps the diffuse term from going
// negative. The choice of material depends on gl_FrontFacing alone, not on the flip.
const char* const kIsoFragmentShader =
    "varying vec3 n;\n"
    "varying vec3 L;\n"
    "varying vec3 hv;\n"
    "void main()\n"
    "{\n"
    "  vec3 N = normalize(n);\n"
    "  float NdotL = dot(N, L);\n"
    "  if (NdotL < 0.0) { N = -N; NdotL = -NdotL; }\n"
    "  vec3 HV = normalize(hv);\n"
    "  float NdotHV = max(dot(N, HV), 0.0);\n"
    "  if (gl_FrontFacing)\n"
    "    gl_FragColor = gl_LightModel.ambient * gl_FrontMaterial.ambient\n"
    "      + gl_FrontMaterial.ambient * gl_LightSource[0].ambient\n"
    "      + gl_FrontMaterial.diffuse * gl_LightSource[0].diffuse * NdotL\n"
    "      + gl_FrontMaterial.specular * gl_LightSource[0].specular\n"
    "        * pow(NdotHV, gl_FrontMaterial.shininess);\n"
    "  else\n"
    "    gl_FragColor = gl_LightModel.ambient * gl_BackMaterial.ambient\n"
    "      + gl_BackMaterial.ambient * gl_LightSource[0].ambient\n"
    "      + gl_BackMaterial.diffuse * gl_LightSource[0].diffuse * NdotL\n"
    "      + gl_BackMaterial.specular * gl_LightSource[0].specular\n"
    "        * pow(NdotHV, gl_BackMaterial.shininess);\n"
    "}\n";

namespace {

// With this value in from and its negative in to, from exceeds to on each axis, which the first
// test of doWork takes as nothing left to extract.
const double kNoWork = 1e18;

}  // namespace

IsoRender::IsoRender(GLState* gl, int marchingCubeBudget_, int drawBudget_)
    : Render(gl), marchingCubeBudget(marchingCubeBudget_), drawBudget(drawBudget_) {
  marchingCube.batchSize = 16384;
  fieldTexture = std::make_shared<Texture>();
  const float r = float(KolvaRandom()), g = float(KolvaRandom()), b = float(KolvaRandom());
  frontMaterial.ambient = Color(0.1f, 0.1f, 0.1f, 1);
  frontMaterial.diffuse = Color(r, g, b, 1);
  frontMaterial.specular = Color(0.6f, 0.6f, 0.6f, 1);
  frontMaterial.emission = Color(0, 0, 0, 1);
  frontMaterial.shininess = 10;
  // Copied before the diffuse colour is replaced, so the two sides differ only in that colour;
  // setColor keeps the same halving.
  backMaterial = frontMaterial;
  backMaterial.diffuse = Color(r / 2, g / 2, b / 2, 1);
}

IsoRender::~IsoRender() {
  marchingCube.clear();
  shader.reset();
  fieldTexture.reset();
}

bool IsoRender::setData(std::shared_ptr<QueryData> data) {
  if (!shader) shader = std::make_shared<Shader>(kIsoVertexShader, kIsoFragmentShader);
  if (!data) return false;
  std::lock_guard<std::mutex> lock(data->mutex);
  if (data->version.major == takenMajor && data->version.minor == takenMinor) return false;
  // Recorded before the tests below, so a version with unusable samples or a failed upload is
  // turned away by the next call instead of being tried again on each frame.
  takenMajor = data->version.major;
  takenMinor = data->version.minor;
  if (!imageHasSamples(data->image) || data->image->ndtype != 1) return false;
  if (!fieldTexture->uploadImage(data->image, true)) return false;
  // Changed only after the upload succeeded, so that a surface kept after a failure also keeps its
  // own matrix.
  position = data->query2world;
  noData = false;
  scheduleSlabs(fieldTexture->dims[0], fieldTexture->dims[1], fieldTexture->dims[2], true);
  return true;
}

void IsoRender::scheduleSlabs(int X, int Y, int Z, bool reset) {
  if (X <= 0 || Y <= 0 || Z <= 0) return;
  int64_t planes = int64_t(X) - 1;
  // A cell yields at most 5 triangles, so 15 vertices, and a plane of cells is costed as Y * Z *
  // 15. With a budget of 1000000 and Y = Z = 64 that is 61440 per plane, so 16 planes per step.
  // The 64-bit product keeps large grids from overflowing.
  if (marchingCubeBudget != 0) planes = int64_t(marchingCubeBudget) / (int64_t(Z) * Y * 15);
  // At least one plane keeps the extraction moving when the budget is smaller than a single plane;
  // the upper bound is the index of the last plane, since X samples have X - 1 cells between them.
  planes = std::min<int64_t>(std::max<int64_t>(planes, 1), int64_t(X) - 1);
  drawnBatches = 0;
  from = Point3d(0, 0, 0);
  to = Point3d(double(planes), Y - 1, Z - 1);
  marchingCube.clear();
  if (!reset || isoGiven) return;
  if (fieldTexture->dtype == KOLVA_DTYPE_UINT8) {
    isoValue = 127;
  } else if (fieldTexture->dtype == KOLVA_DTYPE_FLOAT32) {
    isoValue = (fieldTexture->rangeMin + fieldTexture->rangeMax) / 2;
  } else {
    KolvaRaiseErrorHook(__FILE__, __LINE__, "false");
  }
}

double IsoRender::setIsoValue(double v) {
  // Set before the comparison, so giving the value already in force still protects it from the
  // default that a later data version would bring.
  isoGiven = true;
  if (v == isoValue) return isoValue;
  isoValue = v;
  if (!noData) scheduleSlabs(fieldTexture->dims[0], fieldTexture->dims[1], fieldTexture->dims[2], false);
  return isoValue;
}

void IsoRender::setColor(float r, float g, float b, float a) {
  frontMaterial.diffuse = Color(r, g, b, a);
  backMaterial.diffuse = Color(r / 2, g / 2, b / 2, a);
}

void IsoRender::getRange(double& minimum, double& maximum) const {
  minimum = maximum = 0;
  if (!fieldTexture) return;
  if (fieldTexture->dtype == KOLVA_DTYPE_UINT8) {
    maximum = 255;
  } else if (fieldTexture->dtype == KOLVA_DTYPE_FLOAT32) {
    minimum = fieldTexture->rangeMin;
    maximum = fieldTexture->rangeMax;
  }
}

template <typename T>
bool IsoRender::runSlab(const void* samples) {
  // The extractor of the sample type works on the render's one list of
  // batches, handed over and back.
  MarchingCube<T> extractor;
  extractor.batchSize = marchingCube.batchSize;
  extractor.batches.swap(marchingCube.batches);
  const bool ok = extractor.run(fieldTexture->dims[0], fieldTexture->dims[1], fieldTexture->dims[2],
                                static_cast<const T*>(samples), MarchingCube<T>::isoFor(isoValue), from, to);
  // Handed back even when run failed, because the list also holds the triangles of earlier slabs.
  marchingCube.batches.swap(extractor.batches);
  return ok;
}

bool IsoRender::doWork(std::shared_ptr<Camera> /*camera*/) {
  if (!from.isValid() || !to.isValid() || to.x < from.x || to.y < from.y || to.z < from.z) return false;
  const void* samples = fieldTexture->mapBuffer();
  if (!samples) KolvaRaiseErrorHook(__FILE__, __LINE__, "buffer");
  bool ok = false;
  if (samples && fieldTexture->components == 1) {
    if (fieldTexture->dtype == KOLVA_DTYPE_UINT8) {
      ok = runSlab<uint8_t>(samples);
    } else if (fieldTexture->dtype == KOLVA_DTYPE_FLOAT32) {
      ok = runSlab<float>(samples);
    } else if (fieldTexture->dtype == KOLVA_DTYPE_FLOAT64) {
      ok = runSlab<double>(samples);
    }
  }
  fieldTexture->unmapBuffer();
  const double thickness = double(int64_t(to.x - from.x));
  // The next slab starts on the plane where this one ended, so no cells between slabs are left
  // out. For 64 planes and a thickness of 16 the slabs are 0 to 16, 16 to 32, 32 to 48 and 48 to
  // 63, and the fourth call answers false.
  from.x = to.x;
  const double last = double(fieldTexture->dims[0]) - 1;
  if (ok && to.x < last) {
    to.x = std::min(to.x + thickness, last);
    return true;
  }
  // Reached after the last slab, and also when a slab failed or the sample type has no extractor;
  // the batches found so far can still be drawn.
  from = Point3d(kNoWork, kNoWork, kNoWork);
  to = Point3d(-kNoWork, -kNoWork, -kNoWork);
  return false;
}

bool IsoRender::glRender(std::shared_ptr<Camera> camera) {
  if (!shader) shader = std::make_shared<Shader>(kIsoVertexShader, kIsoFragmentShader);
  const int32_t* dims = fieldTexture->dims;
  if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0) return false;
  Point3d eye, d(0, 0, -1), up;
  if (camera) camera->frustum.modelview.getLookAt(eye, d, up);

  gl->setEnabled(GLState::Lighting, true);
  // The look direction runs into the scene, so its negative points back to the viewer: the default
  // (0, 0, -1) gives (0, 0, 1).
  gl->setLight(0, Point3d(-d.x, -d.y, -d.z), false);
  gl->setEnabled(GLState::TwoSidedLighting, true);
  gl->setFrontMaterial(frontMaterial);
  gl->setBackMaterial(backMaterial);
  fieldTexture->bind(0);
  gl->setEnabled(GLState::DepthTest, true);
  // Both sides must be rasterized for the back material to show.
  gl->setEnabled(GLState::CullFace, false);
  shader->use();
  shader->setUniform1i("texture_field", 0);
  shader->setUniform3f("texture_step", float(1.0 / dims[0]), float(1.0 / dims[1]), float(1.0 / dims[2]));
  gl->pushMatrix(false);
  gl->multMatrix(position, false);
  // Takes grid indices to the unit cube that position expects, the same division the vertex shader
  // uses for its texture coordinates.
  gl->multMatrix(Matrix::scale(1.0 / dims[0], 1.0 / dims[1], 1.0 / dims[2]), false);

  int64_t vertices = 0;
  const int32_t total = int32_t(marchingCube.batches.size());
  while (drawnBatches < total) {
    // Tested before each batch, so a frame may overshoot by part of one batch but does not stall.
    // With a budget of 20000 and batches of 9000 vertices, three are drawn, 27000 in all.
    if (drawBudget != 0 && vertices >= drawBudget) break;
    const MarchingCubeBase::TriangleBatch& batch = *marchingCube.batches[size_t(drawnBatches)];
    const int64_t n = batch.vertices.size / MarchingCubeBase::TriangleBatch::kBytesPerTriangle;
    if (const float* v = batch.getVertices()) {
      gl->setVertexArray(v);
      gl->drawArrays(GLState::Triangles, 0, int(3 * n));
      gl->setVertexArray(nullptr);
      vertices += 3 * n;
    }
    // Also counts a batch that gave no vertices; otherwise the loop would never get past it.
    ++drawnBatches;
  }

  gl->popMatrix(false);
  shader->unuse();
  fieldTexture->unbind(0);
  gl->setEnabled(GLState::TwoSidedLighting, false);
  return drawnBatches < total;
}

}  // namespace KolvaCpp
