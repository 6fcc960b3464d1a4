// The IDX road of Image: Image::save into a box of a data set through a
// write query, Image::open of a box back through a read query, their
// options (box, field, time, levels, write lock) and every refusal with its
// line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/image/kolva_image.h"
#include "kolvaio/kolva.h"
#include "kolvaio/kolva_query.h"
#include "tests/support/kolva_test_datasets.h"
#include "tests/support/kolva_test_log.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;

namespace {

// Axes that are not given become 1, not 0, so the product of the five extents stays the sample
// count: dims5(8, 8) is 8 x 8 x 1 x 1 x 1 = 64 samples.
KolvaPoint dims5(int x, int y = 1, int z = 1, int u = 1, int v = 1) { return KolvaPoint{{x, y, z, u, v}}; }

// A 16 x 16 x 4 uint8 volume whose sample i is (i * 7 + 3) mod 256.
Image::Ptr volume(KolvaDType dtype = KOLVA_DTYPE_UINT8, KolvaPoint dims = dims5(16, 16, 4)) {
  auto image = std::make_shared<Image>();
  image->dtype = dtype;
  image->ndtype = 1;
  image->dims = dims;
  const int64_t n = KolvaPointProduct(dims);
  // The size follows from dtype and dims, so the default volume has 1024 bytes and a uint16 one
  // 2048. EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value.
  EXPECT_TRUE(image->buffer.resize(KolvaGetNumBytes(dtype, 1, n)));
  // The loop counts bytes, not samples, so the pattern also fills both bytes of a uint16 sample.
  // As 7 is odd, 256 bytes in a row are all different, and a read shifted by a few samples cannot
  // match.
  for (int64_t i = 0; i < image->buffer.size; ++i) image->buffer.data[i] = static_cast<unsigned char>(i * 7 + 3);
  return image;
}

// A copy as a vector lets one EXPECT_EQ compare length and content together. An empty block gives
// an empty vector.
std::vector<unsigned char> bytesOf(const MemoryBlock& block) {
  return std::vector<unsigned char>(block.data, block.data + block.size);
}

// Each test gets a new folder with a new data set of three fields: data (uint8), f (float32) and m
// (uint8 with a validity bit per sample). The log is cleared before every run, so lines() and
// logged() speak only of the last save or open.
class ImageIdxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    idx = dir.file("volume.idx");
    // The box bounds are inclusive, so 0 15 0 15 0 3 is 16 x 16 x 4 samples, the size volume() has
    // by default. The field data stands first, and it is the one used when a test gives no
    // --field. A failure here ends the test before its body runs.
    ASSERT_TRUE(KolvaTest::createDataset(idx, "0 15 0 15 0 3", "data 1*uint8 + f 1*float32 + m 1*uint8 bitfield", "",
                                         6, 4));
  }

  bool run(bool write, Image& image, const std::string& file, std::vector<std::string> options) {
    app.clearLog();
    // argv only borrows the texts of file and options. Both outlive the call below, since options
    // is a copy owned by this function. No null entry closes the array; argn alone tells its
    // length.
    std::vector<const char*> argv{write ? "--write" : "--read", file.c_str()};
    for (const std::string& o : options) argv.push_back(o.c_str());
    const int32_t argn = static_cast<int32_t>(argv.size());
    return write ? image.save(file, argn, argv.data()) : image.open(file, argn, argv.data());
  }
  // These two work on the data set made by SetUp. Tests that need another file call run()
  // directly.
  bool save(Image& image, std::vector<std::string> options) { return run(true, image, idx, options); }
  bool open(Image& image, std::vector<std::string> options) { return run(false, image, idx, options); }

  // The messages of the log lines of that category, in order, each as
  // "LEVEL message" (source file and line of error lines left out).
  std::vector<std::string> lines(const std::string& category) const {
    std::vector<std::string> out;
    const std::string log = app.logText();
    char tag[32];
    // The category is set right-aligned in eight columns with a blank on either side, as the log
    // writes it: IMAGE gets four blanks before it, NKOLVAIO fills its columns and gets one.
    std::snprintf(tag, sizeof tag, " %8s ", category.c_str());
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      // A last line without a line break still counts. Moving on to end + 1 then passes the end of
      // the log and stops the loop.
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(at, end - at);
      at = end + 1;
      size_t p = line.find(tag);
      if (p == std::string::npos) continue;
      std::string rest = line.substr(p + std::strlen(tag));
      while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      // Only the padding in front of the level has been removed. Blanks that open the message
      // itself stay, which is why some expected lines have two blanks after ERROR.
      const size_t blank = rest.find(' ');
      std::string level = rest.substr(0, blank), message = rest.substr(blank + 1);
      // The search for the closing bracket starts at " line(", so a bracket within the source path
      // cannot end the prefix too early. For example "file(a.cpp) line(12) invalid field" leaves
      // "invalid field".
      if (level == "ERROR" && message.compare(0, 5, "file(") == 0) message = message.substr(message.find(") ", message.find(" line(")) + 2);
      out.push_back(level + " " + message);
    }
    return out;
  }
  // The whole line must be equal, trailing blanks included, and only the category IMAGE is
  // searched.
  bool logged(const std::string& line) const {
    for (const std::string& l : lines("IMAGE"))
      if (l == line) return true;
    return false;
  }

  KolvaTest::TestApplication app;
  KolvaTest::TempDir dir;
  std::string idx;
};

