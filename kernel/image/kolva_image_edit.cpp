// Image editing in memory: paste, crop, mirror and cast.
#include <cmath>
#include <cstring>
#include <vector>

#include "kernel/core/kolva_application.h"
#include "kernel/image/kolva_image.h"
#include "kernel/image/kolva_image_internal.h"

namespace KolvaCpp {

namespace {

using namespace ImageInternal;

// 64-bit row-major strides of dims (the 32-bit KolvaPointStride wraps for
// images beyond 2^31 samples).
void strides64(const KolvaPoint& dims, int64_t stride[5]) {
  stride[0] = 1;
  // An extent of 0 or less makes every later stride 0. Dims (4, 3, 2, 1, 1) give strides 1, 4, 12,
  // 24, 24.
  for (int k = 1; k < 5; ++k) stride[k] = stride[k - 1] * (dims[k - 1] > 0 ? dims[k - 1] : 0);
}

int64_t indexOf(const KolvaPoint& p, const int64_t stride[5]) {
  int64_t i = 0;
  // The coordinate is widened before the multiplication, so the product is formed in 64 bits. With
  // the strides of dims (4, 3, 2, 1, 1), point (1, 2, 1, 0, 0) has index 1 + 8 + 12 = 21.
  for (int k = 0; k < 5; ++k) i += int64_t(p[k]) * stride[k];
  return i;
}

// Calls visit(p) for every point of box, axis 1 fastest, then 2, 3, 4; the
// caller handles axis 0 itself (a run from box.min[0] to box.max[0]).
template <class Visit>
void forEachRow(const KolvaBox& box, Visit visit) {
  // A box empty on one of the axes 1 to 4 gets no visit. Axis 0 is not tested here, so the caller
  // must know that its run is not empty.
  for (int k = 1; k < 5; ++k)
    if (box.max[k] < box.min[k]) return;
  KolvaPoint p = box.min;
  for (;;) {
    visit(p);
    // Counts like an odometer: an axis at its maximum goes back to its minimum and carries into
    // the next one. When k reaches 5, all four axes have wrapped and the walk is over.
    int k = 1;
    while (k < 5) {
      if (p[k] < box.max[k]) {
        ++p[k];
        break;
      }
      p[k] = box.min[k];
      ++k;
    }
    if (k == 5) return;
  }
}

}  // namespace

void copyComponentsBytes(const unsigned char* src, int64_t n, unsigned char* dst, int32_t dstComponents,
                         int32_t srcComponents) {
  // The smaller count limits the copy, so neither a source nor a destination sample is overrun:
  // going from 3 to 4 components copies 3, and the fourth keeps what the caller put there.
  const size_t c = static_cast<size_t>(dstComponents < srcComponents ? dstComponents : srcComponents);
  for (int64_t i = 0; i < n; ++i, src += srcComponents, dst += dstComponents) std::memcpy(dst, src, c);
}

void copyComponentsInt32(const unsigned char* src, int64_t n, unsigned char* dst, int32_t dstComponents,
                         int32_t srcComponents) {
  const size_t c = static_cast<size_t>(dstComponents < srcComponents ? dstComponents : srcComponents) * 4;
  for (int64_t i = 0; i < n; ++i, src += 4 * srcComponents, dst += 4 * dstComponents) std::memcpy(dst, src, c);
}

void copyComponentsInt64(const unsigned char* src, int64_t n, unsigned char* dst, int32_t dstComponents,
                         int32_t srcComponents) {
  const size_t c = static_cast<size_t>(dstComponents < srcComponents ? dstComponents : srcComponents) * 8;
  for (int64_t i = 0; i < n; ++i, src += 8 * srcComponents, dst += 8 * dstComponents) std::memcpy(dst, src, c);
}

bool Image::paste(Ptr source, KolvaBox box) {
  if (!source || source->dtype != dtype || source->ndtype != ndtype) {
    KOLVA_LOG(kCategory, "ERROR", "Image::paste incompatible src/dest dtype/ndtype");
    return false;
  }
  // Samples smaller than a byte could start in the middle of one, where memcpy cannot place them.
  const int64_t sampleBits = KolvaGetNumBits(dtype, ndtype, 1);
  if (sampleBits % 8 != 0) {
    KOLVA_LOG(kCategory, "ERROR", "Image::paste , samples are not byte aligned");
    return false;
  }
  if (!KolvaBoxIsValid(box) || !KolvaBoxContainsBox(fullBox(dims), box)) {
    KOLVA_LOG(kCategory, "ERROR", "Image::paste the box is not inside the destination image");
    return false;
  }
  // The same number of samples in another shape would land in the wrong
  // rows.
  if (!KolvaPointEqual(KolvaBoxSize(box), source->dims)) {
    KOLVA_LOG(kCategory, "ERROR", "Image::paste the source shape does not match the box");
    return false;
  }
  int64_t stride[5];
  strides64(dims, stride);
  const int64_t first = indexOf(box.min, stride), last = indexOf(box.max, stride);
  const int64_t count = sampleCount(source->dims);
  // The box is one run only if its first and last index span exactly its sample count. In a 4 x 3
  // image, box (0,1) to (3,2) spans 4 to 11, 8 samples of 8, and passes; box (1,0) to (2,1) spans
  // 1 to 6, 6 indexes for 4 samples, and is refused.
  if (last - first + 1 != count) {
    KOLVA_LOG(kCategory, "ERROR", "Image::paste source region is not memory contiguos in destination buffer");
    return false;
  }
  const int64_t sampleBytes = sampleBits / 8;
  // Dims and buffer are public and can disagree, so both block sizes are checked before the copy.
  if (source->buffer.size < count * sampleBytes || buffer.size < (last + 1) * sampleBytes) {
    KOLVA_LOG(kCategory, "ERROR", "Image::paste the source holds fewer samples than its dimensions");
    return false;
  }
  if (count) std::memcpy(buffer.data + first * sampleBytes, source->buffer.data, size_t(count * sampleBytes));
  return true;
}

void Image::crop(KolvaBox box) {
  const KolvaBox own = fullBox(dims);
  box = KolvaBoxIntersection(box, own);
  if (KolvaBoxEqual(box, own)) return;

  KolvaPoint n;
  // Extents are inclusive, hence the + 1; a box that misses the image on an axis gets extent 0
  // there.
  for (int k = 0; k < 5; ++k) n[k] = box.max[k] >= box.min[k] ? box.max[k] - box.min[k] + 1 : 0;
  const int64_t count = sampleCount(n);
  if (count == 0) n = KolvaPointFill(0);
  const bool masked = bitfield.size != 0;
  MemoryBlock samples, mask;
  // Both blocks are allocated before the image changes, and the mask only when there is one to
  // cut.
  const bool cropMemory = samples.resize(samplesBytes(dtype, ndtype, n)) && (!masked || mask.resize(maskBytes(n)));
  KOLVA_ASSERT(cropMemory);
  samples.fill(0);
  mask.fill(0);

  if (count) {
    int64_t stride[5];
    strides64(dims, stride);
    const int64_t row = n[0];
    // Index of the next free sample in the new blocks. forEachRow visits rows in storage order, so
    // appending them yields the row-major layout of the new dims.
    int64_t next = 0;
    forEachRow(box, [&](const KolvaPoint& p) {
      const int64_t from = indexOf(p, stride);
      KolvaCopyBits(dtype, ndtype, row, samples.data, next, buffer.data, from);
      if (masked) KolvaCopyBits(KOLVA_DTYPE_BIT, 1, row, mask.data, next, bitfield.data, from);
      next += row;
    });
  }
  dims = n;
  buffer.swap(samples);
  if (masked) bitfield.swap(mask);
}

void Image::mirror(int32_t axis) {
  if (axis < 0 || axis > 4) return;
  const int64_t count = sampleCount(dims);
  const int32_t d = dims[axis];
  if (count == 0 || d < 2) return;
  const int64_t bits = KolvaGetNumBits(dtype, ndtype, 1);
  const bool masked = bitfield.size != 0;
  const bool wholeBytes = bits % 8 == 0;
  // Rounded up for samples that are not whole bytes, so the temporary can hold one complete
  // sample.
  const size_t sampleBytes = static_cast<size_t>(wholeBytes ? bits / 8 : (bits + 7) / 8);
  std::vector<unsigned char> temp(sampleBytes + 1);
  int64_t stride[5];
  strides64(dims, stride);
  const int64_t s = stride[axis];

  // Swaps the samples (and validity bits) at indexes i and j.
  auto swapSamples = [&](int64_t i, int64_t j) {
    if (wholeBytes) {
      unsigned char* a = buffer.data + i * int64_t(sampleBytes);
      unsigned char* b = buffer.data + j * int64_t(sampleBytes);
      std::memcpy(temp.data(), a, sampleBytes);
      std::memcpy(a, b, sampleBytes);
      std::memcpy(b, temp.data(), sampleBytes);
    } else {
      // Samples that share bytes with their neighbours are exchanged by bit copies, with the
      // temporary serving as a one-sample array at index 0.
      KolvaCopyBits(dtype, ndtype, 1, temp.data(), 0, buffer.data, j);
      KolvaCopyBits(dtype, ndtype, 1, buffer.data, j, buffer.data, i);
      KolvaCopyBits(dtype, ndtype, 1, buffer.data, i, temp.data(), 0);
    }
    if (masked) {
      const int bi = (bitfield.data[i >> 3] >> (i & 7)) & 1, bj = (bitfield.data[j >> 3] >> (j & 7)) & 1;
      // Equal bits need no work; differing bits are exchanged by flipping both.
      if (bi != bj) {
        bitfield.data[i >> 3] ^= static_cast<unsigned char>(1u << (i & 7));
        bitfield.data[j >> 3] ^= static_cast<unsigned char>(1u << (j & 7));
      }
    }
  };

  // Every line along the axis starts at a point whose coordinate on the
  // axis is 0.
  KolvaBox starts = fullBox(dims);
  starts.max[axis] = 0;
  // forEachRow leaves axis 0 to its caller. When mirroring axis 0 the row is itself the line to
  // reverse, so there is one start; otherwise each x starts its own line.
  const int32_t width = axis == 0 ? 1 : dims[0];
  forEachRow(starts, [&](const KolvaPoint& p) {
    const int64_t base = indexOf(p, stride);
    // The two ends move towards each other and stop at the middle: extent 5 swaps 0 with 4 and 1
    // with 3, and sample 2 stays.
    for (int32_t x = 0; x < width; ++x)
      for (int32_t a = 0, b = d - 1; a < b; ++a, --b) swapSamples(base + x + a * s, base + x + b * s);
  });
}

bool Image::cast(std::string type) {
  int32_t components = ndtype;
  KolvaDType newType;
  const size_t star = type.find('*');
  if (star != std::string::npos) {
    const std::string count = Utils::trim(type.substr(0, star));
    const std::string name = Utils::trim(type.substr(star + 1));
    if (count.empty() || name.empty()) return false;
    components = Utils::toInt(count);
    newType = KolvaParseDType(name.c_str());
  } else {
    newType = KolvaParseDType(type.c_str());
  }
  // This also refuses a count such as "0*uint8".
  if (components <= 0 || newType == 0) return false;

  const int64_t n = sampleCount(dims);
  const int64_t bytes = samplesBytes(newType, components, dims);
  // A negative size means that the new layout does not fit 64 bits; the second test keeps the
  // loops below from reading past the buffer.
  if (bytes < 0 || buffer.size < samplesBytes(dtype, ndtype, dims)) return false;
  MemoryBlock block;
  if (!block.resize(bytes)) return false;
  // The zeros remain as the value of added components and of samples that the scaling below skips.
  block.fill(0);

  if (components != ndtype) {
    if (newType != dtype) return false;
    if (dtype == KOLVA_DTYPE_INT8 || dtype == KOLVA_DTYPE_UINT8)
      copyComponentsBytes(buffer.data, n, block.data, components, ndtype);
    else if (dtype == KOLVA_DTYPE_FLOAT32)
      copyComponentsInt32(buffer.data, n, block.data, components, ndtype);
    else if (dtype == KOLVA_DTYPE_FLOAT64)
      copyComponentsInt64(buffer.data, n, block.data, components, ndtype);
    else
      return false;
  } else if (ndtype == 1 && dtype == KOLVA_DTYPE_FLOAT32 && newType == KOLVA_DTYPE_UINT8) {
    // Scaled from the range of the finite samples, in double.
    double lo = 0.0, hi = 0.0;
    // Lets the first finite sample set both limits; otherwise the initial 0.0 would widen a range
    // such as 5 to 9.
    bool any = false;
    for (int64_t i = 0; i < n; ++i) {
      float f;
      std::memcpy(&f, buffer.data + 4 * i, 4);
      const double v = f;
      if (!std::isfinite(v)) continue;
      if (!any || v < lo) lo = v;
      if (!any || v > hi) hi = v;
      any = true;
    }
    if (any && hi > lo) {
      const double scale = 255.0 / (hi - lo);
      for (int64_t i = 0; i < n; ++i) {
        float f;
        std::memcpy(&f, buffer.data + 4 * i, 4);
        // The fraction is cut off, not rounded: with lo = -1 and hi = 3 the scale is 63.75, so
        // sample 0 becomes 63. Positive infinity ends as 255 and negative infinity stays 0.
        const double v = (static_cast<double>(f) - lo) * scale;
        // NaN fails both tests and stays 0.
        if (v >= 255.0)
          block.data[i] = 255;
        else if (v >= 0.0)
          block.data[i] = static_cast<unsigned char>(v);
      }
    }
  } else if (ndtype == 1 && dtype == KOLVA_DTYPE_UINT16 && newType == KOLVA_DTYPE_UINT8) {
    for (int64_t i = 0; i < n; ++i) {
      uint16_t v;
      std::memcpy(&v, buffer.data + 2 * i, 2);
      // 0x12FF becomes 0x12, so values below 256 become 0.
      block.data[i] = static_cast<unsigned char>(v >> 8);
    }
  } else {
    // A request for the type and count the image already has ends here too.
    return false;
  }
  // The image changes only from here on. Dims and mask stay valid because the number of samples is
  // the same; rangeMin and rangeMax keep their old values.
  dtype = newType;
  ndtype = components;
  buffer.swap(block);
  return true;
}

}  // namespace KolvaCpp
