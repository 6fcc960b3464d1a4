/*
 * Draws scalar volumes through OpenGL as stacks of blended textured quads. setData fills a field
 * texture or keeps a tree, and glRender chooses its path by whether a tree is kept. A plain volume
 * is cut by planes parallel to the screen, with drawn carrying the count of finished slices from
 * one frame to the next. A tree is walked from far to near, and each leaf is cut across one of its
 * own axes. Both paths need bindPaletteShader first, because the slice routines only bind the
 * field texture and set the value range.
 */
#include "appkit/render/kolva_volumerender.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "appkit/render/kolva_render_helpers.h"
#include "db/query/kolva_kdquery.h"
#include "db/query/kolva_query.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_clock.h"
#include "kernel/core/kolva_utils.h"
#include "kernel/image/kolva_image.h"
#include "opengl/kolva_gl.h"
#include "opengl/kolva_shader.h"
#include "opengl/kolva_texture.h"

namespace KolvaCpp {

// User clip planes act on gl_ClipVertex. Without it the clip box could not be relied on to trim
// the view-aligned quads, which reach beyond the volume.
const char* const kVolumeVertexShader =
    "void main()\n"
    "{\n"
    "  gl_TexCoord[0] = gl_MultiTexCoord0;\n"
    "  gl_ClipVertex = gl_ModelViewMatrix * gl_Vertex;\n"
    "  gl_Position = ftransform();\n"
    "}\n";

// Min and Max stretch the stored values over the palette: with Min 0.2 and Max 0.6, a sample of
// 0.4 becomes 0.5 and takes the middle entry.
const char* const kVolumeFragmentShader =
    "uniform sampler3D texture_field;\n"
    "uniform sampler1D texture_lut;\n"
    "uniform float Min;\n"
    "uniform float Max;\n"
    "void main()\n"
    "{\n"
    "  float value = texture3D(texture_field, gl_TexCoord[0].stp).r;\n"
    "  value = (value - Min) / (Max - Min);\n"
    "  gl_FragColor = texture1D(texture_lut,value);\n"
    "  //gl_FragColor = vec4(1.0, 1.0, 0.0, 1.0);\n"
    "}\n";

namespace {

// The 3-D texture coordinates of object points p (sample coordinates of a
// texture of dims d with coordinate scale s).
void texCoords(const float* p, int n, const double d[3], const double s[3], float* out) {
  // Position 0 maps to 0 and position d to s, so with d = 100 and s = 0.5 the point 50 gets 0.25.
  // The dims must not be zero; the callers check that before drawing.
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) out[3 * i + k] = float(s[k] * p[3 * i + k] / d[k]);
}

}  // namespace

VolumeRender::VolumeRender(GLState* gl, int budget_) : Render(gl), budget(budget_) {}

VolumeRender::~VolumeRender() {
  kdData.reset();
  paletteTexture.reset();
  shader.reset();
  fieldTexture.reset();
}

bool VolumeRender::setData(std::shared_ptr<QueryData> data) {
  if (!data) return false;
  std::lock_guard<std::mutex> lock(data->mutex);
  if (data->root) {
    fieldTexture.reset();
    position = data->query2world;
    takenMajor = data->version.major;
    takenMinor = data->version.minor;
    kdData = data;
    return true;
  }
  kdData.reset();
  if (data->version.major == takenMajor && data->version.minor == takenMinor) return false;
  // The version is recorded before the image is checked or uploaded, so a result that fails is not
  // tried again until its version changes.
  takenMajor = data->version.major;
  takenMinor = data->version.minor;
  const Image::Ptr& image = data->image;
  if (!imageHasSamples(image) || image->ndtype > 1) return false;

  KOLVA_LOG("VR", "INFO", "setData started dims(%d %d %d)...", image->dims[0], image->dims[1],
            image->dims[2]);
  const int64_t t0 = Clock::now();
  if (!fieldTexture) {
    fieldTexture = std::make_shared<Texture>();
    fieldTexture->threeD = true;  // a 2-D result is a volume one sample thick
  }
  if (!fieldTexture->uploadImage(image, true)) {
    KOLVA_LOG("VR", "ERROR", "setData failed!");
    return false;
  }
  KOLVA_LOG("VR", "INFO", "setData success in %d msec!", int(Clock::now() - t0));
  position = data->query2world;
  // The count belongs to the old samples; left as it was, the new volume would begin partway
  // through its slices.
  drawn = 0;
  return true;
}