TEST_F(ImageIdxTest, WrittenSamplesReadBackWithTheLinesOfBothRoads) {
  Image::Ptr image = volume();
  ASSERT_TRUE(save(*image, {"--box", "0 15 0 15 0 3"}));
  std::vector<std::string> saveLines = lines("IMAGE");
  // The count is asserted first because the checks below index the vector, and because it also
  // rules out any further line.
  ASSERT_EQ(saveLines.size(), 6u);
  // The first three lines appear because the save has no --use-write-lock.
  EXPECT_EQ(saveLines[0], "INFO you are writing not using lock. ");
  EXPECT_EQ(saveLines[1], "INFO Make sure that you have NO parallel writing in the same file");
  EXPECT_EQ(saveLines[2], "INFO Otherwise use --use-write-lock");
  EXPECT_EQ(saveLines[3], "INFO field(data) blockdim(64) bitfielddim(0) ");
  // The field data has no validity bits, hence bitfielddim(0). The 1kb in the next line is 16 x 16
  // x 4 samples of one byte.
  EXPECT_EQ(saveLines[4], "INFO original-size(1kb) bytes_read(0) bytes_write(1kb)");
  // The closing line ends in a duration that differs from run to run, so only its beginning is
  // compared: rfind with position 0 finds the text at the start or nowhere.
  EXPECT_EQ(saveLines[5].rfind("INFO Image::save(\"" + idx + "\") done in ", 0), 0u) << saveLines[5];

  Image back;
  // No type or dimensions are given for the read. The empty image has to take them from the field
  // and from the box.
  ASSERT_TRUE(open(back, {"--box", "0 15 0 15 0 3"}));
  EXPECT_EQ(bytesOf(back.buffer), bytesOf(image->buffer));
  EXPECT_EQ(back.dtype, KOLVA_DTYPE_UINT8);
  EXPECT_EQ(back.ndtype, 1);
  EXPECT_TRUE(KolvaPointEqual(back.dims, dims5(16, 16, 4)));
  EXPECT_EQ(back.bitfield.size, 0);
  std::vector<std::string> openLines = lines("IMAGE");
  ASSERT_EQ(openLines.size(), 3u);
  EXPECT_EQ(openLines[0], "INFO field(data) blockdim(64) bitfielddim(0) ");
  EXPECT_EQ(openLines[1], "INFO original-size(1kb) bytes_read(1kb) bytes_write(0)");
  EXPECT_EQ(openLines[2].rfind("INFO Image::open(" + idx + ") done in ", 0), 0u) << openLines[2];
}

TEST_F(ImageIdxTest, ABoxInsideReadsExactlyItsSamples) {
  Image::Ptr image = volume();
  ASSERT_TRUE(save(*image, {"--box", "0 15 0 15 0 3"}));
  Image part;
  // The numbers are a lowest and a highest index per axis, both inclusive: x 3 to 9, y 2 to 2 and
  // z 1 to 3 are 7 x 1 x 3 = 21 samples.
  ASSERT_TRUE(open(part, {"--box", "3 9 2 2 1 3"}));
  Image::Ptr expected = volume();
  KolvaBox box{{{3, 2, 1, 0, 0}}, {{9, 2, 3, 0, 0}}};
  // The expected bytes come from cropping the full volume in memory, a way that does not touch the
  // data set or its queries.
  expected->crop(box);
  EXPECT_TRUE(KolvaPointEqual(part.dims, dims5(7, 1, 3)));
  EXPECT_EQ(bytesOf(part.buffer), bytesOf(expected->buffer));
}

