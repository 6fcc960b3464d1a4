/*
 * Decides whether an image can be shown and supplies shaders with palette, value range and light.
 * setShaderRange needs its shader in use, and PaletteUpload keeps a copy of the entries last sent
 * to compare against.
 */
#include "appkit/render/kolva_render_helpers.h"

#include <cstring>

#include "appkit/camera/kolva_camera.h"
#include "kernel/image/kolva_image.h"
#include "opengl/kolva_gl.h"
#include "opengl/kolva_shader.h"
#include "opengl/kolva_texture.h"

namespace KolvaCpp {

bool imageHasSamples(const std::shared_ptr<Image>& image) {
  if (!image || image->buffer.size <= 0) return false;
  for (int k = 0; k < 3; ++k)
    if (image->dims[k] <= 0) return false;
  return true;
}

void shaderRange(const Texture& texture, float& minimum, float& maximum) {
  double lo = texture.rangeMin, hi = texture.rangeMax;
  // A given byte range of 51 to 204 becomes 0.2 to 0.8, the scale on which the shader samples
  // bytes.
  if (texture.dtype == KOLVA_DTYPE_UINT8 && texture.rangeGiven) {
    lo /= 255.0;
    hi /= 255.0;
  }
  minimum = float(lo);
  maximum = float(hi);
}

bool PaletteUpload::upload(Texture& texture, const uint8_t* entries) {
  // Equal entries are not enough: a texture from an earlier context generation has to be filled
  // again.
  if (valid && texture.texture && texture.generation == GLState::contextGeneration() &&
      std::memcmp(last, entries, sizeof(last)) == 0)
    return true;
  // A failure clears valid, so the next call uploads again.
  valid = texture.upload(KOLVA_DTYPE_UINT8, 4, 256, 1, 1, sizeof(last), entries, 0, 0, true);
  if (valid) std::memcpy(last, entries, sizeof(last));
  return valid;
}

void setShaderRange(Shader& shader, const Texture& texture) {
  float minimum, maximum;
  shaderRange(texture, minimum, maximum);
  shader.setUniform1f("Min", minimum);
  shader.setUniform1f("Max", maximum);
}

void setHeadLight(GLState& gl, const std::shared_ptr<Camera>& camera) {
  const Matrix modelview = camera ? camera->frustum.modelview : gl.getMatrix(false);
  Point3d eye, direction, up;
  modelview.getLookAt(eye, direction, up);
  gl.setEnabled(GLState::Lighting, true);
  gl.setLight(0, eye, false);
}

}  // namespace KolvaCpp
