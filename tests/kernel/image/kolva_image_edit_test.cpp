// Image editing in memory: mirror, crop, paste and cast, each against the
// samples it must leave, with masks and samples narrower than a byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kernel/image/kolva_image.h"
#include "tests/support/kolva_test_log.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;

namespace {

// Axes left out get extent 1, not 0, so that the product of the dimensions stays the sample count.
KolvaPoint dims5(int x, int y = 1, int z = 1, int u = 1, int v = 1) { return KolvaPoint{{x, y, z, u, v}}; }

// Takes min, max pairs axis by axis, both ends inclusive, at most five pairs. {1, 2, 1, 2, 1, 1}
// gives min (1,1,1,0,0) and max (2,2,1,0,0). Axes left out cover index 0 only.
KolvaBox box5(std::initializer_list<int> minmax) {
  KolvaBox b{KolvaPointFill(0), KolvaPointFill(0)};
  int i = 0;
  for (int v : minmax) {
    if (i % 2 == 0)
      b.min[i / 2] = v;
    else
      b.max[i / 2] = v;
    ++i;
  }
  return b;
}

// An image of the given type holding the given bytes.
Image::Ptr imageOf(KolvaDType dtype, int ndtype, KolvaPoint dims, const std::vector<unsigned char>& bytes) {
  auto image = std::make_shared<Image>();
  image->dtype = dtype;
  image->ndtype = ndtype;
  image->dims = dims;
  // The buffer takes its size from the bytes, not from dims and dtype, so the caller must keep the
  // two consistent.
  EXPECT_TRUE(image->buffer.resize(static_cast<int64_t>(bytes.size())));
  if (!bytes.empty()) std::memcpy(image->buffer.data, bytes.data(), bytes.size());
  return image;
}

// A uint8 image whose sample i is first + i.
Image::Ptr counting(KolvaPoint dims, int first = 0) {
  std::vector<unsigned char> bytes(static_cast<size_t>(KolvaPointProduct(dims)));
  // The cast wraps at 256, so images with more samples repeat their values.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(first + i);
  return imageOf(KOLVA_DTYPE_UINT8, 1, dims, bytes);
}

// The values are given sample by sample with their components side by side, so there must be
// ndtype times the product of dims of them. They are stored in the byte order of the host.
template <class T>
Image::Ptr typedImage(KolvaDType dtype, int ndtype, KolvaPoint dims, const std::vector<T>& values) {
  std::vector<unsigned char> bytes(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return imageOf(dtype, ndtype, dims, bytes);
}

std::vector<unsigned char> samples(const Image& image) {
  return std::vector<unsigned char>(image.buffer.data, image.buffer.data + image.buffer.size);
}

// Copying out with memcpy avoids reading the byte buffer through a pointer of another type. Bytes
// at the end that do not fill a whole T are dropped by the division.
template <class T>
std::vector<T> values(const Image& image) {
  std::vector<T> out(static_cast<size_t>(image.buffer.size) / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), image.buffer.data, out.size() * sizeof(T));
  return out;
}

// Bit i is in byte i / 8, lowest bit first: bit 9 is bit 1 of byte 1. The caller passes n because
// the mask is stored in whole bytes and its size does not tell how many bits are in use.
std::vector<unsigned char> maskBits(const Image& image, int n) {
  std::vector<unsigned char> out;
  for (int i = 0; i < n; ++i) out.push_back((image.bitfield.data[i >> 3] >> (i & 7)) & 1);
  return out;
}

// Uses the bit order that maskBits reads. ASSERT_TRUE needs a function returning void, and its
// failure leaves only this helper, not the calling test.
void setMaskBits(Image& image, const std::vector<int>& bits) {
  // Rounds up to whole bytes: 5 bits take one byte and 9 bits take two.
  ASSERT_TRUE(image.bitfield.resize(static_cast<int64_t>((bits.size() + 7) / 8)));
  // The loop below only turns bits on, so the bytes must start at zero.
  image.bitfield.fill(0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) image.bitfield.data[i >> 3] |= static_cast<unsigned char>(1u << (i & 7));
}

// ---------------------------------------------------------------------------
// Mirror

TEST(ImageMirror, ReversesEveryLineAlongTheAxis) {
  // Covers an even length, an odd length whose middle sample stays in place, and the shortest
  // lines, where a single sample has nothing to swap with.
  const struct {
    int size;
    std::vector<unsigned char> expected;
  } cases[] = {{4, {3, 2, 1, 0}}, {5, {4, 3, 2, 1, 0}}, {2, {1, 0}}, {1, {0}}};
  for (const auto& c : cases) {
    Image::Ptr image = counting(dims5(c.size));
    image->mirror(0);
    EXPECT_EQ(samples(*image), c.expected) << "size " << c.size;
  }
}

TEST(ImageMirror, AlongTheSecondAndLastAxesOfAVolume) {
  // 2 x 3 x 2: rows of two samples.
  Image::Ptr image = counting(dims5(2, 3, 2));
  // Sample (x, y, z) is at x + 2y + 6z. Mirroring y swaps rows 0 and 2 inside each slice, so 4 5
  // comes first, 2 3 stays, and the second slice still starts at offset 6.
  image->mirror(1);
  EXPECT_EQ(samples(*image), (std::vector<unsigned char>{4, 5, 2, 3, 0, 1, 10, 11, 8, 9, 6, 7}));
  image = counting(dims5(2, 1, 1, 1, 3));
  // The axes between have extent 1, so a step along axis 4 is two samples and whole pairs change
  // places.
  image->mirror(4);
  EXPECT_EQ(samples(*image), (std::vector<unsigned char>{4, 5, 2, 3, 0, 1}));
}

TEST(ImageMirror, MovesValidityBitsAndSubByteSamples) {
  Image::Ptr image = counting(dims5(5));
  // The mask has to turn with the samples, or validity would point at the wrong ones: 1 1 0 0 1
  // becomes 1 0 0 1 1.
  setMaskBits(*image, {1, 1, 0, 0, 1});
  image->mirror(0);
  EXPECT_EQ(samples(*image), (std::vector<unsigned char>{4, 3, 2, 1, 0}));
  EXPECT_EQ(maskBits(*image, 5), (std::vector<unsigned char>{1, 0, 0, 1, 1}));

  // Five 4-bit samples 1 2 3 4 5, packed low nibble first.
  Image::Ptr nibbles = imageOf(0x4, 1, dims5(5), {0x21, 0x43, 0x05});
  // The reversed order 5 4 3 2 1 packs to 0x45, 0x23, 0x01. Reversing bytes and swapping their
  // nibbles would not do, since the unused nibble must stay at the end.
  nibbles->mirror(0);
  EXPECT_EQ(samples(*nibbles), (std::vector<unsigned char>{0x45, 0x23, 0x01}));
}

TEST(ImageMirror, LargeSamplesAndAxesOutsideTheImage) {
  // 40 components of float64: 320-byte samples, beyond any small fixed
  // temporary.
  std::vector<double> v;
  for (int i = 0; i < 2 * 40; ++i) v.push_back(i);
  Image::Ptr image = typedImage(KOLVA_DTYPE_FLOAT64, 40, dims5(2), v);
  image->mirror(0);
  // The two samples change places as blocks of 40 values, and the components inside each keep
  // their order.
  std::vector<double> expected(v.begin() + 40, v.end());
  expected.insert(expected.end(), v.begin(), v.begin() + 40);
  EXPECT_EQ(values<double>(*image), expected);

  Image::Ptr same = counting(dims5(3, 2));
  const std::vector<unsigned char> before = samples(*same);
  // The valid axes are 0 to 4; an axis on either side of them leaves the samples alone.
  same->mirror(5);
  same->mirror(-1);
  EXPECT_EQ(samples(*same), before);
}

// ---------------------------------------------------------------------------
// Crop

TEST(ImageCrop, KeepsTheSamplesOfTheBox) {
  Image::Ptr image = counting(dims5(4, 3, 2));
  // The box keeps x 1..2, y 1..2 and z 1. Its first sample is 1 + 4 * 1 + 12 * 1 = 17, and the
  // next row starts 4 further, at 21.
  image->crop(box5({1, 2, 1, 2, 1, 1}));
  EXPECT_TRUE(KolvaPointEqual(image->dims, dims5(2, 2, 1)));
  EXPECT_EQ(samples(*image), (std::vector<unsigned char>{17, 18, 21, 22}));
}

TEST(ImageCrop, OwnBoxOrLargerChangesNothing) {
  // The second box reaches past the image and is cut to it, which again leaves the whole image.
  for (KolvaBox b : {box5({0, 3, 0, 2}), box5({0, 100, 0, 100, 0, 9})}) {
    Image::Ptr image = counting(dims5(4, 3));
    const unsigned char* data = image->buffer.data;
    image->crop(b);
    EXPECT_TRUE(KolvaPointEqual(image->dims, dims5(4, 3)));
    // An unchanged pointer shows that the samples were not moved to a new buffer.
    EXPECT_EQ(image->buffer.data, data);
  }
}

TEST(ImageCrop, ABoxThatMissesLeavesNoSamples) {
  // An invalid box, one below the last row (y is 0..2) and one right of the last column (x is
  // 0..3).
  for (KolvaBox b : {KolvaBoxInvalid(), box5({0, 3, 7, 9}), box5({10, 12, 0, 2})}) {
    Image::Ptr image = counting(dims5(4, 3));
    image->crop(b);
    // All five dimensions become 0, including the axes that had extent 1.
    EXPECT_TRUE(KolvaPointEqual(image->dims, KolvaPointFill(0)));
    EXPECT_EQ(image->buffer.size, 0);
  }
}

TEST(ImageCrop, CutsTheMaskWithTheSamplesAndKeepsSubByteSamplesExact) {
  Image::Ptr image = counting(dims5(3, 3));
  // The box keeps samples 4, 5, 7 and 8, whose bits are 1, 1, 1 and 0.
  setMaskBits(*image, {1, 0, 0, 0, 1, 1, 0, 1, 0});
  image->crop(box5({1, 2, 1, 2}));
  EXPECT_EQ(samples(*image), (std::vector<unsigned char>{4, 5, 7, 8}));
  EXPECT_EQ(maskBits(*image, 4), (std::vector<unsigned char>{1, 1, 1, 0}));

  // 3 x 2 two-bit samples 0 1 2 / 3 0 1, packed low bits first; keep x 1..2
  // of both rows: 1 2 / 0 1.
  Image::Ptr bits = imageOf(0x2, 1, dims5(3, 2), {0xE4, 0x04});
  // The second row starts at bit 6 of the first byte, so rows cannot be copied as whole bytes. The
  // kept samples 1 2 0 1 pack to 1 + 2 * 4 + 0 * 16 + 1 * 64 = 0x49.
  bits->crop(box5({1, 2, 0, 1}));
  EXPECT_EQ(samples(*bits), (std::vector<unsigned char>{0x49}));
}

TEST(ImageCropDeathTest, RunningOutOfMemoryIsFatal) {
  KolvaTest::TempDir dir;
  const std::string logPath = dir.file("crop.log");
  // The block runs in a child process, so its exit and its changed limit do not touch this one,
  // and the log file carries its messages back. The image is made before the limit drops; the crop
  // then needs 32 * 32 = 1024 bytes with only 100 left.
  EXPECT_EXIT(
      {
        setenv("TMPDIR", dir.path().c_str(), 1);  // the child's folders go inside dir, removed by the parent
        KolvaTest::TestApplication app;
        app->logFile = logPath;
        Image::Ptr image = counting(dims5(64, 64));
        app->memLimit = app->memCurrent + 100;
        image->crop(box5({0, 31, 0, 31}));
      },
      ::testing::ExitedWithCode(255), "");
  const std::string log = KolvaTest::readFile(logPath);
  EXPECT_NE(log.find("APPL ERROR file("), std::string::npos) << log;
  EXPECT_NE(log.find("cropMemory\n"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// Paste

class ImagePasteTest : public ::testing::Test {
 protected:
  // Clears the log first, so that loggedError sees only the messages of this one attempt.
  bool paste(Image& into, Image::Ptr from, KolvaBox box) {
    app.clearLog();
    return into.paste(from, box);
  }
  // The newline after the message makes it match only at the end of a log line, so a longer
  // message with the same beginning does not pass.
  bool loggedError(const std::string& message) const {
    return app.logText().find("ERROR ") != std::string::npos &&
           app.logText().find(message + "\n") != std::string::npos;
  }
  // Each test gets its own application, which outlives the images local to the test body.
  KolvaTest::TestApplication app;
};

TEST_F(ImagePasteTest, AWholeSliceOfAVolume) {
  Image::Ptr volume = counting(dims5(4, 4, 5));
  // The values 200 to 215 do not occur in the volume, which holds 0 to 79, so every pasted sample
  // can be told apart.
  Image::Ptr slice = counting(dims5(4, 4), 200);
  ASSERT_TRUE(paste(*volume, slice, box5({0, 3, 0, 3, 2, 2})));
  std::vector<unsigned char> expected = samples(*counting(dims5(4, 4, 5)));
  // Slice 2 starts after two slices of 16 samples, at offset 32.
  for (int i = 0; i < 16; ++i) expected[32 + i] = static_cast<unsigned char>(200 + i);
  EXPECT_EQ(samples(*volume), expected);
  EXPECT_EQ(app.logText().find("ERROR"), std::string::npos);
}

TEST_F(ImagePasteTest, RefusalsLeaveTheDestinationUnchanged) {
  Image::Ptr volume = counting(dims5(4, 4, 5));
  const std::vector<unsigned char> before = samples(*volume);
  // Each row is refused for the reason its message names. The volume has slices 0 to 4, so z = 5
  // is just outside.
  const struct {
    Image::Ptr source;
    KolvaBox box;
    const char* message;
  } cases[] = {
      {typedImage<uint16_t>(KOLVA_DTYPE_UINT16, 1, dims5(4, 4), std::vector<uint16_t>(16)), box5({0, 3, 0, 3, 1, 1}),
       "Image::paste incompatible src/dest dtype/ndtype"},
      // Half rows are not one run of the destination.
      {counting(dims5(2, 4)), box5({0, 1, 0, 3, 1, 1}),
       "Image::paste source region is not memory contiguos in destination buffer"},
      // Sixteen samples shaped 8 x 2 for a 4 x 4 box: the count matches, the
      // rows would not.
      {counting(dims5(8, 2)), box5({0, 3, 0, 3, 1, 1}), "Image::paste the source shape does not match the box"},
      {counting(dims5(4, 4)), box5({0, 3, 0, 3, 5, 5}), "Image::paste the box is not inside the destination image"},
      {counting(dims5(4, 4)), KolvaBoxInvalid(), "Image::paste the box is not inside the destination image"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(paste(*volume, c.source, c.box)) << c.message;
    EXPECT_TRUE(loggedError(c.message)) << app.logText();
    // Compared after each refusal, since all rows share one volume and a partial write would spoil
    // the rows after it.
    EXPECT_EQ(samples(*volume), before);
  }

  // Eight one-bit samples at position 0 would fill exactly one byte, yet the paste is refused: the
  // sample size decides, not the position.
  Image::Ptr bits = imageOf(KOLVA_DTYPE_BIT, 1, dims5(16), {0, 0});
  EXPECT_FALSE(paste(*bits, imageOf(KOLVA_DTYPE_BIT, 1, dims5(8), {0xff}), box5({0, 7, 0, 0})));
  EXPECT_TRUE(loggedError("Image::paste , samples are not byte aligned"));

  // A source whose buffer is shorter than its dimensions say.
  Image::Ptr shortSource = counting(dims5(4, 4));
  // Type, shape and box all fit, so only the buffer size, 10 bytes for 16 samples, can cause the
  // refusal. Without it the copy would read past the end of the source.
  shortSource->buffer.resize(10);
  EXPECT_FALSE(paste(*volume, shortSource, box5({0, 3, 0, 3, 0, 0})));
  EXPECT_EQ(samples(*volume), before);
}

// ---------------------------------------------------------------------------
// Cast

TEST(ImageCast, ComponentCountChanges) {
  Image::Ptr image = counting(dims5(2), 7);
  // The number before the star is the new component count. Components that are added follow the
  // old ones in each sample and are zero.
  ASSERT_TRUE(image->cast("3*uint8"));
  EXPECT_EQ(image->ndtype, 3);
  EXPECT_EQ(samples(*image), (std::vector<unsigned char>{7, 0, 0, 8, 0, 0}));

  Image::Ptr rgb = typedImage<float>(KOLVA_DTYPE_FLOAT32, 3, dims5(2), {1.5f, 2, 3, 4.5f, 5, 6});
  // Going down to one component keeps the first of each sample; the others are dropped, not
  // averaged in.
  ASSERT_TRUE(rgb->cast("1*float32"));
  EXPECT_EQ(values<float>(*rgb), (std::vector<float>{1.5f, 4.5f}));

  Image::Ptr pairs = typedImage<double>(KOLVA_DTYPE_FLOAT64, 2, dims5(2), {1, 2, 3, 4});
  ASSERT_TRUE(pairs->cast("3*float64"));
  EXPECT_EQ(values<double>(*pairs), (std::vector<double>{1, 2, 0, 3, 4, 0}));

  // The bytes are moved as they are, so the extremes 0x80 and 0x7f (-128 and 127) come through
  // unchanged.
  Image::Ptr signedBytes = imageOf(KOLVA_DTYPE_INT8, 2, dims5(2), {0x80, 1, 0x7f, 2});
  ASSERT_TRUE(signedBytes->cast("1*int8"));
  EXPECT_EQ(samples(*signedBytes), (std::vector<unsigned char>{0x80, 0x7f}));
}

// The smallest and largest finite values, here -1 and 1, map to 0 and 255, and fractions are cut.
// 0 gives 127.5, stored as 127, and 0.5 gives 0.75 * 255 = 191.25, stored as 191. NaN and minus
// infinity become 0 and plus infinity 255.
TEST(ImageCast, Float32ToUint8ScalesTheFiniteRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  Image::Ptr image = typedImage<float>(KOLVA_DTYPE_FLOAT32, 1, dims5(7), {-1, 0, 1, nan, inf, -inf, 0.5f});
  setMaskBits(*image, {1, 0, 1, 0, 1, 0, 1});
  ASSERT_TRUE(image->cast("uint8"));
  EXPECT_EQ(image->dtype, KOLVA_DTYPE_UINT8);
  EXPECT_EQ(samples(*image), (std::vector<unsigned char>{0, 127, 255, 0, 255, 0, 191}));
  // The mask has one bit per sample whatever the type, so the cast leaves it alone.
  EXPECT_EQ(maskBits(*image, 7), (std::vector<unsigned char>{1, 0, 1, 0, 1, 0, 1}));

  // All finite values are equal, so the range has width zero and scaling by it would divide by
  // zero; the samples become 0.
  Image::Ptr flat = typedImage<float>(KOLVA_DTYPE_FLOAT32, 1, dims5(3), {2, 2, nan});
  ASSERT_TRUE(flat->cast("uint8"));
  EXPECT_EQ(samples(*flat), (std::vector<unsigned char>{0, 0, 0}));
}

TEST(ImageCast, Uint16ToUint8KeepsTheHighByte) {
  // Nothing is rounded or stretched to the range present: 0x00ff becomes 0x00, although it is
  // close to 0x0100.
  Image::Ptr image = typedImage<uint16_t>(KOLVA_DTYPE_UINT16, 1, dims5(3), {0x1234, 0x00ff, 0xff00});
  ASSERT_TRUE(image->cast("uint8"));
  EXPECT_EQ(samples(*image), (std::vector<unsigned char>{0x12, 0x00, 0xff}));
}

// A false result does not always mean a bad request: casting an image to the type it already has
// returns false too.
TEST(ImageCast, RefusedRequestsLeaveTheImageUnchanged) {
  const struct {
    KolvaDType dtype;
    int ndtype;
    const char* type;
  } cases[] = {
      {KOLVA_DTYPE_UINT8, 1, "uint8"},       // its own type
      {KOLVA_DTYPE_FLOAT32, 3, "uint8"},     // scaling needs one component
      {KOLVA_DTYPE_UINT8, 1, "2*uint16"},    // count and type together
      {KOLVA_DTYPE_UINT16, 1, "3*uint16"},   // no component copy for 2 bytes
      {KOLVA_DTYPE_UINT8, 1, "int16"},       // no such conversion
      {KOLVA_DTYPE_UINT8, 1, "3*"},          // the type is missing
      {KOLVA_DTYPE_UINT8, 1, "*uint8"},      // the count is missing
      {KOLVA_DTYPE_UINT8, 1, "0*uint8"},     // no components
      {KOLVA_DTYPE_UINT8, 1, "colour"},      // no type
  };
  for (const auto& c : cases) {
    const int bytesPerComponent = KolvaDTypeBits(c.dtype) / 8;
    // Two samples of ndtype components each, for example 2 * 3 * 4 = 24 bytes for three float32.
    // Every byte is 9, so a conversion that stopped halfway would show.
    Image::Ptr image = imageOf(c.dtype, c.ndtype, dims5(2), std::vector<unsigned char>(2 * c.ndtype * bytesPerComponent, 9));
    EXPECT_FALSE(image->cast(c.type)) << c.type;
    EXPECT_EQ(image->dtype, c.dtype);
    EXPECT_EQ(image->ndtype, c.ndtype);
    EXPECT_EQ(samples(*image), std::vector<unsigned char>(2 * c.ndtype * bytesPerComponent, 9));
  }
}

TEST(ImageCast, TheComponentCopyFunctions) {
  const unsigned char src[] = {1, 2, 3, 4, 5, 6};
  unsigned char dst[4] = {0};
  // The arguments are source, sample count, destination, destination components, source
  // components. Here two samples go from three components to two, so 3 and 6 are dropped.
  copyComponentsBytes(src, 2, dst, 2, 3);
  EXPECT_EQ(std::vector<unsigned char>(dst, dst + 4), (std::vector<unsigned char>{1, 2, 4, 5}));
  const float f[] = {1, 2, 3, 4};
  float g[6] = {0};
  // The function moves 4-byte units without converting them, so floats pass through it intact. As
  // g starts out zeroed, the zeros expected here do not show whether the function writes the added
  // components itself.
  copyComponentsInt32(reinterpret_cast<const unsigned char*>(f), 2, reinterpret_cast<unsigned char*>(g), 3, 2);
  EXPECT_EQ(std::vector<float>(g, g + 6), (std::vector<float>{1, 2, 0, 3, 4, 0}));
  const double d[] = {1, 2};
  double e[2] = {0};
  // One component on both sides makes this a plain copy of two 8-byte samples.
  copyComponentsInt64(reinterpret_cast<const unsigned char*>(d), 2, reinterpret_cast<unsigned char*>(e), 1, 1);
  EXPECT_EQ(std::vector<double>(e, e + 2), (std::vector<double>{1, 2}));
}

}  // namespace
