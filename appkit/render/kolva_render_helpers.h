// Small helpers the slice, volume, iso-surface, centre-line and join-tree
// renders share.
//
// Threading: imageHasSamples reads an image the caller keeps from changing
// (it holds the QueryData mutex); the shader helpers run on the thread
// whose OpenGL context is current.
#ifndef KOLVA_APPKIT_RENDER_RENDER_HELPERS_H
#define KOLVA_APPKIT_RENDER_RENDER_HELPERS_H

#include <cstdint>
#include <memory>

namespace KolvaCpp {

class Camera;
class GLState;
class Image;
class Shader;
class Texture;

// True when the image holds samples: a pointer, a non-empty data block and
// no zero dimension among the first three. An image without samples counts
// as no image (every QueryData starts with such an empty one).
bool imageHasSamples(const std::shared_ptr<Image>& image);

// The range that the palette shaders map onto 0..1 for the texture: its
// value range, except that an 8-bit texture with a given range is divided
// by 255, since the shader reads bytes as 0..1 (a computed range is (0, 1)
// already).
void shaderRange(const Texture& texture, float& minimum, float& maximum);

// The palette as a render's palette texture last received it: uploads a
// palette only when its entries changed since (or the texture has none of
// the current context), so a palette change still shows on the next frame.
class PaletteUpload {
 public:
  // Texture::upload of the 256 entries as 8-bit RGBA, 256 x 1 x 1, when
  // needed; the texture's state afterwards (true when it holds them).
  bool upload(Texture& texture, const uint8_t* entries);

 private:
  uint8_t last[1024] = {};
  bool valid = false;
};

// Sets the uniforms Min and Max of the shader in use to shaderRange.
void setShaderRange(Shader& shader, const Texture& texture);

// Lighting on, with light 0 a point light at the eye of the camera's
// modelview (of the current modelview without a camera).
void setHeadLight(GLState& gl, const std::shared_ptr<Camera>& camera);

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_RENDER_RENDER_HELPERS_H
