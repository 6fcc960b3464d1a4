// Block compression: zlib and the image codecs, their layout of a block as
// a stack of images, and refusal of corrupt streams.
#include <algorithm>
#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kolvaio/kolva_foundation.h"
#include "kolvaio/kolva_internal.h"

namespace {

KolvaPoint D(int a, int b = 1, int c = 1, int d = 1, int e = 1) { return KolvaPoint{{a, b, c, d, e}}; }

using Bytes = std::vector<uint8_t>;

// Compresses input; returns the stream, or an empty vector when the codec
// answered 0.
Bytes compressed(const char* codec, KolvaDType dtype, int ndtype, KolvaPoint dims, const Bytes& input) {
  Bytes out(size_t(KolvaCompressBound(int32_t(input.size()))));
  int32_t len = int32_t(out.size());
  if (!KolvaCompress(codec, dtype, ndtype, dims, int32_t(input.size()), input.data(), &len, out.data())) return {};
  out.resize(size_t(len));
  return out;
}

// Decodes stream into exactly `expected` bytes of capacity; false on failure.
bool decompressed(const char* codec, KolvaDType dtype, int ndtype, KolvaPoint dims, const Bytes& stream,
                  size_t expected, Bytes* out) {
  out->assign(expected, 0xCD);
  int32_t len = int32_t(expected);
  if (!KolvaDecompress(codec, dtype, ndtype, dims, int32_t(stream.size()), stream.data(), &len, out->data()))
    return false;
  return size_t(len) == expected;
}

// A smooth gradient, which every image codec shrinks.
Bytes gradient(size_t n, int components = 1) {
  Bytes b(n * size_t(components));
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < components; ++c) b[i * size_t(components) + size_t(c)] = uint8_t((i / 64 + size_t(c) * 40) & 0xFF);
  return b;
}

// Width and height of an encoded image file.
std::pair<int, int> imageSize(const char* ext, const uint8_t* data, size_t size) {
  FIMEMORY* mem = FreeImage_OpenMemory(const_cast<BYTE*>(data), DWORD(size));
  std::string name = std::string("x.") + ext;
  FIBITMAP* dib = FreeImage_LoadFromMemory(FreeImage_GetFIFFromFilename(name.c_str()), mem, 0);
  std::pair<int, int> r{-1, -1};
  if (dib) r = {int(FreeImage_GetWidth(dib)), int(FreeImage_GetHeight(dib))};
  if (dib) FreeImage_Unload(dib);
  FreeImage_CloseMemory(mem);
  return r;
}

// Slice lengths of a multi-slice stream.
std::vector<uint32_t> sliceLengths(const Bytes& s) {
  std::vector<uint32_t> r;
  for (size_t pos = 0; pos + 4 <= s.size();) {
    uint32_t len = KolvaInternal::loadBigEndian32(&s[pos]);
    r.push_back(len);
    pos += 4 + len;
  }
  return r;
}

class Codec : public testing::Test {
 protected:
  static void SetUpTestSuite() { FreeImage_Initialise(TRUE); }
  static void TearDownTestSuite() { FreeImage_DeInitialise(); }
};

}  // namespace

TEST_F(Codec, ZipKeepsOnlySmallerResults) {
  Bytes zeros(4096, 0);
  Bytes z = compressed("zip", 8, 1, D(4096), zeros);
  ASSERT_FALSE(z.empty());
  EXPECT_LT(z.size(), 100u);
  Bytes back;
  ASSERT_TRUE(decompressed("ZIP", 8, 1, D(4096), z, 4096, &back));
  EXPECT_EQ(back, zeros);

  std::mt19937 rng(5);
  Bytes noise(4096);
  for (auto& b : noise) b = uint8_t(rng());
  EXPECT_TRUE(compressed("zip", 8, 1, D(4096), noise).empty());

  // Too small an output, corrupt and truncated streams.
  Bytes small;
  EXPECT_FALSE(decompressed("zip", 8, 1, D(4096), z, 100, &small));
  Bytes bad = z;
  bad[bad.size() / 2] ^= 0x55;
  bad[2] ^= 0xFF;
  EXPECT_FALSE(decompressed("zip", 8, 1, D(4096), bad, 4096, &small));
  EXPECT_FALSE(decompressed("zip", 8, 1, D(4096), Bytes(z.begin(), z.end() - 3), 4096, &small));
  EXPECT_FALSE(decompressed("zip", 8, 1, D(4096), Bytes(), 4096, &small));
}