TEST_F(ImageIdxTest, CoarserLevelsReadTheSamplesOfTheirGrid) {
  Image::Ptr image = volume();
  ASSERT_TRUE(save(*image, {"--box", "0 15 0 15 0 3"}));
  KolvaTest::KolvaFilePtr vf(KolvaOpen(idx.c_str()));
  ASSERT_TRUE(vf);
  // The read stops three levels short of the finest one, so it must return a thinner grid than the
  // one written.
  const int toh = vf->maxh - 3;
  // The test makes its own query over the whole box, from level 0 to toh, and takes from it the
  // grid that the open must deliver. The negative --fromh given to the open is thus expected to
  // mean the same as starting at level 0.
  KolvaQuery* q = KolvaCreateQuery(vf.get(), KolvaGetBox(vf.get(), vf->maxh), vf->maxh, 0, toh);
  ASSERT_TRUE(q);
  Image coarse;
  ASSERT_TRUE(open(coarse, {"--box", "0 15 0 15 0 3", "--toh", std::to_string(toh), "--fromh", "-5"}));
  EXPECT_TRUE(KolvaPointEqual(coarse.dims, q->nsamples));
  std::vector<unsigned char> expected;
  // The x loop is innermost because x runs fastest in the image buffer, so the expected samples
  // are gathered in buffer order.
  for (int z = 0; z < q->nsamples[2]; ++z)
    for (int y = 0; y < q->nsamples[1]; ++y)
      for (int x = 0; x < q->nsamples[0]; ++x) {
        // Coarse sample x lies at the aligned box's lower corner plus x steps in the full grid,
        // and the same holds for y and z.
        const int px = q->aligned_box.min[0] + x * q->step[0], py = q->aligned_box.min[1] + y * q->step[1],
                  pz = q->aligned_box.min[2] + z * q->step[2];
        // A row has 16 samples and a slice 256, so the point (1, 2, 3) is byte 1 + 16 * (2 + 16 *
        // 3) = 801 of the written image.
        expected.push_back(image->buffer.data[px + 16 * (py + 16 * pz)]);
      }
  EXPECT_EQ(bytesOf(coarse.buffer), expected);
  // The query is released while the file it belongs to is still open; vf closes that file only
  // when the test ends.
  KolvaFreeQuery(vf.get(), q);
}

TEST_F(ImageIdxTest, FieldsTimeStepsAndLevelOptionsOfMinusFive) {
  const std::string timed = dir.file("timed.idx");
  KolvaBox box{{{0, 0, 0, 0, 0}}, {{7, 7, 0, 0, 0}}};
  ASSERT_EQ(KolvaCreate(timed.c_str(), box, "a 1*uint8 + b 1*uint8", "", 4, 4, nullptr, 0, 2, "t%02d/"), 1);
  Image::Ptr image = volume(KOLVA_DTYPE_UINT8, dims5(8, 8));
  // A level option below zero must act as if it were absent. The read below leaves all three
  // options out and still has to find every sample.
  ASSERT_TRUE(run(true, *image, timed,
                  {"--box", "0 7 0 7", "--field", "b", "--time", "2", "--maxh", "-5", "--fromh", "-5", "--toh", "-5"}));
  Image back;
  // The time is given as 2.0 where the write used 2; both texts must lead to the same time step.
  ASSERT_TRUE(run(false, back, timed, {"--box", "0 7 0 7", "--field", "b", "--time", "2.0"}));
  EXPECT_EQ(bytesOf(back.buffer), bytesOf(image->buffer));
  // Other fields and time steps stay empty.
  for (const std::vector<std::string>& other :
       {std::vector<std::string>{"--box", "0 7 0 7", "--time", "2"},
        std::vector<std::string>{"--box", "0 7 0 7", "--field", "b"}}) {
    // The first case reads the default field at the written time, the second the written field at
    // the default time. Neither was ever written, yet the read succeeds and fills the 8 x 8
    // samples with zeros.
    Image empty;
    ASSERT_TRUE(run(false, empty, timed, other));
    EXPECT_EQ(bytesOf(empty.buffer), std::vector<unsigned char>(64, 0));
  }
}

