// Fuzz target: block decompression. The first input byte picks a codec,
// sample type and block extents; the rest is the stored stream. Decoding
// must fail cleanly or fill exactly the block, never touching memory
// outside the given buffers.
#include <FreeImage.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kolvaio/kolva_foundation.h"

namespace {

struct Config {
  const char* codec;
  KolvaDType dtype;
  int32_t ndtype;
  KolvaPoint dims;
};

const Config kConfigs[] = {
    {"zip", KOLVA_DTYPE_UINT8, 1, {{256, 1, 1, 1, 1}}},
    {"png", KOLVA_DTYPE_UINT8, 1, {{16, 16, 1, 1, 1}}},
    {"png", KOLVA_DTYPE_UINT8, 3, {{8, 8, 1, 1, 1}}},
    {"png", KOLVA_DTYPE_UINT8, 1, {{32, 16, 4, 1, 1}}},
    {"jpg", KOLVA_DTYPE_UINT8, 1, {{64, 64, 1, 1, 1}}},
    {"exr", KOLVA_DTYPE_FLOAT32, 1, {{32, 32, 1, 1, 1}}},
    {"zip", KOLVA_DTYPE_BIT, 1, {{1024, 1, 1, 1, 1}}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = (FreeImage_Initialise(TRUE), true);
  (void)initialised;
  if (size < 1) return 0;
  const Config& c = kConfigs[data[0] % (sizeof kConfigs / sizeof kConfigs[0])];
  int64_t expected = KolvaGetNumBytes(c.dtype, c.ndtype, KolvaPointProduct(c.dims));
  // Exact-size heap buffers so that AddressSanitizer sees any overrun.
  std::vector<uint8_t> input(data + 1, data + size);
  std::vector<uint8_t> output(static_cast<size_t>(expected));
  int32_t len = int32_t(expected);
  if (KolvaDecompress(c.codec, c.dtype, c.ndtype, c.dims, int32_t(input.size()), input.empty() ? nullptr : input.data(),
                      &len, output.data())) {
    if (len < 0 || len > expected) __builtin_trap();
  }
  return 0;
}
