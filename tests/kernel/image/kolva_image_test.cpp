// Image: deep copies, upsampling and splitting, and Image::open for the null
// file, raw sample files and pictures made here with FreeImage.
#include "kernel/image/kolva_image.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;

namespace {

// The copy keeps its bytes when the block later changes, and vectors of different length compare
// as unequal, so the size is tested along with the content.
std::vector<unsigned char> bytesOf(const MemoryBlock& block) {
  return std::vector<unsigned char>(block.data, block.data + block.size);
}

// The parentheses of this call also protect the commas of a list inside a test macro, which would
// otherwise take them as separators of its own arguments.
std::vector<unsigned char> bytes(std::initializer_list<int> values) {
  std::vector<unsigned char> out;
  for (int v : values) out.push_back(static_cast<unsigned char>(v));
  return out;
}

// Axes that are left out get the extent 1. A test that wants an empty image has to pass 0, as in
// point(0).
KolvaPoint point(int x, int y = 1, int z = 1, int u = 1, int v = 1) {
  KolvaPoint p;
  p[0] = x;
  p[1] = y;
  p[2] = z;
  p[3] = u;
  p[4] = v;
  return p;
}

// A uint8 image of one component with the given samples and dims.
Image::Ptr byteImage(const std::vector<unsigned char>& samples, KolvaPoint dims) {
  // The buffer gets exactly the bytes given, whether or not they fit dims. Tests rely on this when
  // they change ndtype or an extent afterwards.
  auto image = std::make_shared<Image>();
  image->dtype = KOLVA_DTYPE_UINT8;
  image->ndtype = 1;
  image->dims = dims;
  EXPECT_TRUE(image->buffer.resize(static_cast<int64_t>(samples.size())));
  if (!samples.empty()) std::memcpy(image->buffer.data, samples.data(), samples.size());
  return image;
}

// Bit 0 of the first byte belongs to sample 0, so 0x0B marks samples 0, 1 and 3. A failed ASSERT
// leaves only this function; the calling test goes on.
void setMask(Image& image, std::initializer_list<int> maskBytes) {
  ASSERT_TRUE(image.bitfield.resize(static_cast<int64_t>(maskBytes.size())));
  int i = 0;
  for (int b : maskBytes) image.bitfield.data[i++] = static_cast<unsigned char>(b);
}

// Runs Image::open with the options given as one list of texts, inside an
// application whose log the test reads.
class ImageOpenTest : public ::testing::Test {
 protected:
  // Unlike a real command line, argv holds nothing but the options. With none given, the open
  // receives a count of 0 and a null pointer.
  bool open(Image& image, const std::string& file, std::vector<std::string> options = {}) {
    app.clearLog();
    std::vector<const char*> argv;
    for (const std::string& o : options) argv.push_back(o.c_str());
    return image.open(file, static_cast<int32_t>(argv.size()), argv.empty() ? nullptr : argv.data());
  }
  // True when the log holds the line of that level ending in message.
  bool logged(const std::string& level, const std::string& message) const {
    std::string log = app.logText();
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      // On a last line without a line break end is npos, and substr cuts the oversized count at
      // the end of the log. The line below then stops the loop.
      std::string line = log.substr(at, end - at);
      at = end == std::string::npos ? log.size() : end + 1;
      char tag[32];
      std::snprintf(tag, sizeof tag, "%8s %5s ", "IMAGE", level.c_str());
      if (line.find(tag) == std::string::npos) continue;
      // The comparison is with the end of the line, so the message may be given without the source
      // file and line in front of it. A message also matches a longer one that ends in it.
      if (line.size() >= message.size() &&
          line.compare(line.size() - message.size(), message.size(), message) == 0)
        return true;
    }
    return false;
  }
  // Counts the error lines so that a test can ask for exactly one, or for none. ERROR fills its
  // five columns, so a single blank separates it from the category.
  int errorLines() const {
    std::string log = app.logText();
    int n = 0;
    for (size_t at = log.find("IMAGE ERROR"); at != std::string::npos; at = log.find("IMAGE ERROR", at + 1))
      ++n;
    return n;
  }
  std::string file(const std::string& name) const { return dir.file(name); }
  // The text is built from iterators, so zero bytes in the content reach the file.
  void write(const std::string& name, const std::vector<unsigned char>& content) const {
    ASSERT_TRUE(KolvaTest::writeFile(file(name), std::string(content.begin(), content.end())));
  }

  KolvaTest::TestApplication app;
  KolvaTest::TempDir dir;
};

}  // namespace

// ---------------------------------------------------------------------------
// Copies, upsampling, splitting

TEST(ImageTest, NewImageIsEmpty) {
  Image image;
  EXPECT_EQ(image.dtype, 0);
  EXPECT_EQ(image.ndtype, 0);
  // The extents of a new image are 0 rather than 1, so it has no samples at all, in keeping with
  // its empty buffer.
  EXPECT_TRUE(KolvaPointEqual(image.dims, KolvaPointFill(0)));
  EXPECT_EQ(image.buffer.size, 0);
  EXPECT_EQ(image.bitfield.size, 0);
  EXPECT_EQ(image.rangeMin, 0.0);
  EXPECT_EQ(image.rangeMax, 0.0);
}

