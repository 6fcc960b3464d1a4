// Image: the system's in-memory grid of samples, up to five axes of samples
// of one KolvaDType with ndtype components each, an optional validity mask
// of one bit per sample and a value range used for display; its loaders
// for the null file, raw sample files, picture files (FreeImage) and IDX
// data sets (the storage library's query road), its writers to the same
// kinds of file, and the editing steps of the converter (paste, crop,
// mirror, cast).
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

  // Writes the samples to file, choosing the writer by name: exactly
  // "/dev/null" writes nothing; extension ".idx" (with case) writes into a
  // box of an existing IDX data set through a write query ("--box"
  // (required), "--time", "--field", "--maxh", "--fromh", "--toh",
  // "--use-write-lock"); ".raw", ".bin", ".brick" a raw sample file of the
  // samples alone, starting at byte "--offset" (zeros before it); anything
  // else a picture through FreeImage (two-dimensional uint8 of 1, 3 or 4
  // components, or uint16 of 1). Options are looked up as in open. A raw
  // file is written beside its name and renamed over it, so a failed write
  // leaves an earlier file of that name as it was. Returns true when
  // written; false after one ERROR line (category "IMAGE"), the image
  // unchanged. An IDX write that fails may leave blocks already written.
  bool save(std::string file, int32_t argn, const char* const* argv);

  // Copies source's samples into box of this image: source and this image
  // must have the same dtype and ndtype, whole-byte samples, a source shape
  // equal to the box's extents on every axis, a box inside this image whose
  // samples are one contiguous run of this image's buffer (whole rows of
  // every axis below the last one it spans), and a source buffer holding
  // them. Returns true when copied; false after one ERROR line (category
  // "IMAGE"), nothing changed. Neither mask is touched.
  bool paste(Ptr source, KolvaBox box);

  // Keeps the samples inside box (cut to the image): dims become the cut
  // box's extents; a box that misses the image on any axis (the unset box
  // among them) leaves dims (0, 0, 0, 0, 0) and no samples. The mask, when
  // there is one, is cut with the samples.
  // A box holding the whole image changes nothing. Running out of memory is
  // fatal (the kernel's fatal-error path).
  void crop(KolvaBox box);

  // Reverses the sample order along axis (0 to 4), validity bits moving with
  // their samples. Any other axis changes nothing.
  void mirror(int32_t axis);

  // Changes the component count or the sample type. type is a type name
  // ("uint8") keeping the component count, or "N*name" (N >= 1) naming both.
  // Changing the count keeps the type (uint8, int8, float32, float64 only):
  // the first components are copied, new ones are 0. Keeping the count, one
  // component of float32 becomes uint8 scaled from [min, max] of its finite
  // samples to [0, 255] (NaN gives 0, and everything 0 when min equals max),
  // or one of uint16 becomes uint8 as its high byte. Returns true when done;
  // false, the image unchanged, for any other request or when memory runs
  // out. Logs nothing of its own.
  bool cast(std::string type);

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
  bool saveIdx(const std::string& file, int32_t argn, const char* const* argv);
  bool saveRaw(const std::string& file, int32_t argn, const char* const* argv);
  bool savePicture(const std::string& file);
};

// Component copies of the cast: for each of n samples, the first
// min(dstComponents, srcComponents) components of 1, 4 or 8 bytes are copied
// from src to dst; src then advances by srcComponents components and dst by
// dstComponents. Components of dst beyond the copied ones are not touched.
void copyComponentsBytes(const unsigned char* src, int64_t n, unsigned char* dst, int32_t dstComponents,
                         int32_t srcComponents);
void copyComponentsInt32(const unsigned char* src, int64_t n, unsigned char* dst, int32_t dstComponents,
                         int32_t srcComponents);
void copyComponentsInt64(const unsigned char* src, int64_t n, unsigned char* dst, int32_t dstComponents,
                         int32_t srcComponents);

}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_IMAGE_IMAGE_H