TEST_F(ImageIdxTest, AMaskedFieldTakesOnlyTheValidSamples) {
  Image::Ptr image = volume();
  // One bit per sample: 1024 samples need 128 bytes.
  ASSERT_TRUE(image->bitfield.resize(128));
  for (int i = 0; i < 128; ++i) image->bitfield.data[i] = 0x0F;  // samples 0-3 of every 8
  ASSERT_TRUE(save(*image, {"--box", "0 15 0 15 0 3", "--field", "m"}));
  // The mask part of a block is an eighth of its 64 bytes of samples, because a uint8 sample has 8
  // bits and its validity takes one.
  EXPECT_TRUE(logged("INFO field(m) blockdim(64) bitfielddim(8) "));
  Image back;
  ASSERT_TRUE(open(back, {"--box", "0 15 0 15 0 3", "--field", "m"}));
  ASSERT_EQ(back.buffer.size, 1024);
  EXPECT_EQ(bytesOf(back.bitfield), bytesOf(image->bitfield));
  // i & 7 is the sample's place within its mask byte. Sample 12 has place 4, so it is invalid: it
  // was 87 in the written image and comes back as 0.
  for (int i = 0; i < 1024; ++i)
    EXPECT_EQ(back.buffer.data[i], (i & 7) < 4 ? image->buffer.data[i] : 0) << "sample " << i;

  // Without a mask of its own the image cannot say which samples are valid:
  // it is refused, with a line that says so, before anything is written.
  Image::Ptr unmasked = volume();
  EXPECT_FALSE(save(*unmasked, {"--box", "0 15 0 15 0 3", "--field", "m"}));
  EXPECT_TRUE(logged("ERROR field m stores a validity bit per sample, but the image has none: a raw or picture file "
                     "cannot be written into it"));
  // This line would mean that the write query had been run and had failed. Its absence shows that
  // the missing mask was noticed before that.
  EXPECT_FALSE(logged("ERROR KolvaGetQueryStatus(vf,Q)!=\"KOLVA_QUERY_FINISHED\""));
}

TEST_F(ImageIdxTest, Float32WritesAndReadsLogTheirRange) {
  auto image = std::make_shared<Image>();
  image->dtype = KOLVA_DTYPE_FLOAT32;
  image->ndtype = 1;
  image->dims = dims5(4, 4);
  std::vector<float> values;
  // The values run from -100 to -100 + 15 * 0.5 = -92.5. Halves are exact in float32, so the bytes
  // can be compared and the printed range has no rounding.
  for (int i = 0; i < 16; ++i) values.push_back(-100.0f + float(i) * 0.5f);
  ASSERT_TRUE(image->buffer.resize(64));
  std::memcpy(image->buffer.data, values.data(), 64);
  // With the write lock asked for, the warning about writing without one must not appear.
  ASSERT_TRUE(save(*image, {"--box", "0 3 0 3 0 0", "--field", "f", "--use-write-lock", "1"}));
  EXPECT_FALSE(logged("INFO you are writing not using lock. "));
  EXPECT_TRUE(logged("INFO field(f) min(-100.000000==-1.000000e+02) max(-92.500000==-9.250000e+01)"));
  Image back;
  ASSERT_TRUE(open(back, {"--box", "0 3 0 3 0 0", "--field", "f"}));
  EXPECT_EQ(bytesOf(back.buffer), bytesOf(image->buffer));
  // The log was cleared before the open, so this range line comes from the read and not from the
  // save above.
  EXPECT_TRUE(logged("INFO field(f) min(-100.000000==-1.000000e+02) max(-92.500000==-9.250000e+01)"));
}

TEST_F(ImageIdxTest, ABoxBeyondTheDataSetIsCutToIt) {
  Image::Ptr image = volume();
  // The box asks for 101 samples per axis but is cut to the data set's 16 x 16 x 4, which is what
  // the image has.
  ASSERT_TRUE(save(*image, {"--box", "0 100 0 100 0 100"}));
  Image back;
  ASSERT_TRUE(open(back, {"--box", "0 99 0 99 0 99"}));
  EXPECT_EQ(bytesOf(back.buffer), bytesOf(image->buffer));
  // The image must match the cut box.
  Image::Ptr small = volume(KOLVA_DTYPE_UINT8, dims5(20, 16, 4));
  // The 20 columns asked for are cut to 16, so the image with 20 columns no longer fits, although
  // it matches the box as typed.
  EXPECT_FALSE(save(*small, {"--box", "0 19 0 15 0 3"}));
  EXPECT_TRUE(logged("ERROR  KolvaGetNumSamples(vf,Q) returned different dimension from this->dims"));
}