TEST(ImageTest, CopyFromIsDeep) {
  Image::Ptr source = byteImage({1, 2, 3, 4}, point(2, 2));
  source->rangeMin = -1.5;
  source->rangeMax = 7.25;
  setMask(*source, {0x0B});
  Image copy;
  ASSERT_TRUE(copy.copyFrom(*source));
  EXPECT_EQ(copy.dtype, KOLVA_DTYPE_UINT8);
  EXPECT_EQ(copy.ndtype, 1);
  EXPECT_TRUE(KolvaPointEqual(copy.dims, point(2, 2)));
  EXPECT_EQ(copy.rangeMin, -1.5);
  EXPECT_EQ(copy.rangeMax, 7.25);
  // The mask 0x0B leaves sample 2 invalid, yet its value 3 is copied too. The buffer is taken
  // whole, unlike in upsample and split, which go sample by sample.
  EXPECT_EQ(bytesOf(copy.buffer), bytes({1, 2, 3, 4}));
  EXPECT_EQ(bytesOf(copy.bitfield), bytes({0x0B}));
  // A change in the source must not reach the copy, which it would if both shared one block.
  source->buffer.data[0] = 9;
  EXPECT_EQ(copy.buffer.data[0], 1);

  // A larger image shrinks to the source's size; an unmasked source leaves
  // no mask.
  Image::Ptr small = byteImage({5}, point(1));
  // The same target is used again, so its old four samples and its old mask must both go.
  ASSERT_TRUE(copy.copyFrom(*small));
  EXPECT_EQ(bytesOf(copy.buffer), bytes({5}));
  EXPECT_EQ(copy.bitfield.size, 0);
}

TEST(ImageTest, CopyFromFailsWhenMemoryRunsOut) {
  KolvaTest::TestApplication app;
  Image::Ptr source = byteImage(std::vector<unsigned char>(1 << 16, 7), point(1 << 16));
  // The limit is set once the source exists, which leaves 1000 bytes for a copy that needs 65536.
  app->memLimit = app->memCurrent + 1000;
  Image copy;
  EXPECT_FALSE(copy.copyFrom(*source));
  app->memLimit = 0;
}

TEST(ImageTest, UpsampleRepeatsEverySample) {
  Image::Ptr row = byteImage({10, 20}, point(2));
  // Doubling axis 0 puts each sample next to its twin within the row.
  Image::Ptr x = row->upsample(0);
  ASSERT_TRUE(x);
  EXPECT_TRUE(KolvaPointEqual(x->dims, point(4)));
  EXPECT_EQ(bytesOf(x->buffer), bytes({10, 10, 20, 20}));
  EXPECT_EQ(x->bitfield.size, 0);

  Image::Ptr square = byteImage({1, 2, 3, 4}, point(2, 2));
  // Doubling axis 1 repeats whole rows: the row 1 2 comes twice, then the row 3 4 twice.
  Image::Ptr y = square->upsample(1);
  ASSERT_TRUE(y);
  EXPECT_TRUE(KolvaPointEqual(y->dims, point(2, 4)));
  EXPECT_EQ(bytesOf(y->buffer), bytes({1, 2, 1, 2, 3, 4, 3, 4}));

  // Components travel together.
  Image::Ptr rgb = byteImage({1, 2, 3, 4, 5, 6}, point(2));
  // Three components turn the six bytes into two samples. They have to be repeated as groups of
  // three bytes and not byte by byte.
  rgb->ndtype = 3;
  Image::Ptr rgb2 = rgb->upsample(0);
  ASSERT_TRUE(rgb2);
  EXPECT_EQ(bytesOf(rgb2->buffer), bytes({1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}));

  // A null pointer is the answer for an image without samples and for an axis outside 0 to 4.
  EXPECT_FALSE(byteImage({}, point(0))->upsample(0));
  EXPECT_FALSE(row->upsample(5));
  EXPECT_FALSE(row->upsample(-1));
  Image::Ptr wide = byteImage({1}, point(1));
  // Twice 0x40000000 is 2147483648, one more than a 32-bit int can hold. The buffer still has one
  // byte, so the refusal must also come before any sample is read.
  wide->dims[0] = 0x40000000;  // doubling leaves 32 bits
  EXPECT_FALSE(wide->upsample(0));
}

TEST(ImageTest, UpsampleOfAMaskedImage) {
  // The mask follows the sample copy's rules: samples whose bit is clear are
  // not copied (they stay 0), every visited bit of the result is set.
  Image::Ptr row = byteImage({10, 20}, point(2));
  // Only sample 0 is valid. Its value 10 is written twice, while the two places for the invalid 20
  // keep the zeros of the new buffer.
  setMask(*row, {0x01});
  Image::Ptr x = row->upsample(0);
  ASSERT_TRUE(x);
  EXPECT_EQ(bytesOf(x->buffer), bytes({10, 10, 0, 0}));
  // All four result samples are marked valid, also the two that were not copied, so the mask of an
  // upsampled image no longer tells them apart.
  EXPECT_EQ(bytesOf(x->bitfield), bytes({0x0F}));
}

