// kolvaconvert fed what a hostile user or a failing machine gives it:
// headers whose sizes wrap or do not fit, command lines with extreme
// numbers, and a disk that fills up. Every case must end with exit 255 and
// the ERROR line that says why, nothing written that was not asked for, no
// sanitizer report (the suite also runs under ASan and UBSan), and any
// earlier file left as it was.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/executable/kolva_tool_test.h"

namespace {

using KolvaTest::pattern;

// The names in a folder, "." and ".." left out.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

class ConvertHostileTest : public KolvaTest::ToolTest {
 protected:
  void SetUp() override { write("one.raw", std::string(9, '\x05')); }

  // A header whose grid is one sample on axis 0, 2^30 on axis 1 and 2 on
  // axis 2, with this field list and bits per block.
  static std::string header(const std::string& fields, int bitsperblock) {
    return "(version)\n6\n(box)\n0 0 0 0 0 0\n(fields)\n" + fields + "\n(bits)\nV2" + std::string(30, '1') +
           "\n(bitsperblock)\n" + std::to_string(bitsperblock) + "\n(blocksperfile)\n1\n(filename_template)\n./h/%02x.bin\n";
  }

  // Runs args; the run must fail with exit 255, log a line of category and
  // level ERROR containing message, and show no sanitizer report.
  void expectRefused(const std::vector<std::string>& args, const std::string& category, const std::string& message) {
    SCOPED_TRACE(message);
    auto run = convert(args);
    EXPECT_EQ(run.exitCode, 255) << run.out;
    EXPECT_FALSE(sanitizerReported(run)) << run.err;
    bool found = false;
    for (const std::string& line : lines(run, category)) found |= line.rfind("ERROR ", 0) == 0 && line.find(message) != std::string::npos;
    EXPECT_TRUE(found) << run.out;
  }
};

TEST_F(ConvertHostileTest, HeadersWhoseBlocksDoNotFitAreRefused) {
  struct Case {
    std::string fields;
    int bitsperblock;
    std::string message;
  } cases[] = {
      // 64 * 2^28 bits a sample times 2^30 samples wraps 64 bits to 0.
      {"data 268435456*uint64", 30, "blocks of field data are too large for bitsperblock 30"},
      {"data 2147483647*uint64", 30, "blocks of field data are too large for bitsperblock 30"},
      {"data 2147483647*uint64", 1, "blocks of field data are too large for bitsperblock 1"},
      {"data 1073741824*uint8", 2, "blocks of field data are too large for bitsperblock 2"},
      {"data 2147483648*uint8", 8, "(fields) has no valid field"},
      {"data 4294967296*uint8", 8, "(fields) has no valid field"},
      {"data 9223372036854775808*uint8", 8, "(fields) has no valid field"},
      {"data 1*float65536", 8, "blocks of field data would hold no byte"},
      {"data 1*uint8", 0, "(bitsperblock) must be above 0"},
      {"data 1*uint8", 31, "bitsperblock 31 is too large, blocks must fit in 32 bits"},
      {"data 4*float64", 30, "blocks of field data are too large for bitsperblock 30"},
  };
  for (const Case& c : cases) {
    write("h.idx", header(c.fields, c.bitsperblock));
    expectRefused({"--import", "one.raw", "--dtype", "uint8", "--ndtype", "1", "--dims", "1 1", "--export", "h.idx",
                   "--box", "0 0 0 0"},
                  "NKOLVAIO", c.message);
    expectRefused({"--read", "h.idx", "--box", "0 0 0 0"}, "NKOLVAIO", c.message);
    EXPECT_FALSE(KolvaTest::fileExists(file("h")));
  }
  // Every bits per block with a sample of 2^34 bits: no block size fits.
  for (int bits = 0; bits <= 31; ++bits) {
    write("h.idx", header("data 268435456*uint64", bits));
    const std::string message = bits == 0    ? "(bitsperblock) must be above 0"
                                : bits == 31 ? "bitsperblock 31 is too large"
                                             : "blocks of field data are too large for bitsperblock " + std::to_string(bits);
    expectRefused({"--read", "h.idx", "--box", "0 0 0 0"}, "NKOLVAIO", message);
  }
}

TEST_F(ConvertHostileTest, CommandLinesWithExtremeNumbersAreRefused) {
  const std::vector<std::string> one{"--import", "one.raw", "--dtype", "uint8", "--ndtype", "1", "--dims", "1 1"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = one;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string category, message;
  } cases[] = {
      {{"--import", "one.raw", "--dtype", "uint8", "--ndtype", "2147483647", "--dims", "2147483647 2147483647"},
       "IMAGE", "import:Cannot allocate memory"},
      {{"--import", "one.raw", "--dtype", "uint64", "--ndtype", "2147483647", "--dims",
        "2147483647 2147483647 2147483647 2147483647 2147483647"},
       "IMAGE", "import:Cannot allocate memory"},
      {{"--import", "one.raw", "--dtype", "uint8", "--ndtype", "1", "--dims", "1 1", "--offset", "9223372036854775807"},
       "IMAGE", "import:Cannot seek file one.raw position 9223372036854775807"},
      {with({"--export", "x.raw", "--offset", "9223372036854775807"}), "IMAGE",
       "save:Cannot seek file x.raw position 9223372036854775807"},
      {with({"--export", "x.raw", "--offset", "-5"}), "IMAGE", "save:Cannot seek file x.raw position -5"},
      {{"--create", "c.idx", "--box", "0 2147483647 0 2147483647 0 2147483647", "--fields", "a 1*uint8"}, "NKOLVAIO",
       "positions, at most 63 are supported"},
      {{"--create", "c.idx", "--box", "0 3 0 3", "--fields", "a 1*uint8", "--blocksperfile", "2147483647"}, "NKOLVAIO",
       "blocksperfile 2147483647 is not valid"},
      {{"--create", "c.idx", "--box", "0 3 0 3", "--fields", "a 1*uint8", "--bitsperblock", "-2147483648"}, "NKOLVAIO",
       "Cannot create idx, wrong bitsperblock"},
      {{"--create", "c.idx", "--box", "0 0 0 0", "--fields", "a 268435456*uint64", "--bits", "V" + std::string(30, '1'),
        "--bitsperblock", "30"},
       "NKOLVAIO", "blocks of field a are too large for bitsperblock 30"},
      {with({"--mirror", "2147483647"}), "CONVERT", "--mirror::wrong axis(2147483647), use 0 to 4"},
      // Levels past the data set's own (V0101) that would name axis 0 more
      // than 30 times: no query at all, instead of a walk over 2^33 samples.
      {{"--read", "v.idx", "--box", "0 3 0 3", "--maxh", "33"}, "IMAGE", "KolvaCreateQuery(vf,...) failed"},
      {{"--read", "v.idx", "--box", "0 3 0 3", "--maxh", "63", "--toh", "2147483647"}, "IMAGE",
       "KolvaCreateQuery(vf,...) failed"},
      {{"--read", "v.idx", "--box", "0 3 0 3", "--maxh", "2147483647"}, "IMAGE", "KolvaCreateQuery(vf,...) failed"},
      {with({"--export", "v.idx", "--box", "0 0 0 0", "--maxh", "40"}), "IMAGE", "KolvaCreateQuery(vf,...) failed"},
  };
  // A field list longer than a header can hold: nothing that open would
  // refuse is written.
  std::string many = "f0 1*uint8";
  for (int i = 1; i < 1000; ++i) many += " + f" + std::to_string(i) + " 1*uint8";
  expectRefused({"--create", "many.idx", "--box", "0 3 0 3", "--fields", many}, "NKOLVAIO",
                "Cannot create idx, cannot validate the file");
  EXPECT_FALSE(KolvaTest::fileExists(file("many.idx")));
  auto made = convert({"--create", "v.idx", "--box", "0 3 0 3", "--fields", "a 1*uint8"});
  ASSERT_EQ(made.exitCode, 0) << made.out;
  for (const Case& c : cases) expectRefused(c.args, c.category, c.message);
  // Just within the bound a query is made.
  auto run = convert({"--read", "v.idx", "--box", "0 3 0 3", "--maxh", "32", "--write", "v.raw"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_FALSE(KolvaTest::fileExists(file("x.raw")));
  EXPECT_FALSE(KolvaTest::fileExists(file("c.idx")));
  EXPECT_FALSE(KolvaTest::fileExists(file("v")));
}

TEST_F(ConvertHostileTest, MemoryIsCheckedBeforeItIsTaken) {
  write("kolva.config", "<kolva><logfile url=\"file://" + file("kolva.log") + "\"/><memory limit=\"64mb\"/></kolva>");
  // A field of 2 GB blocks and an image of one byte: the image is refused
  // for its type before the field's block buffers are asked for.
  write("wide.idx", header("data 1000000*float64", 8));
  const std::vector<std::string> one{"--import", "one.raw", "--dtype", "uint8", "--ndtype", "1", "--dims", "1 1"};
  std::vector<std::string> args = one;
  for (const char* a : {"--export", "wide.idx", "--box", "0 0 0 0"}) args.push_back(a);
  auto run = convert(args);
  EXPECT_EQ(run.exitCode, 255) << run.out;
  EXPECT_TRUE(logged(run, "IMAGE", "ERROR",
                     " data not compatible, kolva field has type 1000000*float64 , current image has type 1*uint8 "))
      << run.out;
  EXPECT_TRUE(lines(run, "APPL").size() < 20u);
  for (const std::string& line : lines(run, "APPL")) EXPECT_EQ(line.find("memory allocation error"), std::string::npos);

  // A raw image has no validity bits for a field that stores them.
  write("masked.idx", header("data 1*uint8 bitfield", 8));
  args = one;
  for (const char* a : {"--export", "masked.idx", "--box", "0 0 0 0"}) args.push_back(a);
  run = convert(args);
  EXPECT_EQ(run.exitCode, 255) << run.out;
  EXPECT_TRUE(logged(run, "IMAGE", "ERROR",
                     "field data stores a validity bit per sample, but the image has none: a raw or picture file "
                     "cannot be written into it"))
      << run.out;
  EXPECT_FALSE(KolvaTest::fileExists(file("h")));

  // A small file of a large picture: its decoded size is checked against
  // the limit before it is decoded.
  write("kolva.config", "<kolva><logfile url=\"file://" + file("kolva.log") + "\"/></kolva>");
  write("zeros.raw", std::string(6000 * 6000, '\0'));
  run = convert({"--import", "zeros.raw", "--dtype", "uint8", "--ndtype", "1", "--dims", "6000 6000", "--export",
                 "large.png"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_LT(read("large.png").size(), 200000u);
  write("kolva.config", "<kolva><logfile url=\"file://" + file("kolva.log") + "\"/><memory limit=\"64mb\"/></kolva>");
  run = convert({"--import", "large.png", "--export", "/dev/null"});
  EXPECT_EQ(run.exitCode, 255) << run.out;
  const std::vector<std::string> image = lines(run, "IMAGE");
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.back().rfind("ERROR KolvaPluginReadImage:: the file large.png (6000 x 6000 pixels of 8 bits) needs "
                               "68.6646mb to decode, more than the ",
                               0),
            0u)
      << image.back();
}

// Sets big-endian word w of table entry e of a version-6 block file.
void setTableWord(std::string& bin, int e, int w, uint32_t v) {
  const size_t at = size_t(40 + 40 * e + 4 * w);
  for (size_t i = 0; i < 4; ++i) bin[at + i] = char(v >> (24 - 8 * i));
}

TEST_F(ConvertHostileTest, BlocksThatExistButCannotBeReadAreReported) {
  // 32 x 32 x 8 samples in 32 blocks of 256, eight to a block file.
  write("volume.raw", pattern(8192, 13, 1));
  const std::vector<std::string> readAll{"--read", "d.idx", "--box", "0 31 0 31 0 7", "--write", "out.raw"};
  auto make = [&](const std::string& fields) {
    for (const std::string& name : entries(file("d"))) unlink(file("d/" + name).c_str());
    auto run = convert({"--create", "d.idx", "--box", "0 31 0 31 0 7", "--fields", fields, "--bitsperblock", "8",
                        "--blocksperfile", "8"});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    run = convert({"--import", "volume.raw", "--dtype", "uint8", "--ndtype", "1", "--dims", "32 32 8", "--export",
                   "d.idx", "--box", "0 31 0 31 0 7"});
    ASSERT_EQ(run.exitCode, 0) << run.out;
  };
  make("data 1*uint8");
  const std::string good = read("d/00.bin");
  ASSERT_EQ(good.size(), 40u + 8 * 40 + 8 * 256);
  struct Damage {
    const char* what;
    std::function<void(std::string&)> spoil;
    int lost;  // blocks that cannot be read
    const char* why;
  } damages[] = {
      {"an offset past the end", [](std::string& b) { setTableWord(b, 3, 2, uint32_t(b.size())); }, 1,
       "its entry or its bytes are damaged"},
      {"an unknown codec", [](std::string& b) { setTableWord(b, 2, 5, 7); }, 1, "its entry or its bytes are damaged"},
      {"a file cut short", [&](std::string& b) { b.resize(b.size() - 600); }, 3, "its entry or its bytes are damaged"},
      {"a table cut short", [](std::string& b) { b.resize(100); }, 8, "its block table cannot be read"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::string bad = good;
    d.spoil(bad);
    write("d/00.bin", bad);
    unlink(file("out.raw").c_str());
    auto run = convert(readAll);
    EXPECT_EQ(run.exitCode, 255) << run.out;
    EXPECT_FALSE(sanitizerReported(run)) << run.err;
    int named = 0;
    for (const std::string& line : lines(run, "NKOLVAIO"))
      named += line.rfind("ERROR cannot read block ", 0) == 0 &&
               line.find(" of field data from ./d/00.bin: " + std::string(d.why)) != std::string::npos;
    EXPECT_EQ(named, d.lost) << run.out;
    EXPECT_TRUE(logged(run, "NKOLVAIO", "ERROR",
                       std::to_string(d.lost) + " block(s) of d.idx could not be read or decoded"))
        << run.out;
    EXPECT_TRUE(logged(run, "IMAGE", "ERROR",
                       "Image::open(\"d.idx\") " + std::to_string(d.lost) +
                           " block(s) could not be read: the image is incomplete"))
        << run.out;
    EXPECT_FALSE(KolvaTest::fileExists(file("out.raw")));
  }

  // Zipped blocks with their bytes spoilt: every block of the data set,
  // named one by one up to ten, then only counted.
  make("data 1*uint8 compressed");
  for (const char* name : {"d/00.bin", "d/08.bin", "d/10.bin", "d/18.bin"}) {
    std::string bin = read(name);
    for (size_t i = 40 + 8 * 40; i < bin.size(); ++i) bin[i] = char(~bin[i]);
    write(name, bin);
  }
  auto run = convert(readAll);
  EXPECT_EQ(run.exitCode, 255) << run.out;
  std::vector<std::string> named;
  for (const std::string& line : lines(run, "NKOLVAIO"))
    if (line.rfind("ERROR cannot read block ", 0) == 0) named.push_back(line);
  ASSERT_EQ(named.size(), 10u) << run.out;
  EXPECT_NE(named.back().find("(further unreadable blocks are only counted)"), std::string::npos) << named.back();
  EXPECT_TRUE(logged(run, "NKOLVAIO", "ERROR", "32 block(s) of d.idx could not be read or decoded"));

  // Blocks never written are zeros without a word: a block file removed
  // whole, and a data set never written at all.
  make("data 1*uint8");
  unlink(file("d/08.bin").c_str());
  run = convert(readAll);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  for (const std::string& line : lines(run, "NKOLVAIO")) EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
  const std::string out = read("out.raw");
  ASSERT_EQ(out.size(), 8192u);
  auto created = convert({"--create", "empty.idx", "--box", "0 31 0 31 0 7", "--fields", "data 1*uint8"});
  ASSERT_EQ(created.exitCode, 0) << created.out;
  run = convert({"--read", "empty.idx", "--box", "0 31 0 31 0 7", "--write", "empty.raw"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(read("empty.raw"), std::string(8192, '\0'));
}

TEST_F(ConvertHostileTest, PicturesOnAFullDiskLeaveTheEarlierFile) {
  // Noise, which no picture format makes much smaller than 256 kb.
  std::mt19937 rng(7);
  std::string noise(512 * 512, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  write("noise.raw", noise);
  for (const char* name : {"pic.png", "pic.tif", "pic.bmp", "pic.jpg"}) {
    SCOPED_TRACE(name);
    write(name, "the earlier file");
    auto run = convertOnAFullDisk(32768, {"--import", "noise.raw", "--dtype", "uint8", "--ndtype", "1", "--dims",
                                          "512 512", "--export", name});
    EXPECT_EQ(run.exitCode, 255) << run.out;
    EXPECT_TRUE(logged(run, "IMAGE", "ERROR", std::string("KolvaWriteImage:: failed to save ") + name + " with FreeImage"))
        << run.out;
    EXPECT_FALSE(logged(run, "IMAGE", "INFO", std::string("Image::save(\"") + name + "\") done"));
    EXPECT_EQ(read(name), "the earlier file");
    // Nothing is left beside it.
    std::vector<std::string> names = entries(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kolva.config", "kolva.log", "noise.raw", "one.raw", name}));
    // With room enough the same picture is written and reads back.
    run = convert({"--import", "noise.raw", "--dtype", "uint8", "--ndtype", "1", "--dims", "512 512", "--export", name});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(read(name), "the earlier file");
    unlink(file(name).c_str());
  }
}

TEST_F(ConvertHostileTest, AnXmlJobOnAFullDiskFails) {
  write("volume.raw", pattern(32 * 32 * 8));
  for (const char* name : {"src", "dst"}) {
    auto run = convert({"--create", std::string(name) + ".idx", "--box", "0 31 0 31 0 7", "--fields", "data 1*uint8",
                        "--bitsperblock", "8", "--blocksperfile", "32"});
    ASSERT_EQ(run.exitCode, 0) << run.out;
  }
  auto run = convert({"--import", "volume.raw", "--dtype", "uint8", "--ndtype", "1", "--dims", "32 32 8", "--export",
                      "src.idx", "--box", "0 31 0 31 0 7"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  write("job.xml", "<job><source url=\"file://" + file("src.idx") +
                       "\" from=\"0\" to=\"8192\" step=\"256\" full=\"256\"><access type=\"disk\" chmod=\"r\"/></source>"
                       "<destination url=\"file://" + file("dst.idx") +
                       "\" from=\"0\" to=\"8192\" step=\"256\" full=\"256\"><access type=\"disk\"/></destination></job>");
  // The destination's one block file may hold its table and a few blocks.
  run = convertOnAFullDisk(4096, {"job.xml"});
  EXPECT_EQ(run.exitCode, 255) << run.out;
  EXPECT_FALSE(sanitizerReported(run)) << run.err;
  std::vector<std::string> split = lines(run, "SPLIT");
  ASSERT_FALSE(split.empty());
  EXPECT_EQ(split.back().rfind("ERROR the copy is incomplete: 0 of 32 source windows could not be read, ", 0), 0u)
      << split.back();
}

}  // namespace