void VolumeRender::bindPaletteShader() {
  if (!shader) shader = std::make_shared<Shader>(kVolumeVertexShader, kVolumeFragmentShader);
  if (!paletteTexture) paletteTexture = std::make_shared<Texture>();
  paletteUpload.upload(*paletteTexture, palette.entries);
  paletteTexture->bind(1);
  // The program must be in use before its uniforms are set, as OpenGL applies them to the current
  // program. The units match the slice routines, which bind the field to 0, and the palette bound
  // to 1 above.
  shader->use();
  shader->setUniform1i("texture_field", 0);
  shader->setUniform1i("texture_lut", 1);
}

bool VolumeRender::glRender(std::shared_ptr<Camera> /*camera*/) {
  gl->setEnabled(GLState::Lighting, false);
  gl->setEnabled(GLState::CullFace, false);
  gl->setEnabled(GLState::Blending, true);
  // Translucent slices must not fill the depth buffer, or they would hide things drawn behind them
  // later.
  gl->setEnabled(GLState::DepthWrite, false);
  gl->setColor(Color(1, 1, 1, 1));

  bool result = false;
  if (!kdData) {
    if (fieldTexture && fieldTexture->dims[0] && fieldTexture->dims[1] && fieldTexture->dims[2]) {
      const double dx = fieldTexture->dims[0], dy = fieldTexture->dims[1], dz = fieldTexture->dims[2];
      gl->pushMatrix(false);
      gl->multMatrix(position, false);
      // Together with position this makes sample coordinates the object coordinates: x = dx lands
      // on the far side of the unit cube. The clip box and the slices below both rely on it.
      gl->multMatrix(Matrix::scale(1 / dx, 1 / dy, 1 / dz), false);
      bindPaletteShader();
      gl->setClipBox(Box3d(0, 0, 0, dx, dy, dz), 0);
      result = drawViewAlignedSlices(*shader, budget, *fieldTexture, *gl, drawn);
      gl->disableClipBox(0);
      shader->unuse();
      paletteTexture->unbind(1);
      gl->popMatrix(false);
    }
  } else {
    budget = 0;
    std::lock_guard<std::mutex> lock(kdData->mutex);
    // The query box: the unit cube placed by the query-to-world matrix.
    Box3d bounds = Box3d::invalid();
    const Box3d unit(0, 0, 0, 1, 1, 1);
    // All eight corners are needed because the matrix may rotate the cube, so two opposite corners
    // need not bound it. Saturation keeps huge coordinates within the box's 32-bit integers.
    for (int i = 0; i < 8; ++i) bounds.addPoint(kdData->query2world.transformPoint(unit.getCorner(i)));
    const KolvaBox queryBox =
        KolvaBoxMake(Utils::saturateToInt32(bounds.p1.x), Utils::saturateToInt32(bounds.p1.y),
                     Utils::saturateToInt32(bounds.p1.z), 0, 0, Utils::saturateToInt32(bounds.p2.x),
                     Utils::saturateToInt32(bounds.p2.y), Utils::saturateToInt32(bounds.p2.z), 0, 0);
    // The tree's position matters only while the clip box is set. It is popped before the leaves
    // are drawn, since their boxes are already in the coordinates of the caller's modelview.
    gl->pushMatrix(false);
    gl->multMatrix(kdData->position, false);
    gl->setClipBox(unit, 0);
    gl->popMatrix(false);
    Point3d eye, direction, up;
    // Taken after the pop, so eye and direction are in the same coordinates as the node boxes they
    // are compared with.
    gl->getMatrix(false).getLookAt(eye, direction, up);
    int64_t counter = 0;
    bindPaletteShader();
    result = drawKdNode(kdData->root, counter, queryBox, eye, direction);
    shader->unuse();
    paletteTexture->unbind(1);
    gl->disableClipBox(0);
    drawn = counter;
  }

  gl->setEnabled(GLState::Blending, false);
  gl->setEnabled(GLState::DepthWrite, true);
  gl->setEnabled(GLState::Lighting, true);
  return result;
}