TEST(ImageTest, SplitHalves) {
  // Tests one half for existence, extents and bytes. The ASSERT returns from the lambda alone,
  // which keeps a null half from being used and lets the other checks run.
  auto check = [](const Image::Ptr& part, const std::vector<unsigned char>& expected, KolvaPoint dims) {
    ASSERT_TRUE(part);
    EXPECT_TRUE(KolvaPointEqual(part->dims, dims));
    EXPECT_EQ(bytesOf(part->buffer), expected);
    EXPECT_EQ(part->buffer.size, int64_t(expected.size()));
  };
  // The cut lies at half the extent, rounded down: 4 gives 2 and 2.
  auto even = byteImage({1, 2, 3, 4}, point(4))->split(0);
  check(even.first, bytes({1, 2}), point(2));
  check(even.second, bytes({3, 4}), point(2));

  // An odd extent loses nothing: the upper part takes the extra sample.
  auto odd = byteImage({1, 2, 3, 4, 5}, point(5))->split(0);
  check(odd.first, bytes({1, 2}), point(2));
  check(odd.second, bytes({3, 4, 5}), point(3));

  // Along axis 1 the three rows are cut after the first, since 3 / 2 is 1. The parts have one row
  // and two rows.
  auto oddRows = byteImage({1, 2, 3, 4, 5, 6}, point(2, 3))->split(1);
  check(oddRows.first, bytes({1, 2}), point(2, 1));
  check(oddRows.second, bytes({3, 4, 5, 6}), point(2, 2));

  // A cut along x takes bytes out of every row, so neither part is one connected piece of the
  // source buffer: the lower one gathers 1 2 from the first row and 5 6 from the second.
  auto columns = byteImage({1, 2, 3, 4, 5, 6, 7, 8}, point(4, 2))->split(0);
  check(columns.first, bytes({1, 2, 5, 6}), point(2, 2));
  check(columns.second, bytes({3, 4, 7, 8}), point(2, 2));

  // Half of 1 rounds down to 0, so the lower part would have no samples and is null. The upper
  // part then holds the whole image, and a caller must test each half on its own.
  auto single = byteImage({9}, point(1))->split(0);
  EXPECT_FALSE(single.first);
  check(single.second, bytes({9}), point(1));

  auto none = byteImage({}, point(0))->split(0);
  EXPECT_FALSE(none.first);
  EXPECT_FALSE(none.second);
  // An axis that does not exist gives two null parts, the same answer as for an image without
  // samples.
  auto badAxis = byteImage({1, 2}, point(2))->split(7);
  EXPECT_FALSE(badAxis.first);
  EXPECT_FALSE(badAxis.second);
}

TEST(ImageTest, SplitOfMaskedAndSubByteImages) {
  Image::Ptr masked = byteImage({1, 2, 3, 4, 5}, point(5));
  // 0x1D is 11101 in binary, read from the lowest bit.
  setMask(*masked, {0x1D});  // samples 0, 2, 3, 4 valid
  auto parts = masked->split(0);
  ASSERT_TRUE(parts.first && parts.second);
  // The invalid sample 1 is not copied and reads as 0 in the lower half, but the mask of that
  // half, 0x03, marks both of its samples as valid.
  EXPECT_EQ(bytesOf(parts.first->buffer), bytes({1, 0}));
  EXPECT_EQ(bytesOf(parts.first->bitfield), bytes({0x03}));
  // The upper half starts at sample 2 of the source, so its mask has to start again at bit 0:
  // three valid samples give 0x07.
  EXPECT_EQ(bytesOf(parts.second->buffer), bytes({3, 4, 5}));
  EXPECT_EQ(bytesOf(parts.second->bitfield), bytes({0x07}));

  // Four-bit samples: the parts hold whole bytes of packed samples.
  auto nibbles = std::make_shared<Image>();
  nibbles->dtype = 4;
  nibbles->ndtype = 1;
  nibbles->dims = point(6);
  ASSERT_TRUE(nibbles->buffer.resize(3));
  // The lower half of each byte comes first, so the three bytes hold the samples 1 to 6 in order.
  nibbles->buffer.data[0] = 0x21;
  nibbles->buffer.data[1] = 0x43;
  nibbles->buffer.data[2] = 0x65;
  auto halves = nibbles->split(0);
  ASSERT_TRUE(halves.first && halves.second);
  // Three samples of four bits are 12 bits, which round up to two bytes.
  EXPECT_EQ(halves.first->buffer.size, 2);
  EXPECT_EQ(halves.first->buffer.data[0], 0x21);
  // The upper four bits of the last byte belong to no sample, so they are masked out before the
  // comparison.
  EXPECT_EQ(halves.first->buffer.data[1] & 0x0F, 0x03);
  // The upper half begins at sample 3, in the middle of a source byte. Its samples 4 and 5 must
  // move down by four bits to be packed as 0x54.
  EXPECT_EQ(halves.second->buffer.data[0], 0x54);
  EXPECT_EQ(halves.second->buffer.data[1] & 0x0F, 0x06);
}

