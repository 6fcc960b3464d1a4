// kolvaconvert moving samples through IDX data sets and back, byte for
// byte: raw and picture files in and out, with cast, crop, mirror and paste
// on the way, the lines of the IDX road, and two converters writing into one
// data set under the write lock.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/executable/kolva_tool_test.h"

namespace {

using KolvaTest::pattern;

// A grid of uint8 samples, x fastest, for building expected files.
struct Grid {
  int nx, ny, nz;
  std::string bytes;
  char at(int x, int y, int z) const { return bytes[size_t(x + nx * (y + ny * z))]; }
  Grid crop(int x0, int x1, int y0, int y1, int z0, int z1) const {
    Grid g{x1 - x0 + 1, y1 - y0 + 1, z1 - z0 + 1, ""};
    for (int z = z0; z <= z1; ++z)
      for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) g.bytes += at(x, y, z);
    return g;
  }
  Grid mirror(int axis) const {
    Grid g = *this;
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
          g.bytes[size_t(x + nx * (y + ny * z))] =
              at(axis == 0 ? nx - 1 - x : x, axis == 1 ? ny - 1 - y : y, axis == 2 ? nz - 1 - z : z);
    return g;
  }
};

class ConvertRoundTripTest : public KolvaTest::ToolTest {
 protected:
  // Creates "data.idx", 32 x 32 x 8 samples in blocks of 2^8, 4 blocks to a
  // file, with the given fields.
  void createDataset(const std::string& fields = "data 1*uint8") {
    auto run = convert({"--create", "data.idx", "--box", "0 31 0 31 0 7", "--fields", fields, "--bitsperblock", "8",
                        "--blocksperfile", "4"});
    ASSERT_EQ(run.exitCode, 0) << run.out;
  }
  std::vector<std::string> importRaw(const std::string& name, const std::string& dims,
                                     const std::string& dtype = "uint8", const std::string& ndtype = "1") {
    return {"--import", name, "--dtype", dtype, "--ndtype", ndtype, "--dims", dims};
  }
  static std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  // The IMAGE lines of a run without the one that carries a duration.
  static std::vector<std::string> imageLines(const KolvaTest::ProcessResult& run) {
    std::vector<std::string> out;
    for (const std::string& l : lines(run, "IMAGE"))
      if (l.find(") done in ") == std::string::npos) out.push_back(l);
    return out;
  }

  const Grid volume{32, 32, 8, pattern(32 * 32 * 8)};
};

