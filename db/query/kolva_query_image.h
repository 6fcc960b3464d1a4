// Query buffers to Image: a new image holding a copy of a query's (or a
// block's) samples and validity bits.
#ifndef KOLVA_DB_QUERY_QUERY_IMAGE_H
#define KOLVA_DB_QUERY_QUERY_IMAGE_H

#include "kernel/image/kolva_image.h"
#include "kolvaio/kolva.h"
#include "kolvaio/kolva_foundation.h"

namespace KolvaCpp {

// A new image of the field's sample type and components with dims samples
// per axis, its samples copied from buffers.data and, for a field with a
// bitmask, its validity bits from buffers.bitmask. A part whose buffer is
// empty (size 0 or no pointer) is zero-filled, and so is whatever a buffer
// smaller than the image does not cover. Empty pointer when memory runs out.
Image::Ptr createImageFromQueryBuffers(const KolvaField* field, KolvaPoint dims, KolvaQueryBuffers buffers);

}  // namespace KolvaCpp

#endif  // KOLVA_DB_QUERY_QUERY_IMAGE_H