TEST(ImageTest, SplitAndUpsampleFailWhenMemoryRunsOut) {
  KolvaTest::TestApplication app;
  Image::Ptr image = byteImage(std::vector<unsigned char>(1 << 16, 1), point(256, 256));
  // Only 1000 bytes are left, while the doubled image needs 131072 and each half 32768. A split
  // that runs out of memory gives back no part at all.
  app->memLimit = app->memCurrent + 1000;
  EXPECT_FALSE(image->upsample(0));
  auto parts = image->split(0);
  EXPECT_FALSE(parts.first);
  EXPECT_FALSE(parts.second);
  app->memLimit = 0;
}

// ---------------------------------------------------------------------------
// The null file and the kinds by name

TEST_F(ImageOpenTest, NullFile) {
  Image image;
  // Nothing is read from the null file. The options alone describe the image, and the 4 x 4
  // samples come out as zeros.
  ASSERT_TRUE(open(image, "/dev/null", {"--dtype", "uint8", "--ndtype", "1", "--dims", "4 4"}));
  EXPECT_EQ(image.dtype, KOLVA_DTYPE_UINT8);
  EXPECT_EQ(image.ndtype, 1);
  EXPECT_TRUE(KolvaPointEqual(image.dims, point(4, 4)));
  EXPECT_EQ(bytesOf(image.buffer), std::vector<unsigned char>(16, 0));
  EXPECT_EQ(errorLines(), 0);
  EXPECT_EQ(app.logText().find("IMAGE"), std::string::npos);  // no line on success

  Image one;
  // A single extent is enough here, while a raw file needs at least two. The size is 7 samples of
  // two 4-byte components, 56 bytes.
  ASSERT_TRUE(open(one, "/dev/null", {"--dtype", "float32", "--ndtype", "2", "--dims", "7"}));
  EXPECT_TRUE(KolvaPointEqual(one.dims, point(7)));
  EXPECT_EQ(one.buffer.size, 7 * 2 * 4);

  // In the first three rows one factor of the size is missing or unknown, so the product is zero.
  // Negative numbers have their own message. The last row multiplies to far more than 64 bits can
  // hold and has to end as a failed allocation, not as a small wrapped size.
  struct Case {
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      {{"--dtype", "uint8", "--ndtype", "1"},
       "Image::open(\"/dev/null\") total number of bytes for the field is zero"},
      {{"--dtype", "uint8", "--dims", "4 4"},
       "Image::open(\"/dev/null\") total number of bytes for the field is zero"},
      {{"--dtype", "nonsense", "--ndtype", "1", "--dims", "4 4"},
       "Image::open(\"/dev/null\") total number of bytes for the field is zero"},
      {{"--dtype", "uint8", "--ndtype", "-1", "--dims", "4 4"},
       "Image::open(\"/dev/null\") negative --ndtype or --dims"},
      {{"--dtype", "uint8", "--ndtype", "1", "--dims", "4 -4"},
       "Image::open(\"/dev/null\") negative --ndtype or --dims"},
      {{"--dtype", "float64", "--ndtype", "2147483647", "--dims",
        "2147483647 2147483647 2147483647 2147483647"},
       "Cannot allocate memory"},
  };
  for (const Case& c : cases) {
    Image failed;
    EXPECT_FALSE(open(failed, "/dev/null", c.options)) << c.message;
    EXPECT_TRUE(logged("ERROR", c.message)) << c.message << "\n" << app.logText();
    // Each refusal writes one line, so a failure is not reported again further up.
    EXPECT_EQ(errorLines(), 1) << c.message;
  }

  app->memLimit = app->memCurrent + 1000;
  Image big;
  EXPECT_FALSE(open(big, "/dev/null", {"--dtype", "uint8", "--ndtype", "1", "--dims", "1000 1000"}));
  EXPECT_TRUE(logged("ERROR", "Cannot allocate memory"));
  app->memLimit = 0;
}

TEST_F(ImageOpenTest, NullFileNameMustMatchExactly) {
  // "/dev/null/" or "/dev/nullx" are not the null file: they go to the
  // picture loader, which cannot read them.
  Image image;
  // The options would be complete for the null file, so only an exact comparison of the name can
  // make this open fail.
  EXPECT_FALSE(open(image, "/dev/nullx", {"--dtype", "uint8", "--ndtype", "1", "--dims", "4 4"}));
  EXPECT_TRUE(logged("ERROR",
                     "KolvaPluginReadImage:: FreeImage does not know the file format of the file "
                     "/dev/nullx (FIF_UNKNOWN)"));
}

TEST_F(ImageOpenTest, SiloIsRefused) {
  Image image;
  // No such file exists in the folder: the refusal depends on the name alone.
  EXPECT_FALSE(open(image, file("volume.silo")));
  EXPECT_TRUE(logged("ERROR", "silo::reading of SILO format not supported"));
}