TEST_F(Codec, OneAxisBlocksBecomeSquareishImages) {
  Bytes a = gradient(65536);
  Bytes s = compressed("png", 8, 1, D(65536), a);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(imageSize("png", s.data(), s.size()), std::make_pair(256, 256));
  Bytes back;
  ASSERT_TRUE(decompressed("png", 8, 1, D(65536), s, a.size(), &back));
  EXPECT_EQ(back, a);

  Bytes b = gradient(32768);
  s = compressed("png", 8, 1, D(1, 32768), b);  // extents of 1 are squeezed out
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(imageSize("png", s.data(), s.size()), std::make_pair(256, 128));

  EXPECT_TRUE(compressed("png", 8, 1, D(100), gradient(100)).empty());  // 100 is not 16 x k
}

TEST_F(Codec, LayoutLimits) {
  EXPECT_FALSE(compressed("png", 8, 1, D(8192, 8), Bytes(8192 * 8, 0)).empty());
  EXPECT_TRUE(compressed("png", 8, 1, D(8, 8192), Bytes(8192 * 8, 0)).empty());       // height above 6550
  EXPECT_TRUE(compressed("png", 8, 1, D(8, 8, 8, 8), Bytes(4096, 0)).empty());        // four extents
  EXPECT_TRUE(compressed("png", KOLVA_DTYPE_INT16, 1, D(64, 64), Bytes(8192, 0)).empty());
  EXPECT_TRUE(compressed("png", 8, 2, D(64, 64), Bytes(8192, 0)).empty());
  EXPECT_TRUE(compressed("nosuchformat", 8, 1, D(64, 64), Bytes(4096, 0)).empty());
  EXPECT_TRUE(compressed("", 8, 1, D(64, 64), Bytes(4096, 0)).empty());
  EXPECT_TRUE(compressed("png", 8, 1, D(64, 64), Bytes(4000, 0)).empty());  // input does not match dims
}

TEST_F(Codec, SlicesOfAVolumeBlock) {
  // 64 x 32 x 32: 32 slices of 64 x 32, each behind its big-endian length.
  Bytes v = gradient(64 * 32 * 32);
  Bytes s = compressed("png", 8, 1, D(64, 32, 32), v);
  ASSERT_FALSE(s.empty());
  std::vector<uint32_t> lengths = sliceLengths(s);
  ASSERT_EQ(lengths.size(), 32u);
  EXPECT_EQ(imageSize("png", &s[4], lengths[0]), std::make_pair(64, 32));
  Bytes back;
  ASSERT_TRUE(decompressed("png", 8, 1, D(64, 32, 32), s, v.size(), &back));
  EXPECT_EQ(back, v);

  // A slice that does not shrink is stored raw, the others coded.
  std::mt19937 rng(9);
  for (size_t i = 0; i < 64 * 32; ++i) v[i] = uint8_t(rng());
  s = compressed("png", 8, 1, D(64, 32, 32), v);
  ASSERT_FALSE(s.empty());
  lengths = sliceLengths(s);
  ASSERT_EQ(lengths.size(), 32u);
  EXPECT_EQ(lengths[0], 64u * 32u);
  EXPECT_LT(lengths[1], 64u * 32u);
  ASSERT_TRUE(decompressed("png", 8, 1, D(64, 32, 32), s, v.size(), &back));
  EXPECT_EQ(back, v);

  // Corrupt streams: a last length running past the input, trailing bytes,
  // a raw slice of the wrong size, a short output.
  Bytes cut(s.begin(), s.end() - 1);
  EXPECT_FALSE(decompressed("png", 8, 1, D(64, 32, 32), cut, v.size(), &back));
  Bytes trailing = s;
  trailing.push_back(0);
  EXPECT_FALSE(decompressed("png", 8, 1, D(64, 32, 32), trailing, v.size(), &back));
  Bytes wrongRaw = s;
  KolvaInternal::storeBigEndian32(&wrongRaw[0], 64 * 32 + 1);
  EXPECT_FALSE(decompressed("png", 8, 1, D(64, 32, 32), wrongRaw, v.size(), &back));
  EXPECT_FALSE(decompressed("png", 8, 1, D(64, 32, 32), s, v.size() - 1, &back));
}

