/*
 * Moves sample blocks into OpenGL textures and manages the lifetime of the names involved. An
 * upload copies the samples into a mapped pixel buffer, fills a new texture from that buffer, and
 * only then replaces the object's old names. Destructors may run without a context, so they put
 * their names in a shared queue, which the next bind of any texture empties. Upload, bind and
 * unbind all derive the OpenGL target from the dims and the threeD flag, so these must stay
 * unchanged between bind and unbind.
 */
#include "opengl/kolva_texture.h"

#include <GL/glew.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_clock.h"
#include "kernel/core/kolva_memoryblock.h"
#include "kernel/core/kolva_utils.h"
#include "kernel/image/kolva_image.h"
#include "opengl/kolva_gl.h"

namespace KolvaCpp {

namespace {

const KolvaDType kUint8 = 8;
const KolvaDType kFloat32 = 0x10020;
const KolvaDType kFloat64 = 0x10040;

// An OpenGL name and the context generation that made it.
struct QueuedName {
  GLuint name;
  uint32_t generation;
};

// Names released by texture destructors on any thread, deleted by the next
// bind on the context's thread.
struct DeletionQueue {
  std::mutex mutex;
  std::vector<QueuedName> buffers;   // guarded by mutex
  std::vector<QueuedName> textures;  // guarded by mutex
};

// Made on first use and never destroyed, so textures released while static
// objects are being destroyed still find it.
DeletionQueue& deletionQueue() {
  // C++ runs this initialisation once even when two threads release their first textures together.
  static DeletionQueue* queue = new DeletionQueue;
  return *queue;
}

// Deletes the queued names of the current context generation; the names of
// older contexts are dropped (their objects went with their context).
void drainDeletionQueue() {
  DeletionQueue& q = deletionQueue();
  // The lock is held through the OpenGL deletions, so a destructor on another thread waits until
  // both lists are cleared.
  std::lock_guard<std::mutex> lock(q.mutex);
  if (q.buffers.empty() && q.textures.empty()) return;
  const uint32_t current = GLState::contextGeneration();
  for (const QueuedName& b : q.buffers) {
    // With generation 2 current, a queued name 5 of generation 1 is skipped, because 5 may name a
    // live buffer here.
    if (b.generation == current) glDeleteBuffers(1, &b.name);
  }
  for (const QueuedName& t : q.textures) {
    if (t.generation == current) glDeleteTextures(1, &t.name);
  }
  q.buffers.clear();
  q.textures.clear();
}

// Dims (256, 1, 1) give 1-D, (256, 256, 1) 2-D and (256, 1, 20) 3-D. The zero dims before a first
// upload also count as 3-D, since z is not 1.
GLenum targetOf(const int32_t dims[3], bool threeD) {
  if (threeD || dims[2] != 1) return GL_TEXTURE_3D;
  if (dims[1] != 1) return GL_TEXTURE_2D;
  return GL_TEXTURE_1D;
}

// Drops errors left by earlier calls, so that the next glGetError in upload judges only the calls
// made in between. The limit of 16 ends the loop even if an error is reported on every call.
void clearGLErrors() {
  // Implementations may keep several error flags; each call clears one.
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
}

// The minimum and maximum of the finite values among n samples; (0, 0)
// when none is finite.
template <typename T>
void finiteRange(const T* v, int64_t n, double& lo, double& hi) {
  bool any = false;
  T mn = 0, mx = 0;
  for (int64_t i = 0; i < n; ++i) {
    T s = v[i];
    if (!std::isfinite(s)) continue;
    // The first finite sample seeds both ends, so the samples NaN, 3, -1, infinity give (-1, 3)
    // and not a range stretched to 0.
    if (!any) {
      mn = mx = s;
      any = true;
    } else {
      if (s < mn) mn = s;
      if (s > mx) mx = s;
    }
  }
  lo = any ? double(mn) : 0;
  hi = any ? double(mx) : 0;
}

}  // namespace

Texture::Texture() : filter(GL_LINEAR), wrap(GL_CLAMP_TO_EDGE), environment(GL_REPLACE) {}

Texture::~Texture() {
  // A texture that was never filled has no names and skips the lock.
  if (!buffer && !texture) return;
  DeletionQueue& q = deletionQueue();
  std::lock_guard<std::mutex> lock(q.mutex);
  if (buffer) q.buffers.push_back(QueuedName{buffer, generation});
  if (texture) q.textures.push_back(QueuedName{texture, generation});
}

int Texture::getTargetDims() const {
  GLenum target = targetOf(dims, threeD);
  return target == GL_TEXTURE_3D ? 3 : (target == GL_TEXTURE_2D ? 2 : 1);
}

// Works on local names until OpenGL has accepted both objects; the members change only after the
// last failure exit, which is what lets a failed upload keep the previous texture usable.
bool Texture::upload(KolvaDType type, int ncomponents, int x, int y, int z, int64_t byteSize,
                     const void* samples, double rangeLow, double rangeHigh, bool verbose) {
  const int64_t start = Clock::now();

  GLint internalFormat;
  GLenum pixelFormat, pixelType;
  int64_t bytesPerSample;
  if (type == kUint8 && (ncomponents == 1 || ncomponents == 3 || ncomponents == 4)) {
    internalFormat = ncomponents;
    pixelFormat = ncomponents == 1 ? GL_LUMINANCE : (ncomponents == 3 ? GL_RGB : GL_RGBA);
    pixelType = GL_UNSIGNED_BYTE;
    bytesPerSample = ncomponents;
  } else if ((type == kFloat32 || type == kFloat64) && ncomponents == 1) {
    internalFormat = GL_LUMINANCE32F_ARB;
    pixelFormat = GL_LUMINANCE;
    pixelType = GL_FLOAT;
    // Counts bytes in the caller's block, so float64 is 8 here although 4 are sent.
    bytesPerSample = type == kFloat32 ? 4 : 8;
  } else {
    return false;
  }

  // Sizes the caller cannot mean: refused like an unsupported format, since
  // the range scan and the conversion read all x * y * z samples.
  if (x < 0 || y < 0 || z < 0 || byteSize < 0) return false;
  if (!samples && byteSize != 0) return false;
  int64_t count, needed;
  // Three int dimensions can exceed 64 bits: 2^30 on each axis makes 2^90 samples. Without these
  // checks a wrapped product could pass the size test below.
  if (__builtin_mul_overflow(int64_t(x), int64_t(y), &count) ||
      __builtin_mul_overflow(count, int64_t(z), &count) ||
      __builtin_mul_overflow(count, bytesPerSample, &needed)) {
    return false;
  }
  if (byteSize < needed) return false;
  // A 100 x 100 x 1 float64 upload needs 80000 bytes from the caller and sends 40000. Other types
  // send the whole byteSize, including bytes beyond the needed ones.
  const int64_t sent = type == kFloat64 ? count * 4 : byteSize;
  const int32_t newDims[3] = {x, y, z};
  const GLenum target = targetOf(newDims, threeD);

  GLuint newBuffer = 0, newTexture = 0;
  auto fail = [&]() {
    // While an unpack buffer is bound, texture uploads take their pointer as an offset into it, so
    // it is unbound on failure as well as on success.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    if (newBuffer) glDeleteBuffers(1, &newBuffer);
    if (newTexture) glDeleteTextures(1, &newTexture);
    KOLVA_LOG("TEXTURE", "ERROR", "dim(%d,%d,%d) cannot fit on the GPU", x, y, z);
    return false;
  };

  glGenBuffers(1, &newBuffer);
  glGenTextures(1, &newTexture);
  if (!newBuffer || !newTexture) return fail();

  clearGLErrors();
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, newBuffer);
  // Null data only reserves the storage; the samples are written through the mapping.
  glBufferData(GL_PIXEL_UNPACK_BUFFER, GLsizeiptr(sent), nullptr, GL_STREAM_DRAW);
  if (glGetError() != GL_NO_ERROR) return fail();