// ---------------------------------------------------------------------------
// Raw files

TEST_F(ImageOpenTest, RawFileWithOffset) {
  std::vector<unsigned char> content = bytes({0xEE, 0xEE, 0xEE});  // a 3-byte header to skip
  for (int i = 0; i < 12; ++i) content.push_back(static_cast<unsigned char>(i + 1));
  write("a.raw", content);
  Image image;
  // The file has 15 bytes, 3 to skip and then 3 x 2 samples of two bytes. The samples start at an
  // odd position, which the read has to accept.
  ASSERT_TRUE(
      open(image, file("a.raw"), {"--dtype", "uint16", "--ndtype", "1", "--dims", "3 2", "--offset", "3"}));
  EXPECT_EQ(image.dtype, KOLVA_DTYPE_UINT16);
  EXPECT_EQ(image.ndtype, 1);
  EXPECT_TRUE(KolvaPointEqual(image.dims, point(3, 2)));
  EXPECT_EQ(bytesOf(image.buffer), std::vector<unsigned char>(content.begin() + 3, content.end()));
  // A raw read logs two lines, one for the bytes taken from the file and one for the finished
  // open.
  EXPECT_TRUE(logged("INFO", "import::file " + file("a.raw") + " read"));
  EXPECT_TRUE(logged("INFO", "Image::open(\"" + file("a.raw") + "\") done"));

  // ".bin" and ".brick" are raw files too; extra bytes after the samples
  // are left alone; "--dims" of 0 extents become 1.
  write("b.bin", content);
  Image bin;
  // Without --offset the read starts at byte 0, so the three header bytes are samples here. 2 x 1
  // samples of two components take 4 of the 15 bytes.
  ASSERT_TRUE(open(bin, file("b.bin"), {"--dtype", "uint8", "--ndtype", "2", "--dims", "2 0"}));
  EXPECT_TRUE(KolvaPointEqual(bin.dims, point(2, 1)));
  EXPECT_EQ(bytesOf(bin.buffer), bytes({0xEE, 0xEE, 0xEE, 1}));
  write("c.brick", content);
  Image brick;
  // 3 x 5 samples of one byte use the file exactly to its end.
  EXPECT_TRUE(open(brick, file("c.brick"), {"--dtype", "int8", "--ndtype", "1", "--dims", "3 5"}));
  EXPECT_EQ(brick.dtype, KOLVA_DTYPE_INT8);
}

TEST_F(ImageOpenTest, RawFileDeinterleavesPlanes) {
  // Three planes of float32 components R..., G..., B... come out as RGB
  // samples with whole 4-byte components.
  const int n = 4;
  // Component k of sample i is k * 100 + i + 0.5, so a value tells where it came from: 201.5 is
  // the third component of sample 1. All of these are exact in float32.
  std::vector<float> planes;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < n; ++i) planes.push_back(float(k * 100 + i) + 0.5f);
  std::vector<unsigned char> content(planes.size() * 4);
  std::memcpy(content.data(), planes.data(), content.size());
  write("rgb.raw", content);
  Image image;
  // The value at place k * 4 + i of the file must move to place i * 3 + k of the buffer. The 201.5
  // goes from place 9 to place 5.
  ASSERT_TRUE(open(image, file("rgb.raw"),
                   {"--dtype", "float32", "--ndtype", "3", "--dims", "2 2", "--interleave", "yes"}));
  // The size is asserted before the buffer is read as floats, so a short buffer cannot be read
  // past its end.
  ASSERT_EQ(image.buffer.size, int64_t(content.size()));
  const float* samples = reinterpret_cast<const float*>(image.buffer.data);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(samples[i * 3 + k], float(k * 100 + i) + 0.5f) << i << " " << k;

  // Without the option the bytes stay as they are.
  Image plain;
  ASSERT_TRUE(open(plain, file("rgb.raw"), {"--dtype", "float32", "--ndtype", "3", "--dims", "2 2"}));
  EXPECT_EQ(bytesOf(plain.buffer), content);
}

TEST_F(ImageOpenTest, RawFileSilentRefusals) {
  // The file is long enough for every case and could be read, so the refusals can only come from
  // the options.
  write("a.raw", std::vector<unsigned char>(64, 1));
  const std::vector<std::vector<std::string>> cases = {
      {"--ndtype", "1", "--dims", "4 4"},     // no --dtype
      {"--dtype", "uint8", "--dims", "4 4"},  // --ndtype absent: 0
      {"--dtype", "uint8", "--ndtype", "0", "--dims", "4 4"},
      {"--dtype", "uint8", "--ndtype", "1"},                 // no --dims
      {"--dtype", "uint8", "--ndtype", "1", "--dims", "7"},  // one number only
  };
  for (const auto& options : cases) {
    Image image;
    EXPECT_FALSE(open(image, file("a.raw"), options));
    // Incomplete options are answered by the return value alone. A caller who wants a message for
    // this case has to write it.
    EXPECT_EQ(errorLines(), 0) << app.logText();
    EXPECT_EQ(image.buffer.size, 0);  // a failed raw read changes nothing
    EXPECT_EQ(image.dtype, 0);
  }
}

