// Image: the system's in-memory grid of samples, up to five axes of samples
// of one KolvaDType with ndtype components each, an optional validity mask
// of one bit per sample and a value range used for display; and its loaders
// for the null file, raw sample files, picture files (FreeImage) and IDX
// data sets (the storage library's query road).
//
// Layout: buffer holds the samples in row-major order, x fastest: sample
// (x, y, z, u, v) has index x + dims.x * (y + dims.y * (z + dims.z * (u +
// dims.u * v))), its ndtype components next to each other; its size is
// KolvaGetNumBytes(dtype, ndtype, product of dims). bitfield, when not
// empty, holds bit i for sample i (bit i mod 8 of byte i div 8).
//
// Ownership: images are held by shared pointer (Image::Ptr); both blocks
// come from the tracked allocator and belong to the image. Copies are made
// only with copyFrom.
//
// Threading: none of its own. An image is filled by one thread before it is
// shared; whoever shares it guards it (the query publishes under its data
// mutex).
#ifndef KOLVA_KERNEL_IMAGE_IMAGE_H
#define KOLVA_KERNEL_IMAGE_IMAGE_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "kernel/core/kolva_memoryblock.h"
#include "kolvaio/kolva_foundation.h"

namespace KolvaCpp {

class Image {
 public:
  using Ptr = std::shared_ptr<Image>;

  // Type 0, no components, dims all 0, empty blocks, range 0.0 to 0.0.
  Image();
  // Clears bitfield, then buffer.
  virtual ~Image();

  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Makes this image a deep copy of source: blocks (capacity grown to the
  // source's size when smaller), dtype, ndtype, dims and range. False when
  // a block cannot be allocated; the buffer may then be resized but not yet
  // filled, and the caller discards the copy.
  bool copyFrom(const Image& source);

  // A new image twice as long along axis (0 to 4), every sample repeated
  // twice in a row along it, with a mask when this image has one (its range
  // stays 0.0). Empty pointer when the result has no samples, the axis is
  // outside 0..4, the doubled extent does not fit 32 bits, or memory runs out.
  Ptr upsample(int32_t axis) const;

  // The lower and the upper part along axis (0 to 4): the lower holds the
  // h = extent / 2 (rounded down) samples below h, the upper the extent - h
  // samples from h on, so an odd extent loses nothing (extent 1 gives an
  // empty lower part and the whole image as the upper part). A part without
  // samples is the empty pointer; both are empty when memory runs out or the
  // axis is outside 0..4. Masks follow this image's.
  std::pair<Ptr, Ptr> split(int32_t axis) const;

  // Fills this image from file, choosing the kind by name: exactly
  // "/dev/null" is the null file (an image of zeros shaped by "--dtype",
  // "--ndtype", "--dims"); extension ".idx" an IDX data set ("--time",
  // "--box" (required), "--field", "--maxh", "--fromh", "--toh"); ".silo" is
  // refused; ".raw", ".bin", ".brick" a raw sample file ("--dtype",
  // "--ndtype", "--dims", "--offset", "--interleave"); anything else a
  // picture through FreeImage. The extension is compared with case.
  // Options are looked up in argv (argn items; argv may be null when argn is
  // 0) with Utils::getShellOption: the item after the option's name.
  // Returns true when the image holds the file's samples; false after one
  // ERROR line (category "IMAGE") - except the raw file's silent refusals of
  // a missing "--dtype", an "--ndtype" of 0 and an unreadable "--dims".
  // Negative "--ndtype" or "--dims" values and sizes that overflow are
  // refused. On failure the image may be partly changed; callers discard it.
  bool open(std::string file, int32_t argn, const char* const* argv);

  KolvaDType dtype = 0;   // type of one component
  int32_t ndtype = 0;     // components per sample
  KolvaPoint dims;        // samples per axis
  MemoryBlock buffer;     // the samples
  MemoryBlock bitfield;   // validity mask; empty: no mask
  double rangeMin = 0.0;  // sample value range (set by the query, copied by copyFrom)
  double rangeMax = 0.0;

 private:
  bool openNull(const std::string& file, int32_t argn, const char* const* argv);
  bool openIdx(const std::string& file, int32_t argn, const char* const* argv);
  bool openRaw(const std::string& file, int32_t argn, const char* const* argv);
  bool openPicture(const std::string& file);
};

}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_IMAGE_IMAGE_H
