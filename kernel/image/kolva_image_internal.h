// Helpers shared by the Image sources (loaders, writers, editing); not part
// of the kernel's interface.
#ifndef KOLVA_KERNEL_IMAGE_IMAGE_INTERNAL_H
#define KOLVA_KERNEL_IMAGE_IMAGE_INTERNAL_H

#include <cstdint>
#include <string>

#include "kernel/core/kolva_utils.h"
#include "kolvaio/kolva_foundation.h"

namespace KolvaCpp {
namespace ImageInternal {

// The log category of every Image line.
inline constexpr char kCategory[] = "IMAGE";

// Bytes of the samples of dims with ndtype components of dtype each, as
// KolvaGetNumBytes counts them; -1 when a count is negative or the size does
// not fit a signed 64-bit number.
inline int64_t samplesBytes(KolvaDType dtype, int32_t ndtype, const KolvaPoint& dims) {
  if (ndtype < 0) return -1;
  unsigned __int128 n = 1;
  for (int k = 0; k < 5; ++k) {
    if (dims[k] < 0) return -1;
    n *= static_cast<uint32_t>(dims[k]);
    if (n > static_cast<unsigned __int128>(INT64_MAX)) return -1;
  }
  unsigned __int128 bits = n * static_cast<uint32_t>(KolvaDTypeBits(dtype)) * static_cast<uint32_t>(ndtype);
  if (bits > static_cast<unsigned __int128>(INT64_MAX)) return -1;
  return KolvaGetNumBytes(dtype, ndtype, static_cast<int64_t>(n));
}

// Bytes of the one-bit mask of dims.
inline int64_t maskBytes(const KolvaPoint& dims) { return samplesBytes(KOLVA_DTYPE_BIT, 1, dims); }

// Number of samples of dims (0 when an extent is 0 or less).
inline int64_t sampleCount(const KolvaPoint& dims) {
  int64_t n = 1;
  for (int k = 0; k < 5; ++k) {
    if (dims[k] <= 0) return 0;
    n *= dims[k];
  }
  return n;
}

// True when every extent is positive.
inline bool hasSamples(const KolvaPoint& dims) {
  for (int k = 0; k < 5; ++k)
    if (dims[k] <= 0) return false;
  return true;
}

// The box from 0 to dims - 1 on every axis.
inline KolvaBox fullBox(const KolvaPoint& dims) {
  KolvaBox box;
  for (int k = 0; k < 5; ++k) {
    box.min[k] = 0;
    box.max[k] = dims[k] - 1;
  }
  return box;
}

// The item after name among the first argn items of argv, else the default;
// argv may be null when argn is 0.
inline std::string option(const char* name, int32_t argn, const char* const* argv, const char* defaultValue) {
  if (argn <= 0 || !argv) return defaultValue;
  return Utils::getShellOption(name, argn, argv, defaultValue);
}

}  // namespace ImageInternal
}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_IMAGE_IMAGE_INTERNAL_H