TEST_F(ImageOpenTest, RawFileErrors) {
  // One byte less than 4 x 4 samples need.
  write("short.raw", std::vector<unsigned char>(15, 1));
  const std::string missing = file("missing.raw"), shortFile = file("short.raw");
  // The rows also fix the order of the checks: the interleave request for 4-bit samples is refused
  // although the file is missing. An offset of -5 fails at the seek, whereas 100 lies beyond the
  // end, where a seek succeeds and only the read finds nothing.
  struct Case {
    std::string file;
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      // Refused before the (missing) file is opened.
      {missing,
       {"--dtype", "int4", "--ndtype", "1", "--dims", "4 4", "--interleave", "1"},
       "import:request to interleave samples, but a sample is not byte aligned"},
      {missing,
       {"--dtype", "uint8", "--ndtype", "1", "--dims", "4 4"},
       "import:Could not open file " + missing + " "},
      {shortFile,
       {"--dtype", "uint8", "--ndtype", "1", "--dims", "4 4", "--offset", "-5"},
       "import:Cannot seek file " + shortFile + " position -5"},
      {shortFile,
       {"--dtype", "uint8", "--ndtype", "1", "--dims", "4 4"},
       "import:fread Error of file " + shortFile + " "},
      {shortFile,
       {"--dtype", "uint8", "--ndtype", "1", "--dims", "2 2", "--offset", "100"},
       "import:fread Error of file " + shortFile + " "},
      {shortFile,
       {"--dtype", "uint8", "--ndtype", "-2", "--dims", "2 2"},
       "Image::open(\"" + shortFile + "\") negative --ndtype or --dims"},
      {shortFile,
       {"--dtype", "uint8", "--ndtype", "1", "--dims", "-2 2"},
       "Image::open(\"" + shortFile + "\") negative --ndtype or --dims"},
      {shortFile, {"--dtype", "pixels", "--ndtype", "1", "--dims", "2 2"}, "import:unknown --dtype pixels"},
      {shortFile,
       {"--dtype", "float64", "--ndtype", "2147483647", "--dims",
        "2147483647 2147483647 2147483647 2147483647"},
       "import:Cannot allocate memory"},
  };
  for (const Case& c : cases) {
    Image image;
    EXPECT_FALSE(open(image, c.file, c.options)) << c.message;
    EXPECT_TRUE(logged("ERROR", c.message)) << c.message << "\n" << app.logText();
    EXPECT_EQ(errorLines(), 1) << c.message;
    // The image must stay empty after each error, also after a read that got some of its bytes.
    EXPECT_EQ(image.buffer.size, 0) << c.message;
  }
}

TEST_F(ImageOpenTest, RawFileAllocationFailures) {
  write("big.raw", std::vector<unsigned char>(40000, 3));
  Image image;
  // The file has 40000 bytes, and the limit leaves 1000.
  app->memLimit = app->memCurrent + 1000;
  EXPECT_FALSE(open(image, file("big.raw"), {"--dtype", "uint8", "--ndtype", "1", "--dims", "200 200"}));
  EXPECT_TRUE(logged("ERROR", "import:Cannot allocate memory"));

  // Room for the file's samples but not for the de-interleaved copy.
  app->memLimit = app->memCurrent + 60000;
  // The samples take 100 x 100 x 4 = 40000 bytes and the reordered copy as many again. 60000 lets
  // the first allocation through and stops the second.
  EXPECT_FALSE(open(image, file("big.raw"),
                    {"--dtype", "uint8", "--ndtype", "4", "--dims", "100 100", "--interleave", "1"}));
  EXPECT_TRUE(logged("ERROR", "Cannot allocate memory"));
  // The check above compares only the end of a line, so it would also accept the message with
  // import: in front. This one makes sure that it was the later allocation that failed.
  EXPECT_FALSE(logged("ERROR", "import:Cannot allocate memory"));
  app->memLimit = 0;
}

// ---------------------------------------------------------------------------
// Pictures, made here with FreeImage