  void* mapped = glMapBufferARB(GL_PIXEL_UNPACK_BUFFER, GL_WRITE_ONLY);
  if (!mapped) return fail();
  if (type == kFloat64) {
    MemoryBlock converted;
    if (!converted.resize(sent)) {
      glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
      return fail();
    }
    const double* in = static_cast<const double*>(samples);
    float* out = reinterpret_cast<float*>(converted.data);
    for (int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]);
    if (sent) std::memcpy(mapped, converted.data, size_t(sent));
    converted.clear();
  } else if (sent) {
    std::memcpy(mapped, samples, size_t(sent));
  }
  // OpenGL refuses to fill a texture from a buffer that is still mapped.
  glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);

  glBindTexture(target, newTexture);
  clearGLErrors();
  // The null pointers below mean offset 0 in the bound unpack buffer, not an empty texture. Rows
  // are tightly packed, which relies on unpack alignment 1 as set by GLState::init and bind: a row
  // of 5 RGB pixels is 15 bytes, but alignment 4 would step 16.
  if (target == GL_TEXTURE_1D) {
    glTexImage1D(target, 0, internalFormat, x, 0, pixelFormat, pixelType, nullptr);
  } else if (target == GL_TEXTURE_2D) {
    glTexImage2D(target, 0, internalFormat, x, y, 0, pixelFormat, pixelType, nullptr);
  } else {
    glTexImage3D(target, 0, internalFormat, x, y, z, 0, pixelFormat, pixelType, nullptr);
  }
  if (glGetError() != GL_NO_ERROR) return fail();
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);

  // Equal ends mean that no range was given, so (0, 0) and (5, 5) both fall through to the
  // defaults below.
  rangeGiven = rangeLow != rangeHigh;
  if (rangeGiven) {
    rangeMin = rangeLow;
    rangeMax = rangeHigh;
  } else if (type == kUint8) {
    // OpenGL normalises uint8 samples, so 0 to 255 reads as 0 to 1.
    rangeMin = 0;
    rangeMax = 1;
  } else if (type == kFloat32) {
    finiteRange(static_cast<const float*>(samples), count, rangeMin, rangeMax);
  } else {
    // Scans the caller's doubles, not the converted floats.
    finiteRange(static_cast<const double*>(samples), count, rangeMin, rangeMax);
  }

  dtype = type == kFloat64 ? kFloat32 : type;
  std::memcpy(dims, newDims, sizeof dims);
  components = ncomponents;
  const uint32_t current = GLState::contextGeneration();
  // Old names from an earlier context are simply overwritten, since deleting them here could hit
  // objects of the current one.
  if (generation == current) {
    if (buffer) glDeleteBuffers(1, &buffer);
    if (texture) glDeleteTextures(1, &texture);
  }
  buffer = newBuffer;
  texture = newTexture;
  generation = current;

  if (verbose && target != GL_TEXTURE_1D) {
    KOLVA_LOG("TEXTURE", "INFO",
              "dtype(0x%08x) ndtype(%d) dimension (%d,%d,%d) size(%s) transfered on GPU in %d msec",
              unsigned(type), ncomponents, x, y, z, Utils::formatByteSize(sent).c_str(),
              int(Clock::now() - start));
  }
  scale[0] = scale[1] = scale[2] = 1;
  return true;
}