bool VolumeRender::drawViewAlignedSlices(Shader& sh, int sliceBudget, Texture& texture, GLState& state,
                                         int64_t& counter) {
  const Frustum F = state.getFrustum();
  const double d3[3] = {double(texture.dims[0]), double(texture.dims[1]), double(texture.dims[2])};
  const double dx = d3[0], dy = d3[1], dz = d3[2];
  texture.bind(0);
  setShaderRange(sh, texture);

  // The window-space bounds of the texture's box.
  const Matrix W = F.getViewportMatrix() * F.projection * F.modelview;
  Box3d B = Box3d::invalid();
  for (int i = 0; i < 8; ++i) {
    const Point3d c((i & 1) ? dx : 0, (i & 2) ? dy : 0, (i & 4) ? dz : 0);
    B.addPoint(W.transformPoint(c));
  }

  // About one slice per sample along the view direction.
  const Matrix inverse = F.modelview.invert();
  // The third column of the inverse is the eye's z axis in sample coordinates; the viewer looks
  // along its negative.
  const Point3d d = Point3d(-inverse(0, 2), -inverse(1, 2), -inverse(2, 2)).normalized();
  // A 100 x 50 x 20 volume seen along z gives 20 slices, and seen along x gives 100.
  const int64_t n = int64_t(std::fabs(d.x) * dx + std::fabs(d.y) * dy + std::fabs(d.z) * dz);
  const float s = float((B.p2.z - B.p1.z) / double(n));
  // Larger window depth is farther away, so slices start at p2.z and step nearer, each in the
  // middle of its layer. For depths 0.4 to 0.8 and n = 20, s is 0.02: the first slice lies at
  // 0.79, and after 5 finished slices the next is at 0.69.
  float z = float(B.p2.z) - s / 2 - s * float(counter);

  // Slices this call: the budget's share (counted in doubles: n times a
  // budget of samples overflows 32 bits), at least one, at most all.
  int64_t k = n;
  if (sliceBudget != 0) {
    // A 256 x 256 x 256 volume seen along an axis has 256 slices; a budget of 1048576 samples
    // gives 16 of them per call.
    const double share = double(n) * double(sliceBudget) / (dx * dy * dz);
    k = share >= double(n) ? n : int64_t(share);
  }
  // Without the minimum of one, a small budget would leave counter unchanged and the volume would
  // never be finished.
  k = std::min(std::max<int64_t>(k, 1), std::max<int64_t>(n, 1));

  const Viewport& v = F.viewport;
  const double w = v.width, h = v.height;
  // V maps -1..1 to the viewport in x and y and to 0..1 in depth. The inverse U carries window
  // points back to sample coordinates, which makes every quad parallel to the screen.
  const Matrix V(w / 2, 0, 0, v.x + w / 2, 0, h / 2, 0, v.y + h / 2, 0, 0, 0.5, 0.5, 0, 0, 0, 1);
  const Matrix U = (V * F.projection * F.modelview).invert();
  for (int64_t i = 0; i < k && counter < n; ++i) {
    const Point3d window[4] = {Point3d(B.p1.x, B.p1.y, z), Point3d(B.p2.x, B.p1.y, z),
                               Point3d(B.p2.x, B.p2.y, z), Point3d(B.p1.x, B.p2.y, z)};
    float corners[12], tex[12];
    for (int c = 0; c < 4; ++c) {
      const Point3d p = U.transformPoint(window[c]);
      corners[3 * c] = float(p.x);
      corners[3 * c + 1] = float(p.y);
      corners[3 * c + 2] = float(p.z);
    }
    texCoords(corners, 4, d3, texture.scale, tex);
    state.drawQuad(corners, nullptr, nullptr, tex, 3);
    ++counter;
    z -= s;
  }
  texture.unbind(0);
  return counter < n;
}

