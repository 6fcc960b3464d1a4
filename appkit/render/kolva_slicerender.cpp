/*
 * Draws a slice either as one textured quad or as the leaves of a kd-tree still held by its query.
 * setData chooses the mode by whether the data has a root, and drops the state of the other:
 * kdData set means tree, otherwise fieldTexture is used. One-component textures are coloured
 * through the palette shader, which bindPaletteShader and unbindPaletteShader bracket; other
 * textures are drawn without it.
 */
#include "appkit/render/kolva_slicerender.h"

#include <mutex>

#include "appkit/render/kolva_render_helpers.h"
#include "db/query/kolva_kdquery.h"
#include "db/query/kolva_query.h"
#include "kernel/image/kolva_image.h"
#include "opengl/kolva_gl.h"
#include "opengl/kolva_shader.h"
#include "opengl/kolva_texture.h"

namespace KolvaCpp {

// gl_ClipVertex gives the clip planes of the kd-tree path an eye-space position to test; with a
// vertex shader in use, fixed clipping depends on it.
const char* const kSliceVertexShader =
    "void main()\n"
    "{\n"
    "  gl_TexCoord[0] = gl_MultiTexCoord0;\n"
    "  gl_ClipVertex = gl_ModelViewMatrix * gl_Vertex;\n"
    "  gl_Position = ftransform();\n"
    "}\n";

// Maps Min to palette position 0 and Max to 1: with 0.2 and 0.8, a sample of 0.5 lands in the
// middle.
const char* const kSliceFragmentShader =
    "uniform sampler2D texture_field;\n"
    "uniform sampler1D texture_lut;\n"
    "uniform float Min;\n"
    "uniform float Max;\n"
    "void main()\n"
    "{\n"
    "  float value = texture2D(texture_field, gl_TexCoord[0].st).r;\n"
    "  value = (value - Min) / (Max - Min);\n"
    "  gl_FragColor = texture1D(texture_lut,value);\n"
    "}\n";

bool uploadToTexture(const std::shared_ptr<Texture>& texture, const std::shared_ptr<Image>& image,
                     bool verbose) {
  return texture->uploadImage(image, verbose);
}

SliceRender::SliceRender(GLState* gl) : Render(gl) {}

SliceRender::~SliceRender() {
  shader.reset();
  paletteTexture.reset();
  fieldTexture.reset();
  kdData.reset();
}

bool SliceRender::setData(std::shared_ptr<QueryData> data) {
  if (!data) return false;
  // The kd-tree query writes the root, the matrices and the version under
  // the mutex, so even the kd-tree test is made holding it.
  std::lock_guard<std::mutex> lock(data->mutex);
  if (data->root) {
    fieldTexture.reset();
    position = data->query2world;
    takenMajor = data->version.major;
    takenMinor = data->version.minor;
    // Keeps the query's data alive, since the tree is not copied and glRender walks it later under
    // the same mutex.
    kdData = data;
    return true;
  }
  kdData.reset();
  if (data->version.major == takenMajor && data->version.minor == takenMinor) return false;
  takenMajor = data->version.major;
  takenMinor = data->version.minor;
  if (!imageHasSamples(data->image)) return false;
  if (!fieldTexture) fieldTexture = std::make_shared<Texture>();
  if (!uploadToTexture(fieldTexture, data->image, true)) return false;
  position = data->query2world;
  return true;
}

// Runs for each one-component leaf, but the bound flags let only the first call of a frame do the
// work. The field is read from unit 0 and the palette from unit 1, as the uniforms say.
void SliceRender::bindPaletteShader() {
  if (!shader) shader = std::make_shared<Shader>(kSliceVertexShader, kSliceFragmentShader);
  if (!paletteTexture) paletteTexture = std::make_shared<Texture>();
  if (!paletteTexture->bound) paletteUpload.upload(*paletteTexture, palette.entries);
  if (!shader->bound) {
    shader->use();
    shader->setUniform1i("texture_field", 0);
    shader->setUniform1i("texture_lut", 1);
  }
  if (!paletteTexture->bound) paletteTexture->bind(1);
}

void SliceRender::unbindPaletteShader() {
  if (shader && shader->bound) shader->unuse();
  if (paletteTexture && paletteTexture->bound) paletteTexture->unbind(1);
}

bool SliceRender::glRender(std::shared_ptr<Camera> /*camera*/) {
  if (kdData) {
    // Held for the whole walk, so the query cannot change nodes while they are being drawn.
    std::lock_guard<std::mutex> lock(kdData->mutex);
    gl->pushMatrix(false);
    gl->multMatrix(kdData->position, false);
    // The box is the unit cube under the tree's position matrix, which is popped again because
    // drawKdNode gives its corners in node box coordinates.
    gl->setClipBox(Box3d(Point3d(0, 0, 0), Point3d(1, 1, 1)), 0);
    gl->popMatrix(false);
    gl->setEnabled(GLState::DepthTest, false);
    drawKdNode(kdData->root);
    gl->disableClipBox(0);
    unbindPaletteShader();
    gl->setEnabled(GLState::DepthTest, true);
    gl->setColor(Color(1, 1, 1, 1));
    return false;
  }

  // The product is taken in 64 bits: 65536 x 65536 would not fit in 32.
  if (!fieldTexture || int64_t(fieldTexture->dims[0]) * fieldTexture->dims[1] == 0) return false;
  const double dx = fieldTexture->dims[0], dy = fieldTexture->dims[1];
  if (fieldTexture->components == 1) {
    bindPaletteShader();
    setShaderRange(*shader, *fieldTexture);
  }
  gl->pushMatrix(false);
  gl->multMatrix(position, false);
  // Brings the quad from pixels to the unit square before position applies: for 512 x 256 the
  // corner (512, 256) becomes (1, 1).
  gl->multMatrix(Matrix::scale(1 / dx, 1 / dy, 1), false);
  gl->setEnabled(GLState::Lighting, false);
  fieldTexture->bind(0);
  gl->setColor(Color(1, 1, 1, 1));
  const float sx = float(fieldTexture->scale[0]), sy = float(fieldTexture->scale[1]);
  const float corners[12] = {0, 0, 0, float(dx), 0, 0, float(dx), float(dy), 0, 0, float(dy), 0};
  const float tex[8] = {0, 0, sx, 0, sx, sy, 0, sy};
  gl->drawQuad(corners, nullptr, nullptr, tex, 2);
  fieldTexture->unbind(0);
  gl->popMatrix(false);
  unbindPaletteShader();
  gl->setColor(Color(1, 1, 1, 1));
  return false;
}

// Descends to the leaves and draws only those. A node with both children gives up its texture, as
// the children now cover it. A leaf uploads its image when first drawn and keeps the texture for
// later frames; after a failed upload it is skipped and tried again at the next draw.
void SliceRender::drawKdNode(KdNode* node) {
  if (!node) return;
  if (node->left && node->right) {
    node->texture.reset();
    drawKdNode(node->left);
    drawKdNode(node->right);
    return;
  }
  if (!imageHasSamples(node->image)) return;
  if (!node->texture) {
    auto texture = std::make_shared<Texture>();
    if (uploadToTexture(texture, node->image, false)) node->texture = texture;
  }
  if (!node->texture) return;
  Texture& texture = *node->texture;
  if (texture.components == 1) {
    bindPaletteShader();
    setShaderRange(*shader, texture);
  }
  texture.bind(0);
  const KolvaBox& b = node->box;
  const float x0 = float(b.min[0]), y0 = float(b.min[1]), z0 = float(b.min[2]);
  // The box's upper bounds are inclusive, so a leaf over 0 to 255 spans 0 to 256 and meets a
  // neighbour starting at 256 without a gap.
  const float x1 = float(int64_t(b.max[0]) + 1), y1 = float(int64_t(b.max[1]) + 1);
  const float corners[12] = {x0, y0, z0, x1, y0, z0, x1, y1, z0, x0, y1, z0};
  const float tex[8] = {0, 0, 1, 0, 1, 1, 0, 1};
  gl->drawQuad(corners, nullptr, nullptr, tex, 2);
  texture.unbind(0);
}

}  // namespace KolvaCpp