bool Texture::uploadImage(std::shared_ptr<Image> image, bool verbose) {
  if (!image) return false;
  const Image& im = *image;
  // A size of 3 GiB becomes -1073741824 and is refused by upload; 4 GiB plus 16 bytes becomes 16.
  const int32_t size = static_cast<int32_t>(static_cast<uint32_t>(uint64_t(im.buffer.size) & 0xffffffffu));
  const bool ok = upload(im.dtype, im.ndtype, im.dims[0], im.dims[1], im.dims[2], size, im.buffer.getData(),
                         im.rangeMin, im.rangeMax, verbose);
  // This may free the image, so im must not be used after it.
  image.reset();
  return ok;
}

bool Texture::bind(int unit) {
  // Runs before the check for a name, so even binding an empty texture clears the queue.
  drainDeletionQueue();
  if (!texture) return false;
  const GLenum target = targetOf(dims, threeD);
  // Selects the unit that the binding, environment and enable calls below act on; it stays active
  // afterwards.
  glActiveTexture(GL_TEXTURE0 + unit);
  glClientActiveTexture(GL_TEXTURE0 + unit);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glBindTexture(target, texture);
  glTexParameterf(target, GL_TEXTURE_MAG_FILTER, GLfloat(filter));
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, wrap);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, wrap);
  glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GLfloat(environment));
  if (target == GL_TEXTURE_3D) glTexParameteri(target, GL_TEXTURE_WRAP_R, wrap);
  glEnable(target);
  bound = true;
  return true;
}

// Needs the same unit as bind. The texture object stays bound there; only its target is switched
// off.
bool Texture::unbind(int unit) {
  glActiveTexture(GL_TEXTURE0 + unit);
  glClientActiveTexture(GL_TEXTURE0 + unit);
  glDisable(targetOf(dims, threeD));
  bound = false;
  return true;
}

// Upload filled this buffer through the unpack target; binding it as the pack buffer gives read
// access to the same bytes. The pointer is valid until unmapBuffer, and a float64 upload reads
// back as floats.
const void* Texture::mapBuffer() {
  glBindBufferARB(GL_PIXEL_PACK_BUFFER, buffer);
  return glMapBufferARB(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
}

// Acts on whichever pack buffer is bound, so no other may be bound between mapBuffer and this
// call.
void Texture::unmapBuffer() { glUnmapBufferARB(GL_PIXEL_PACK_BUFFER); }

}  // namespace KolvaCpp
