/*
 * Sizes both blocks of a new image first, then fills them through one clipping copy, so a failed
 * allocation returns before any sample is read.
 */
#include "db/query/kolva_query_image.h"

#include <algorithm>
#include <cstring>

namespace KolvaCpp {

namespace {

void copyPart(MemoryBlock& target, const uint8_t* source, int64_t sourceSize) {
  // Zeroing precedes the early return, so a missing source still leaves defined bytes.
  target.fill(0);
  if (!source || sourceSize <= 0 || !target.size) return;
  // With a 16-byte target, a 10-byte source leaves 6 zeros and a 20-byte source loses its last 4.
  std::memcpy(target.data, source, size_t(std::min(sourceSize, target.size)));
}

}  // namespace

Image::Ptr createImageFromQueryBuffers(const KolvaField* field, KolvaPoint dims, KolvaQueryBuffers buffers) {
  auto image = std::make_shared<Image>();
  image->dtype = field->dtype;
  image->ndtype = field->ndtype;
  image->dims = dims;
  const int64_t n = KolvaPointProduct(dims);
  if (n < 0) return nullptr;
  if (!image->buffer.resize(KolvaGetNumBytes(field->dtype, field->ndtype, n))) return nullptr;
  if (field->bitfield && !image->bitfield.resize(KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, n))) return nullptr;
  copyPart(image->buffer, buffers.data, buffers.data_size);
  copyPart(image->bitfield, buffers.bitmask, buffers.bitmask_size);
  return image;
}

}  // namespace KolvaCpp