bool VolumeRender::drawKdNode(KdNode* node, int64_t& counter, const KolvaBox& queryBox, const Point3d& eye,
                              const Point3d& direction) {
  if (!node) return false;
  // A block outside the query gives up its texture, which is uploaded again if the block comes
  // back into the box.
  if (!KolvaBoxIntersectsBox(node->box, queryBox)) {
    node->texture.reset();
    return false;
  }
  if (node->left && node->right) {
    node->texture.reset();
    const int a = node->splitAxis >= 0 && node->splitAxis < 3 ? node->splitAxis : 0;
    // Box bounds are inclusive, so 0 to 255 splits at 128. The sum is taken in 64 bits because two
    // large bounds can overflow 32.
    const int64_t m = (int64_t(node->box.min[a]) + node->box.max[a] + 1) >> 1;
    // The child on the other side of the split from the eye goes first, as blending needs: with m
    // = 128 and the eye at 40, that is the right one.
    KdNode* first = double(m) > eye.at(a) ? node->right : node->left;
    KdNode* second = first == node->right ? node->left : node->right;
    if (drawKdNode(first, counter, queryBox, eye, direction)) return true;
    return drawKdNode(second, counter, queryBox, eye, direction);
  }
  if (!imageHasSamples(node->image)) return false;
  if (!node->texture) {
    auto texture = std::make_shared<Texture>();
    texture->threeD = true;
    // The texture is kept only after a successful upload, so a failed leaf is skipped now and
    // tried again on the next traversal.
    if (texture->uploadImage(node->image, false)) node->texture = texture;
  }
  if (!node->texture) return false;
  Texture& texture = *node->texture;
  const int64_t D = int64_t(texture.dims[0]) * texture.dims[1] * texture.dims[2];
  if (D == 0) return false;
  // glRender sets budget to 0 before walking the tree, so this does not stop its traversal.
  if (budget != 0 && counter >= drawn && int64_t(budget) < counter - drawn) return true;
  if (counter >= drawn) {
    const KolvaBox& b = node->box;
    gl->pushMatrix(false);
    // Stretches the texture over the inclusive box: 64 samples across 0 to 255 are 4 units each.
    gl->multMatrix(Matrix::translate(b.min[0], b.min[1], b.min[2]), false);
    gl->multMatrix(Matrix::scale((double(b.max[0]) - b.min[0] + 1) / texture.dims[0],
                                 (double(b.max[1]) - b.min[1] + 1) / texture.dims[1],
                                 (double(b.max[2]) - b.min[2] + 1) / texture.dims[2]),
                   false);
    drawAxisAlignedSlices(texture, *shader, direction);
    gl->popMatrix(false);
  }
  // Leaves passed over because they lie before drawn are counted too, so counter marks a place in
  // the traversal.
  counter += D;
  return false;
}

void VolumeRender::drawAxisAlignedSlices(Texture& texture, Shader& sh, const Point3d& direction) {
  texture.bind(0);
  setShaderRange(sh, texture);
  const double dims[3] = {double(texture.dims[0]), double(texture.dims[1]), double(texture.dims[2])};
  const Point3d v = -direction;
  int o = 0;
  // The strict comparison keeps the lower axis on a tie. The other two axes follow in cyclic
  // order: o = 2 gives t = 0 and u = 1.
  for (int a = 1; a < 3; ++a)
    if (std::fabs(v.at(a)) > std::fabs(v.at(o))) o = a;
  const int t = (o + 1) % 3, u = (o + 2) % 3;
  const int n = texture.dims[o];
  for (int k = 0; k < n; ++k) {
    // One sample thick along the main axis: one slice through its middle.
    double c = n == 1 ? dims[o] / 2 : double(k) / double(n - 1) * dims[o];
    c = std::min(std::max(c, 0.0), dims[o]);
    // v points towards the viewer. When it is positive along o, rising c already runs from far to
    // near; when negative, the order is mirrored.
    if (v.at(o) < 0) c = dims[o] - c;
    double p[4][3] = {};
    p[1][t] = dims[t];
    p[2][t] = dims[t];
    p[2][u] = dims[u];
    p[3][u] = dims[u];
    float corners[12], tex[12];
    for (int i = 0; i < 4; ++i) {
      p[i][o] = c;
      for (int a = 0; a < 3; ++a) corners[3 * i + a] = float(p[i][a]);
    }
    texCoords(corners, 4, dims, texture.scale, tex);
    gl->drawQuad(corners, nullptr, nullptr, tex, 3);
  }
  texture.unbind(0);
}

}  // namespace KolvaCpp