namespace {

// Saves a width x height bitmap of the type and bits per pixel whose scan
// line y (in FreeImage's order) holds the bytes fill(y, i) for byte i.
template <typename Fill>
bool savePicture(const std::string& path, FREE_IMAGE_FORMAT format, FREE_IMAGE_TYPE type, int width,
                 int height, int bpp, Fill fill) {
  // FreeImage_Allocate makes the standard bitmaps of 1 to 32 bits; the 16-bit grey, 48-bit and
  // float pictures need the variant that takes a type.
  FIBITMAP* bitmap = type == FIT_BITMAP ? FreeImage_Allocate(width, height, bpp)
                                        : FreeImage_AllocateT(type, width, height, bpp);
  if (!bitmap) return false;
  if (bpp == 8 && type == FIT_BITMAP) {
    // An 8-bit bitmap stores palette indices. With entry i set to grey i, the index and the grey
    // value are the same, and the picture counts as a grey one.
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    for (int i = 0; i < 256; ++i) palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = BYTE(i);
  }
  for (int y = 0; y < height; ++y) {
    BYTE* line = FreeImage_GetScanLine(bitmap, y);
    // Only the bytes of the pixels are filled, not the padding. For small depths the count is
    // still right: 8 pixels of 1 bit are one byte, 4 pixels of 4 bits are two.
    for (int i = 0; i < width * bpp / 8; ++i) line[i] = BYTE(fill(y, i));
  }
  bool ok = FreeImage_Save(format, bitmap, path.c_str(), 0) != 0;
  // The bitmap is released whether or not the save worked, so the result is kept in ok first.
  FreeImage_Unload(bitmap);
  return ok;
}

// In the pictures of 3 x 2 pixels no two bytes are equal, because rows differ by 50 and bytes by
// 7, and the largest value, 50 + 11 * 7 + 10 = 137, does not wrap. A swapped row, pixel or
// component therefore shows.
int pixelByte(int y, int i) { return (y * 50 + i * 7 + 10) & 0xFF; }

}  // namespace

TEST_F(ImageOpenTest, PicturesKeepScanLineOrderAndSwapBlueAndRed) {
  // Width 3 leaves padding at the end of each scan line of 8 and 24 bits.
  const int width = 3, height = 2;
  struct Case {
    const char* name;
    FREE_IMAGE_FORMAT format;
    FREE_IMAGE_TYPE type;
    int bpp;
    KolvaDType dtype;
    int ndtype;
  } cases[] = {
      {"grey.png", FIF_PNG, FIT_BITMAP, 8, KOLVA_DTYPE_UINT8, 1},
      {"deep.png", FIF_PNG, FIT_UINT16, 16, KOLVA_DTYPE_UINT16, 1},
      {"colour.png", FIF_PNG, FIT_BITMAP, 24, KOLVA_DTYPE_UINT8, 3},
      {"alpha.png", FIF_PNG, FIT_BITMAP, 32, KOLVA_DTYPE_UINT8, 4},
      {"colour.bmp", FIF_BMP, FIT_BITMAP, 24, KOLVA_DTYPE_UINT8, 3},
      {"deep.pgm", FIF_PGMRAW, FIT_UINT16, 16, KOLVA_DTYPE_UINT16, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(savePicture(file(c.name), c.format, c.type, width, height, c.bpp, pixelByte)) << c.name;
    Image image;
    ASSERT_TRUE(open(image, file(c.name))) << c.name << "\n" << app.logText();
    EXPECT_TRUE(logged("INFO", "Image::open(\"" + file(c.name) + "\") done")) << c.name;
    EXPECT_EQ(image.dtype, c.dtype) << c.name;
    EXPECT_EQ(image.ndtype, c.ndtype) << c.name;
    EXPECT_TRUE(KolvaPointEqual(image.dims, point(width, height))) << c.name;
    const int pixelBytes = c.bpp / 8;
    // The image has no padding between its rows: colour.png gives 3 x 2 x 3 = 18 bytes and not 24.
    ASSERT_EQ(image.buffer.size, int64_t(width * height * pixelBytes)) << c.name;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Row y of the image is scan line y in FreeImage's order, so the rows are expected without
        // any turning.
        const unsigned char* sample = image.buffer.data + (y * width + x) * pixelBytes;
        int b[4];
        // b holds the pixel as FreeImage stored it, taken from the same function that filled the
        // bitmap.
        for (int i = 0; i < pixelBytes; ++i) b[i] = pixelByte(y, x * pixelBytes + i);
        // Pixels of 24 and 32 bits lie in FreeImage's memory as blue, green, red, and the image
        // has red first, so bytes 0 and 2 change places. Alpha, the fourth byte, keeps its place.
        if (pixelBytes >= 3) {
          EXPECT_EQ(sample[0], b[2]) << c.name << " " << x << "," << y;
          EXPECT_EQ(sample[1], b[1]) << c.name;
          EXPECT_EQ(sample[2], b[0]) << c.name;
          if (pixelBytes == 4) {
            EXPECT_EQ(sample[3], b[3]) << c.name;
          }
        } else {
          // Grey pixels must not be touched by that exchange. The two bytes of a 16-bit sample
          // stay in the machine's order.
          for (int i = 0; i < pixelBytes; ++i) EXPECT_EQ(sample[i], b[i]) << c.name << " " << x << "," << y;
        }
      }
    }
  }
}

TEST_F(ImageOpenTest, FirstPixelOfATwentyFourBitPicture) {
  ASSERT_TRUE(savePicture(file("p.png"), FIF_PNG, FIT_BITMAP, 1, 1, 24,
                          [](int, int i) { return 10 * (i + 1); }));  // bytes 10, 20, 30
  Image image;
  ASSERT_TRUE(open(image, file("p.png")));
  // The bytes 10, 20, 30 are blue, green and red in the bitmap, so red comes first as 30.
  EXPECT_EQ(bytesOf(image.buffer), bytes({30, 20, 10}));
}

