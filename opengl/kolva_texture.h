// Texture: one OpenGL texture (1-D, 2-D or 3-D) filled from a block of
// samples through a pixel-buffer object that it keeps afterwards, with the
// process-wide queue that defers the deletion of its OpenGL names.
//
// Target rule: 1-D when dims y = 1 and z = 1, 2-D when z = 1 and y != 1,
// 3-D whenever z != 1, and always 3-D when `threeD` is set (a volume one
// sample thick, read by a 3-D sampler).
//
// Accepted samples (tightly packed, x fastest, components interleaved):
// uint8 with 1, 3 or 4 components, float32 with 1, float64 with 1 (sent as
// 32-bit floats and recorded as float32). Anything else is refused.
//
// Ownership and threading: textures are held by shared pointer and the last
// owner may release one on any thread: the destructor makes no OpenGL call,
// it queues the buffer and texture names under the queue's mutex. upload,
// bind, unbind, mapBuffer and unmapBuffer run only on the thread whose
// context is current; bind deletes the queued names there. Names belong to
// the context generation that made them (GLState::contextGeneration): names
// of an older context are dropped from the queue, never deleted in a new one
// (where the same numbers name live objects).
//
// The interface is plain C++: the GLEW and OpenGL headers stay inside the
// implementation.
#ifndef KOLVA_OPENGL_TEXTURE_H
#define KOLVA_OPENGL_TEXTURE_H

#include <cstdint>
#include <memory>

#include "kolvaio/kolva_foundation.h"

namespace KolvaCpp {

class Image;

class Texture {
 public:
  using Ptr = std::shared_ptr<Texture>;

  // No OpenGL objects yet: names 0, dtype 0, components 0, dims 0, linear
  // filter, clamp-to-edge wrap, replace environment, range (0, 0), scale 1.
  Texture();
  // Queues the names for deletion at the next bind (no OpenGL call).
  ~Texture();

  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  // Replaces the texture's contents with x * y * z samples of byteSize bytes
  // at `samples`. Returns:
  //  - false at once, creating nothing and logging nothing, for a refused
  //    sample format, a negative dimension or byte size, a null pointer with
  //    a non-zero size, or fewer bytes than the samples need;
  //  - false after "dim(%d,%d,%d) cannot fit on the GPU" ("TEXTURE",
  //    "ERROR") when OpenGL or the allocator refuses the buffer, its mapping,
  //    the float64 conversion block or the texture; the texture then keeps
  //    its previous names, dims and range;
  //  - true when the new buffer and texture replace the old ones (deleted at
  //    once when they belong to the current context).
  // The value range: (rangeMin, rangeMax) when they differ; otherwise (0, 1)
  // for uint8 and the minimum and maximum of the finite samples for float
  // data ((0, 0) when none is finite). A verbose upload of a 2-D or 3-D
  // texture logs "dtype(0x%08x) ndtype(%d) dimension (%d,%d,%d) size(%s)
  // transfered on GPU in %d msec" ("TEXTURE", "INFO") with the dtype passed.
  bool upload(KolvaDType dtype, int components, int x, int y, int z, int64_t byteSize, const void* samples,
              double rangeMin, double rangeMax, bool verbose);

  // upload of the image's type, components, first three dims, the low 32
  // bits of its data size (as a signed int: a block of 2 GiB or more is thus
  // refused, or short of its samples), data and range. False for null.
  bool uploadImage(std::shared_ptr<Image> image, bool verbose);

  // Deletes the queued names of the current context, then binds the texture
  // to texture unit `unit` with its filter, wrap and environment and enables
  // its target there. False, binding nothing, before the first upload.
  bool bind(int unit);
  // Disables the target on the unit and clears `bound`. Returns true.
  bool unbind(int unit);

  // The bytes of the last upload as they were sent (the buffer bound as the
  // pack buffer and mapped read-only); null when mapping fails.
  const void* mapBuffer();
  // Unmaps the pack buffer (which stays bound).
  void unmapBuffer();

  // 1 (1-D), 2 or 3 by the target rule of the current dims and `threeD`.
  int getTargetDims() const;

  uint32_t buffer = 0;          // pixel-buffer object of the last upload
  uint32_t texture = 0;         // texture object
  uint32_t generation = 0;      // context generation of the two names
  KolvaDType dtype = 0;         // 8 or 0x10020 (float64 uploads recorded as float32)
  int32_t components = 0;       // 1, 3 or 4
  int32_t dims[3] = {0, 0, 0};  // x, y, z of the last upload
  int32_t filter;               // GL_LINEAR
  int32_t wrap;                 // GL_CLAMP_TO_EDGE
  int32_t environment;          // GL_REPLACE
  double rangeMin = 0, rangeMax = 0;
  bool rangeGiven = false;      // the range came from the caller, not from the samples
  double scale[3] = {1, 1, 1};  // texture-coordinate scale (1 after every upload)
  bool bound = false;           // between bind and unbind
  // Every upload makes a 3-D texture whatever the dims; set before the
  // first upload and kept (bind and unbind use the same target).
  bool threeD = false;
};

}  // namespace KolvaCpp

#endif  // KOLVA_OPENGL_TEXTURE_H