TEST_F(Codec, ComponentsRoundTripInOrder) {
  for (int comps : {3, 4}) {
    Bytes a = gradient(64 * 64, comps);
    Bytes s = compressed("png", 8, comps, D(64, 64), a);
    ASSERT_FALSE(s.empty()) << comps;
    // Component 0 is the image's red channel.
    FIMEMORY* mem = FreeImage_OpenMemory(s.data(), DWORD(s.size()));
    FIBITMAP* dib = FreeImage_LoadFromMemory(FIF_PNG, mem, 0);
    ASSERT_NE(dib, nullptr);
    RGBQUAD px;
    ASSERT_TRUE(FreeImage_GetPixelColor(dib, 0, 0, &px));
    EXPECT_EQ(px.rgbRed, a[0]);
    EXPECT_EQ(px.rgbGreen, a[1]);
    EXPECT_EQ(px.rgbBlue, a[2]);
    FreeImage_Unload(dib);
    FreeImage_CloseMemory(mem);
    Bytes back;
    ASSERT_TRUE(decompressed("png", 8, comps, D(64, 64), s, a.size(), &back));
    EXPECT_EQ(back, a) << comps;
  }
}

TEST_F(Codec, LossyAndFloatCodecs) {
  Bytes a = gradient(128 * 128);
  Bytes s = compressed("jpg", 8, 1, D(128, 128), a);
  ASSERT_FALSE(s.empty());
  Bytes back;
  ASSERT_TRUE(decompressed("jpg", 8, 1, D(128, 128), s, a.size(), &back));
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(back[i], a[i], 8) << i;

  std::vector<float> f(64 * 64 * 3);
  for (size_t i = 0; i < f.size(); ++i) f[i] = float(i % 97) * 0.25f;
  Bytes fb(f.size() * 4);
  std::memcpy(fb.data(), f.data(), fb.size());
  s = compressed("exr", KOLVA_DTYPE_FLOAT32, 3, D(64, 64), fb);
  ASSERT_FALSE(s.empty());
  ASSERT_TRUE(decompressed("exr", KOLVA_DTYPE_FLOAT32, 3, D(64, 64), s, fb.size(), &back));
  std::vector<float> g(f.size());
  std::memcpy(g.data(), back.data(), back.size());
  for (size_t i = 0; i < f.size(); ++i) ASSERT_NEAR(g[i], f[i], 0.02) << i;
  // Cut EXR streams (which the image library alone would read forever) and
  // a data window of other extents are refused.
  for (size_t cut : {size_t(8), size_t(30), s.size() / 3}) {
    EXPECT_FALSE(decompressed("exr", KOLVA_DTYPE_FLOAT32, 3, D(64, 64), Bytes(s.begin(), s.begin() + long(cut)),
                              fb.size(), &back))
        << cut;
  }
  EXPECT_FALSE(decompressed("exr", KOLVA_DTYPE_FLOAT32, 3, D(32, 128), s, fb.size(), &back));
  // An attribute whose stated size is not what its type takes would make the
  // image library read the bytes after it as further attributes.
  const char kAttr[] = "pixelAspectRatio";
  auto at = std::search(s.begin(), s.end(), kAttr, kAttr + sizeof kAttr);
  ASSERT_NE(at, s.end());
  Bytes wrongSize(s);
  size_t sizeAt = size_t(at - s.begin()) + sizeof kAttr + sizeof "float";
  ASSERT_EQ(wrongSize[sizeAt], 4);
  wrongSize[sizeAt] = 8;
  EXPECT_FALSE(decompressed("exr", KOLVA_DTYPE_FLOAT32, 3, D(64, 64), wrongSize, fb.size(), &back));
}

TEST_F(Codec, DecodedImagesMustMatchTypeAndSize) {
  // An RGB image of the right width and height is not a one-component block.
  Bytes rgb = gradient(64 * 64, 3);
  Bytes s = compressed("png", 8, 3, D(64, 64), rgb);
  ASSERT_FALSE(s.empty());
  Bytes back;
  EXPECT_FALSE(decompressed("png", 8, 1, D(64, 64), s, 64 * 64, &back));
  EXPECT_FALSE(decompressed("png", 8, 4, D(64, 64), s, 64 * 64 * 4, &back));
  // Nor does it fit other extents, or a float block.
  Bytes grey = compressed("png", 8, 1, D(64, 64), gradient(64 * 64));
  ASSERT_FALSE(grey.empty());
  EXPECT_FALSE(decompressed("png", 8, 1, D(32, 128), grey, 64 * 64, &back));
  EXPECT_FALSE(decompressed("png", KOLVA_DTYPE_FLOAT32, 1, D(64, 64), grey, 64 * 64 * 4, &back));
  // Garbage, truncated image files.
  EXPECT_FALSE(decompressed("png", 8, 1, D(64, 64), Bytes(grey.begin(), grey.begin() + grey.size() / 2), 4096, &back));
  EXPECT_FALSE(decompressed("png", 8, 1, D(64, 64), Bytes(300, 0x42), 4096, &back));
  EXPECT_FALSE(decompressed("jpg", 8, 1, D(64, 64), Bytes(300, 0xFF), 4096, &back));
}