TEST_F(ImageOpenTest, ExtensionsAreCaseSensitive) {
  // picture.IDX is no IDX data set: FreeImage reads it by its content.
  ASSERT_TRUE(savePicture(file("picture.IDX"), FIF_PNG, FIT_BITMAP, 2, 2, 8, pixelByte));
  Image image;
  EXPECT_TRUE(open(image, file("picture.IDX")));
  EXPECT_TRUE(KolvaPointEqual(image.dims, point(2, 2)));
  // So is a raw file named in capitals.
  ASSERT_TRUE(savePicture(file("picture.RAW"), FIF_PNG, FIT_BITMAP, 2, 2, 8, pixelByte));
  // A raw read would fail here, since neither --ndtype nor --dims is given. The success shows that
  // the picture loader took the file and did not need the options.
  EXPECT_TRUE(open(image, file("picture.RAW"), {"--dtype", "uint16"}));
}

TEST_F(ImageOpenTest, PictureErrors) {
  // Neither the content nor the extension tells FreeImage a format, which gives the first message.
  // In broken.png the extension still names one, so the failure comes later, when the file is
  // loaded.
  write("notes.xyz", bytes({'h', 'e', 'l', 'l', 'o'}));
  write("broken.png", bytes({'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'}));
  // These four are well-formed pictures that FreeImage can load. They are refused because Image
  // has no use for their pixel type or depth.
  ASSERT_TRUE(savePicture(file("rgb48.png"), FIF_PNG, FIT_RGB16, 2, 2, 48, pixelByte));
  ASSERT_TRUE(savePicture(file("float.pfm"), FIF_PFM, FIT_FLOAT, 2, 2, 32, [](int, int) { return 0; }));
  ASSERT_TRUE(savePicture(file("mono.bmp"), FIF_BMP, FIT_BITMAP, 8, 2, 1, [](int, int) { return 0xA5; }));
  ASSERT_TRUE(savePicture(file("nibbles.bmp"), FIF_BMP, FIT_BITMAP, 4, 2, 4, [](int, int) { return 0x12; }));
  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {"notes.xyz",
       "KolvaPluginReadImage:: FreeImage does not know the file format of the file %s (FIF_UNKNOWN)"},
      {"broken.png", "KolvaPluginReadImage:: FreeImage cannot open the file %s (FreeImage_Load failed)"},
      {"missing.png", "KolvaPluginReadImage:: FreeImage cannot open the file %s (FreeImage_Load failed)"},
      {"rgb48.png", "KolvaPluginReadImage:: FreeImage returned wrong dimension for file %s"},
      {"float.pfm", "KolvaPluginReadImage:: FreeImage returned wrong dimension for file %s"},
      {"mono.bmp", "KolvaPluginReadImage:: Don't know how to handle an image with bpp 1"},
      {"nibbles.bmp", "KolvaPluginReadImage:: Don't know how to handle an image with bpp 4"},
  };
  for (const Case& c : cases) {
    std::string message = c.message;
    size_t at = message.find("%s");
    // Messages about the depth do not contain the file name, so the replacement is made only where
    // the placeholder is found.
    if (at != std::string::npos) message.replace(at, 2, file(c.name));
    Image image;
    EXPECT_FALSE(open(image, file(c.name))) << c.name;
    EXPECT_TRUE(logged("ERROR", message)) << message << "\n" << app.logText();
    EXPECT_EQ(errorLines(), 1) << c.name;
  }

  // A picture whose decoded pixels would not fit the memory limit is
  // refused before it is decoded: 300 x 300 x 24 bits are 264 kb in the
  // library's bitmap and as much again in the image.
  ASSERT_TRUE(savePicture(file("large.png"), FIF_PNG, FIT_BITMAP, 300, 300, 24, pixelByte));
  // The pixels take 300 * 300 * 3 = 270000 bytes, twice that is 540000 or 527.344 kb, and the
  // 500000 bytes left are 488.281 kb. Both numbers in the message follow from this.
  app->memLimit = app->memCurrent + 500000;
  Image image;
  EXPECT_FALSE(open(image, file("large.png")));
  EXPECT_TRUE(logged("ERROR", "KolvaPluginReadImage:: the file " + file("large.png") +
                                  " (300 x 300 pixels of 24 bits) needs 527.344kb to decode, more than the 488.281kb the memory "
                                  "limit leaves"))
      << app.logText();
  // The general message would mean that an allocation had been tried and had failed. It must not
  // appear, as the need is worked out beforehand.
  EXPECT_FALSE(logged("ERROR", "Cannot allocate memory"));
  // With 600000 bytes left the same file has to open, so the estimate does not refuse a picture
  // that fits.
  app->memLimit = app->memCurrent + 600000;
  EXPECT_TRUE(open(image, file("large.png"))) << app.logText();
  app->memLimit = 0;
}