TEST_F(ConvertRoundTripTest, RawToIdxToRaw) {
  createDataset();
  write("volume.raw", volume.bytes);
  auto run = convert(join({importRaw("volume.raw", "32 32 8"), {"--export", "data.idx", "--box", "0 31 0 31 0 7"}}));
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(imageLines(run), (std::vector<std::string>{"INFO import::file volume.raw read",
                                                       "INFO Image::open(\"volume.raw\") done",
                                                       "INFO you are writing not using lock. ",
                                                       "INFO Make sure that you have NO parallel writing in the same file",
                                                       "INFO Otherwise use --use-write-lock",
                                                       "INFO field(data) blockdim(256) bitfielddim(0) ",
                                                       "INFO original-size(8kb) bytes_read(0) bytes_write(8kb)"}));
  EXPECT_TRUE(KolvaTest::fileExists(file("data/00.bin")));

  // The whole volume and one box of it come back unchanged.
  run = convert({"--read", "data.idx", "--box", "0 31 0 31 0 7", "--write", "all.raw", "--read", "data.idx", "--box",
                 "5 20 3 3 2 6", "--write", "box.raw"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(read("all.raw"), volume.bytes);
  EXPECT_EQ(read("box.raw"), volume.crop(5, 20, 3, 3, 2, 6).bytes);
  EXPECT_TRUE(logged(run, "IMAGE", "INFO", "original-size(8kb) bytes_read(8kb) bytes_write(0)"));
  EXPECT_TRUE(logged(run, "CONVERT", "INFO", "[--write] Got in input dtype(8) ndtype(1) dims(16 1 5 1 1 ) ******"));
}

TEST_F(ConvertRoundTripTest, PartialWritesMergeIntoTheDataSet) {
  createDataset();
  write("volume.raw", volume.bytes);
  // Two halves written by two runs, through crops of the same volume.
  ASSERT_EQ(convert(join({importRaw("volume.raw", "32 32 8"), {"--crop", "0 31 0 15 0 7", "--export", "data.idx",
                                                                "--box", "0 31 0 15 0 7"}}))
                .exitCode,
            0);
  ASSERT_EQ(convert(join({importRaw("volume.raw", "32 32 8"), {"--crop", "0 31 16 31 0 7", "--export", "data.idx",
                                                                "--box", "0 31 16 31 0 7"}}))
                .exitCode,
            0);
  ASSERT_EQ(convert({"--read", "data.idx", "--box", "0 31 0 31 0 7", "--write", "all.raw"}).exitCode, 0);
  EXPECT_EQ(read("all.raw"), volume.bytes);
}

TEST_F(ConvertRoundTripTest, PictureToIdxToPicture) {
  createDataset("grey 1*uint8 + colour 3*uint8");
  // Pictures made by the converter from raw samples: one grey, one colour.
  const Grid grey{32, 32, 1, pattern(32 * 32, 5, 1)};
  write("grey.raw", grey.bytes);
  write("colour.raw", pattern(32 * 32 * 3, 11, 2));
  ASSERT_EQ(convert(join({importRaw("grey.raw", "32 32"), {"--export", "grey.png"}})).exitCode, 0);
  ASSERT_EQ(convert(join({importRaw("colour.raw", "32 32", "uint8", "3"), {"--export", "colour.png"}})).exitCode, 0);

  // Each picture into slice z = 5 of its field, and back out.
  auto run = convert({"--import", "grey.png", "--export", "data.idx", "--box", "0 31 0 31 5 5", "--field", "grey",
                      "--import", "colour.png", "--export", "data.idx", "--box", "0 31 0 31 5 5", "--field", "colour"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  run = convert({"--read", "data.idx", "--box", "0 31 0 31 5 5", "--field", "grey", "--write", "grey2.png", "--read",
                 "data.idx", "--box", "0 31 0 31 5 5", "--field", "colour", "--write", "colour2.png", "--write",
                 "colour2.raw"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(read("grey2.png"), read("grey.png"));
  EXPECT_EQ(read("colour2.png"), read("colour.png"));
  EXPECT_EQ(read("colour2.raw"), read("colour.raw"));
  // Other slices were not touched.
  ASSERT_EQ(convert({"--read", "data.idx", "--box", "0 31 0 31 4 4", "--field", "grey", "--write", "z4.raw"}).exitCode, 0);
  EXPECT_EQ(read("z4.raw"), std::string(32 * 32, '\0'));
}

TEST_F(ConvertRoundTripTest, CastCropAndMirrorOnTheWay) {
  createDataset();
  // float32 samples from -1 to 1 with a NaN and an infinity among them.
  std::vector<float> values(32 * 32 * 8);
  for (size_t i = 0; i < values.size(); ++i) values[i] = -1.0f + 2.0f * float(i % 256) / 255.0f;
  values[3] = std::numeric_limits<float>::quiet_NaN();
  values[4] = std::numeric_limits<float>::infinity();
  std::string floats(values.size() * 4, '\0');
  std::memcpy(&floats[0], values.data(), floats.size());
  write("floats.raw", floats);

  auto run = convert(join({importRaw("floats.raw", "32 32 8", "float32"),
                           {"--cast", "uint8", "--export", "data.idx", "--box", "0 31 0 31 0 7", "--crop",
                            "2 9 0 31 3 4", "--mirror", "1", "--export", "small.raw"}}));
  ASSERT_EQ(run.exitCode, 0) << run.out;
  Grid cast{32, 32, 8, std::string(values.size(), '\0')};
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = (double(values[i]) + 1.0) * 255.0 / 2.0;
    cast.bytes[i] = std::isnan(v) ? 0 : v >= 255.0 ? char(255) : char(static_cast<unsigned char>(v));
  }
  EXPECT_EQ(cast.bytes[3], 0);
  EXPECT_EQ(static_cast<unsigned char>(cast.bytes[4]), 255);
  EXPECT_EQ(read("small.raw"), cast.crop(2, 9, 0, 31, 3, 4).mirror(1).bytes);

  // The cast volume went into the data set whole; mirrored along z it comes
  // back as the model says.
  run = convert({"--read", "data.idx", "--box", "0 31 0 31 0 7", "--mirror", "2", "--write", "z.raw"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(read("z.raw"), cast.mirror(2).bytes);
}

TEST_F(ConvertRoundTripTest, PastingSlicesIntoAVolumeAndIntoADataSet) {
  createDataset();
  const Grid slices[] = {{32, 32, 1, pattern(1024, 3, 1)}, {32, 32, 1, pattern(1024, 5, 2)}};
  write("s0.raw", slices[0].bytes);
  write("s1.raw", slices[1].bytes);
  // An empty volume from the null file, two slices pasted in.
  auto run = convert({"--import", "/dev/null", "--dtype", "uint8", "--ndtype", "1", "--dims", "32 32 8", "--import",
                      "s0.raw", "--dtype", "uint8", "--ndtype", "1", "--dims", "32 32", "--inplace", "0 31 0 31 2 2",
                      "--import", "s1.raw", "--dtype", "uint8", "--ndtype", "1", "--dims", "32 32", "--inplace",
                      "0 31 0 31 6 6", "--export", "data.idx", "--box", "0 31 0 31 0 7"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  std::string expected(32 * 32 * 8, '\0');
  expected.replace(2 * 1024, 1024, slices[0].bytes);
  expected.replace(6 * 1024, 1024, slices[1].bytes);
  ASSERT_EQ(convert({"--read", "data.idx", "--box", "0 31 0 31 0 7", "--write", "all.raw"}).exitCode, 0);
  EXPECT_EQ(read("all.raw"), expected);

  // Read a slab of the data set, paste a slice into it, write it back.
  run = convert({"--read", "data.idx", "--box", "0 31 0 31 1 3", "--import", "s1.raw", "--dtype", "uint8", "--ndtype",
                 "1", "--dims", "32 32", "--inplace", "0 31 0 31 0 0", "--write", "data.idx", "--box", "0 31 0 31 1 3"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  expected.replace(1 * 1024, 1024, slices[1].bytes);
  ASSERT_EQ(convert({"--read", "data.idx", "--box", "0 31 0 31 0 7", "--write", "all.raw"}).exitCode, 0);
  EXPECT_EQ(read("all.raw"), expected);
}

TEST_F(ConvertRoundTripTest, IdxErrorMessages) {
  createDataset("data 1*uint8 + f 1*float32");
  write("volume.raw", volume.bytes);
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {join({importRaw("volume.raw", "32 32 8"), {"--export", "data.idx"}}),
       "ERROR KolvaScanfBox(Utils::getShellOption(\"--box\",argn,argv)) failed "},
      {join({importRaw("volume.raw", "32 32 8"), {"--export", "data.idx", "--box", "0 31 0 31 0 7", "--field", "f"}}),
       "ERROR  data not compatible, kolva field has type 1*float32 , current image has type 1*uint8 "},
      {join({importRaw("volume.raw", "32 32 8"), {"--export", "data.idx", "--box", "0 31 0 31 0 6"}}),
       "ERROR  KolvaGetNumSamples(vf,Q) returned different dimension from this->dims"},
      {join({importRaw("volume.raw", "32 32 8"), {"--export", "data.idx", "--box", "0 31 0 31 0 7", "--field", "g"}}),
       "ERROR invalid field, use --field"},
      {join({importRaw("volume.raw", "32 32 8"), {"--export", "nothere.idx", "--box", "0 31 0 31 0 7"}}),
       "ERROR KolvaOpen(\"nothere.idx\") failed"},
      {{"--read", "data.idx"}, "ERROR KolvaScanfBox(Utils::getShellOption(\"--box\",argn,argv)) failed "},
      {{"--read", "data.idx", "--box", "40 50 0 1"}, "ERROR KolvaCreateQuery(vf,...) failed"},
  };
  for (const auto& c : cases) {
    auto run = convert(c.args);
    EXPECT_EQ(run.exitCode, 255) << c.line;
    std::vector<std::string> image = lines(run, "IMAGE");
    ASSERT_FALSE(image.empty()) << c.line;
    EXPECT_EQ(image.back(), c.line);
  }
  EXPECT_FALSE(KolvaTest::fileExists(file("data/00.bin")));
}

TEST_F(ConvertRoundTripTest, TwoWritersUnderTheLockLoseNothing) {
  createDataset();
  write("volume.raw", volume.bytes);
  // The two halves share the coarse blocks and every block file: each
  // writer reads, merges and rewrites them, so without the lock one could
  // write back a table or a block the other had just changed. A lock file
  // left on the first block file holds both writers until both wait for it;
  // then it goes and they race.
  dir.makeDir("data");
  write("data/00.bin.lock", "held");
  const std::string half =
      std::string(KOLVACONVERT_PATH) + " --import volume.raw --dtype uint8 --ndtype 1 --dims '32 32 8' --crop ";
  const std::string script =
      half + "'0 31 0 31 0 3' --export data.idx --box '0 31 0 31 0 3' --use-write-lock 1 > a.log & a=$!; " + half +
      "'0 31 0 31 4 7' --export data.idx --box '0 31 0 31 4 7' --use-write-lock 1 > b.log & b=$!; "
      "n=0; until grep -q 'Waiting for lock' a.log && grep -q 'Waiting for lock' b.log; do "
      "n=$((n+1)); [ $n -gt 400 ] && break; sleep 0.025; done; "
      "rm data/00.bin.lock; wait $a || exit 1; wait $b || exit 2";
  auto run = KolvaTest::runProcess("/bin/sh", {"-c", script}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << read("a.log") << read("b.log");
  for (const char* log : {"a.log", "b.log"}) {
    const std::string out = read(log);
    EXPECT_NE(out.find("Waiting for lock on "), std::string::npos) << log;
    EXPECT_EQ(out.find("you are writing not using lock. "), std::string::npos) << log;
    EXPECT_NE(out.find("Image::save(\"data.idx\") done in "), std::string::npos) << log;
  }
  ASSERT_EQ(convert({"--read", "data.idx", "--box", "0 31 0 31 0 7", "--write", "all.raw"}).exitCode, 0);
  EXPECT_EQ(read("all.raw"), volume.bytes);
  EXPECT_FALSE(KolvaTest::fileExists(file("data/00.bin.lock")));
}

}  // namespace