TEST_F(ImageIdxTest, WriteRefusals) {
  // The header text is kept from before the refusals, so the comparison at the end shows that none
  // of them changed it.
  const std::string idxText = KolvaTest::readFile(idx);
  // Each row spoils one thing: the box is absent or has an odd count of numbers, the field is
  // unknown, the types differ, the box has 3 slices for an image of 4, or the box lies wholly
  // outside. A box that only reaches over the edge is cut instead of refused.
  const struct {
    Image::Ptr image;
    std::vector<std::string> options;
    const char* line;
  } cases[] = {
      // The box is required even when the image matches the whole data set.
      {volume(), {}, "ERROR KolvaScanfBox(Utils::getShellOption(\"--box\",argn,argv)) failed "},
      {volume(), {"--box", "0 15 0 15 0"}, "ERROR KolvaScanfBox(Utils::getShellOption(\"--box\",argn,argv)) failed "},
      {volume(), {"--box", "0 15 0 15 0 3", "--field", "nothere"}, "ERROR invalid field, use --field"},
      {volume(), {"--box", "0 15 0 15 0 3", "--field", "f"},
       "ERROR  data not compatible, kolva field has type 1*float32 , current image has type 1*uint8 "},
      {volume(KOLVA_DTYPE_UINT16), {"--box", "0 15 0 15 0 3"},
       "ERROR  data not compatible, kolva field has type 1*uint8 , current image has type 1*uint16 "},
      {volume(), {"--box", "0 15 0 15 0 2"},
       "ERROR  KolvaGetNumSamples(vf,Q) returned different dimension from this->dims"},
      {volume(), {"--box", "40 50 0 15 0 3"}, "ERROR KolvaCreateQuery(vf,...) failed"},
      // A maximum level below the data set's cannot address its samples.
      {volume(), {"--box", "0 15 0 15 0 3", "--maxh", "3"}, "ERROR KolvaCreateQuery(vf,...) failed"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(save(*c.image, c.options)) << c.line;
    EXPECT_TRUE(logged(c.line)) << c.line << "\n" << app.logText();
  }
  // No block file may exist after the whole table, so every refusal came before any sample was
  // stored.
  EXPECT_FALSE(KolvaTest::fileExists(dir.file("volume/0.bin")));
  EXPECT_EQ(KolvaTest::readFile(idx), idxText);

  Image::Ptr image = volume();
  EXPECT_FALSE(run(true, *image, dir.file("missing.idx"), {"--box", "0 15 0 15 0 3"}));
  EXPECT_TRUE(logged("ERROR KolvaOpen(\"" + dir.file("missing.idx") + "\") failed"));
}

TEST_F(ImageIdxTest, ReadRefusals) {
  // "3 2 0 0" has a lower bound above its upper bound on x and counts as a box that cannot be
  // read. The other rows are refusals that the write side has too.
  const struct {
    std::vector<std::string> options;
    const char* line;
  } cases[] = {
      {{}, "ERROR KolvaScanfBox(Utils::getShellOption(\"--box\",argn,argv)) failed "},
      {{"--box", "3 2 0 0"}, "ERROR KolvaScanfBox(Utils::getShellOption(\"--box\",argn,argv)) failed "},
      {{"--box", "0 15 0 15 0 3", "--field", "nothere"}, "ERROR invalid field, use --field"},
      {{"--box", "100 200 0 15 0 3"}, "ERROR KolvaCreateQuery(vf,...) failed"},
      {{"--box", "0 15 0 15 0 3", "--maxh", "2"}, "ERROR KolvaCreateQuery(vf,...) failed"},
  };
  for (const auto& c : cases) {
    Image image;
    EXPECT_FALSE(open(image, c.options)) << c.line;
    EXPECT_TRUE(logged(c.line)) << c.line << "\n" << app.logText();
  }
  Image image;
  EXPECT_FALSE(run(false, image, dir.file("missing.idx"), {"--box", "0 1 0 1"}));
  EXPECT_TRUE(logged("ERROR KolvaOpen(\"" + dir.file("missing.idx") + "\") failed"));
  // A file that cannot be opened is reported twice, by Image and by the library under its own
  // category. logged() looks at IMAGE only, so the second line is searched for here.
  bool libraryLine = false;
  for (const std::string& l : lines("NKOLVAIO"))
    libraryLine = libraryLine || l == "ERROR cannot open IDX file " + dir.file("missing.idx");
  EXPECT_TRUE(libraryLine) << app.logText();
}

}  // namespace
