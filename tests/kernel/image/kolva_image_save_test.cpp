// Image::save to the null file, raw sample files and pictures: the bytes on
// disk, the writer chosen by the name, and every refusal with its line.
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/image/kolva_image.h"
#include "tests/support/kolva_test_log.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;

namespace {

KolvaPoint dims5(int x, int y = 1, int z = 1, int u = 1, int v = 1) { return KolvaPoint{{x, y, z, u, v}}; }

// The byte count is taken from the list and not checked against dims, which lets a test build an
// image that is too short for its dimensions.
Image::Ptr imageOf(KolvaDType dtype, int ndtype, KolvaPoint dims, const std::vector<unsigned char>& bytes) {
  auto image = std::make_shared<Image>();
  image->dtype = dtype;
  image->ndtype = ndtype;
  image->dims = dims;
  EXPECT_TRUE(image->buffer.resize(static_cast<int64_t>(bytes.size())));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(image->buffer.data, bytes.data(), bytes.size());
  return image;
}

// n bytes counting from first.
std::vector<unsigned char> counting(size_t n, int first = 1) {
  std::vector<unsigned char> out(n);
  // The values go up by 7 and wrap at 256: from 1 they are 1, 8, 15 and so on.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(first + i * 7);
  return out;
}

// Building the string from a range keeps zero bytes, which a C string would end at.
std::string text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Every test has its own empty folder, so folderEntries() can be compared with a complete list of
// names. save() clears the log first, so logged() answers for the last save only.
class ImageSaveTest : public ::testing::Test {
 protected:
  bool save(Image& image, const std::string& file, std::vector<std::string> options = {}) {
    app.clearLog();
    std::vector<const char*> argv{"--write", file.c_str()};
    for (const std::string& o : options) argv.push_back(o.c_str());
    return image.save(file, static_cast<int32_t>(argv.size()), argv.data());
  }
  // True when the log holds an IMAGE line of that level ending in message.
  bool logged(const std::string& level, const std::string& message) const {
    char tag[32];
    // Level and category have fixed widths, so INFO is preceded by two blanks and ERROR by one. A
    // level that merely occurs within a message does not match.
    std::snprintf(tag, sizeof tag, "%8s %5s ", "IMAGE", level.c_str());
    const std::string log = app.logText();
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      at = end + 1;
      // Only the end of the line is compared, so the test need not know the source file and line
      // that error lines carry. The length test comes first because the subtraction would wrap
      // round for a line shorter than the message.
      if (line.find(tag) != std::string::npos && line.size() >= message.size() &&
          line.compare(line.size() - message.size(), message.size(), message) == 0)
        return true;
    }
    return false;
  }
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> out;
    // The option -A also lists names that start with a dot, so a hidden leftover of a save would
    // show up. ls puts the names in order, which makes a fixed list comparable.
    std::string listing = KolvaTest::runProcess("/bin/ls", {"-A", folder.path()}, "").out;
    for (size_t at = 0; at < listing.size();) {
      size_t end = listing.find('\n', at);
      out.push_back(listing.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  KolvaTest::TestApplication app;
  KolvaTest::TempDir folder;
};

TEST_F(ImageSaveTest, TheNullFileTakesEverythingAndLogsNothing) {
  // One by one by three samples of seven float32 components are 3 * 7 * 4 = 84 bytes.
  Image::Ptr image = imageOf(KOLVA_DTYPE_FLOAT32, 7, dims5(1, 1, 3), std::vector<unsigned char>(84));
  // The --box option has no value here, and the save must succeed all the same: nothing of the
  // options matters for the null file.
  EXPECT_TRUE(save(*image, "/dev/null", {"--box"}));
  EXPECT_EQ(app.logText(), "");
}

TEST_F(ImageSaveTest, RawFileStartsAtItsOffsetAfterZeros) {
  Image::Ptr image = imageOf(KOLVA_DTYPE_UINT8, 1, dims5(2, 2), {9, 8, 7, 6});
  const std::string file = folder.file("four.raw");
  ASSERT_TRUE(save(*image, file, {"--offset", "100"}));
  // The expected file has 104 bytes, the gap of 100 zeros and then the four samples. The count
  // form of the constructor is needed to hold the zeros.
  std::string expected(100, '\0');
  expected += "\x09\x08\x07\x06";
  EXPECT_EQ(KolvaTest::readFile(file), expected);
  EXPECT_TRUE(logged("INFO", "Image::save(\"" + file + "\") done"));
  // Only the samples are written, never the mask; every raw extension.
  ASSERT_TRUE(image->bitfield.resize(1));
  for (const char* name : {"a.bin", "a.brick", "a.raw"}) {
    ASSERT_TRUE(save(*image, folder.file(name)));
    EXPECT_EQ(KolvaTest::readFile(folder.file(name)), "\x09\x08\x07\x06") << name;
  }
  // The list is complete, so it also shows that the saves left no helper files behind.
  EXPECT_EQ(folderEntries(), (std::vector<std::string>{"a.bin", "a.brick", "a.raw", "four.raw"}));
}

TEST_F(ImageSaveTest, RawOffsetsBeyondTwoGigabytesAreExact) {
  Image::Ptr image = imageOf(KOLVA_DTYPE_UINT16, 1, dims5(2), {1, 2, 3, 4});
  const std::string file = folder.file("far.raw");
  // 2147483653 is above the largest 32-bit int, 2147483647, so an offset held in 32 bits anywhere
  // on the way would lead to another position.
  const int64_t offset = (int64_t(1) << 31) + 5;
  ASSERT_TRUE(save(*image, file, {"--offset", std::to_string(offset)}));
  FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_TRUE(f);
  // fseeko and ftello are used since their offsets are of type off_t, while fseek takes a long.
  ASSERT_EQ(fseeko(f, 0, SEEK_END), 0);
  EXPECT_EQ(ftello(f), offset + 4);
  // Reading starts one byte before the offset, so the five bytes are the last zero of the gap and
  // the two uint16 samples. A write that was off by one in either direction would show.
  ASSERT_EQ(fseeko(f, offset - 1, SEEK_SET), 0);
  unsigned char tail[5];
  EXPECT_EQ(std::fread(tail, 1, 5, f), 5u);
  std::fclose(f);
  EXPECT_EQ(std::vector<unsigned char>(tail, tail + 5), (std::vector<unsigned char>{0, 1, 2, 3, 4}));
}

TEST_F(ImageSaveTest, RawRefusalsKeepAnEarlierFile) {
  Image::Ptr image = imageOf(KOLVA_DTYPE_UINT8, 1, dims5(2), {1, 2});
  const std::string file = folder.file("kept.raw");
  ASSERT_TRUE(KolvaTest::writeFile(file, "earlier"));
  // The negative offset has to be refused before the existing file is emptied or replaced.
  EXPECT_FALSE(save(*image, file, {"--offset", "-4"}));
  EXPECT_TRUE(logged("ERROR", "save:Cannot seek file " + file + " position -4"));
  EXPECT_EQ(KolvaTest::readFile(file), "earlier");
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"kept.raw"});

  // The parent folders do not exist, and the save reports this instead of creating them.
  const std::string missing = folder.file("no/such/folder.raw");
  EXPECT_FALSE(save(*image, missing));
  EXPECT_TRUE(logged("ERROR", "save:Could not open file " + missing + " "));

  // A device is written in place (here through a link named like a raw
  // file), never replaced.
  const std::string full = folder.file("full.raw");
  // /dev/full can be opened like a file but answers writes with a full disk, so the save gets past
  // the open and meets the write error.
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  EXPECT_FALSE(save(*image, full));
  EXPECT_TRUE(logged("ERROR", "save:fwrite error on file " + full + " "));
}

TEST_F(ImageSaveTest, AnImageShorterThanItsDimensionsIsRefused) {
  // 4 x 4 samples need 16 bytes and the buffer has 3. The refusal must come before the file is
  // created, as the last check shows.
  Image::Ptr image = imageOf(KOLVA_DTYPE_UINT8, 1, dims5(4, 4), {1, 2, 3});
  EXPECT_FALSE(save(*image, folder.file("short.raw")));
  EXPECT_TRUE(logged("ERROR", "Image::save(\"" + folder.file("short.raw") +
                                  "\") the image holds fewer samples than its dimensions"));
  EXPECT_FALSE(KolvaTest::fileExists(folder.file("short.raw")));
}

TEST_F(ImageSaveTest, ExtensionsInCapitalsGoToThePictureWriter) {
  Image::Ptr volume = imageOf(KOLVA_DTYPE_UINT8, 1, dims5(2, 2, 2), counting(8));
  // Raw files and data sets may have three axes, pictures may not. The message about 2d data
  // therefore proves that the names in capitals reached the picture writer.
  for (const char* name : {"v.IDX", "v.RAW", "v.Bin"}) {
    EXPECT_FALSE(save(*volume, folder.file(name)));
    EXPECT_TRUE(logged("ERROR", "KolvaWriteImage:: data in input is not 2d")) << name;
  }
  // A flat image passes the checks on its shape and type, so this time the failure comes from the
  // file name, whose extension FreeImage cannot match to a format.
  Image::Ptr flat = imageOf(KOLVA_DTYPE_UINT8, 1, dims5(2, 2), counting(4));
  EXPECT_FALSE(save(*flat, folder.file("v.IDX")));
  EXPECT_TRUE(logged("ERROR", "KolvaWriteImage:: failed to save " + folder.file("v.IDX") +
                                  " with FreeImage (reason: fif == FIF_UNKNOWN)"));
}

TEST_F(ImageSaveTest, PictureRefusals) {
  // In every row the byte count fits the dimensions, for example 2 x 2 samples of three uint16
  // components are 24 bytes. The refusal for too few samples can then not hide the one under test.
  const struct {
    Image::Ptr image;
    const char* message;
  } cases[] = {
      {imageOf(KOLVA_DTYPE_UINT8, 1, dims5(2, 2, 1, 2), counting(8)), "KolvaWriteImage:: data in input is not 2d"},
      {imageOf(KOLVA_DTYPE_INT8, 1, dims5(2, 2), counting(4)),
       "KolvaWriteImage:: data in input has dtype(131080) but uint8 or uint16 is needed"},
      {imageOf(KOLVA_DTYPE_FLOAT32, 1, dims5(2, 2), counting(16)),
       "KolvaWriteImage:: data in input has dtype(65568) but uint8 or uint16 is needed"},
      {imageOf(KOLVA_DTYPE_UINT16, 3, dims5(2, 2), counting(24)),
       "KolvaWriteImage:: must have uint8 dtype to write RGB/RGBA images."},
      {imageOf(KOLVA_DTYPE_UINT8, 2, dims5(2, 2), counting(8)),
       "KolvaWriteImage:: unsupported ndtype(2) for FreeImage format"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(save(*c.image, folder.file("p.png"))) << c.message;
    EXPECT_TRUE(logged("ERROR", c.message)) << app.logText();
    EXPECT_FALSE(KolvaTest::fileExists(folder.file("p.png")));
  }
  // A format FreeImage cannot write.
  Image::Ptr image = imageOf(KOLVA_DTYPE_UINT16, 1, dims5(2, 2), counting(8));
  // One uint16 component is accepted for other picture files, so it is the format chosen by the
  // name that makes this save fail.
  EXPECT_FALSE(save(*image, folder.file("p.gif")));
  EXPECT_TRUE(logged("ERROR", "KolvaWriteImage:: failed to save " + folder.file("p.gif") + " with FreeImage"));
}

TEST_F(ImageSaveTest, PicturesReadBackAsTheyWereWritten) {
  const struct {
    KolvaDType dtype;
    int ndtype;
    const char* name;
  } cases[] = {{KOLVA_DTYPE_UINT8, 1, "grey.png"},
               {KOLVA_DTYPE_UINT16, 1, "deep.png"},
               {KOLVA_DTYPE_UINT8, 3, "rgb.png"},
               {KOLVA_DTYPE_UINT8, 4, "rgba.png"},
               {KOLVA_DTYPE_UINT8, 1, "grey.tif"}};
  for (const auto& c : cases) {
    // Bytes per component times components times 15 pixels: 30 for deep.png and 60 for rgba.png.
    // Rows of five grey or RGB pixels are 5 and 15 bytes, not a multiple of 4, so FreeImage pads
    // its scan lines and the writer has to step over the padding.
    const size_t bytes = size_t(KolvaDTypeBits(c.dtype) / 8 * c.ndtype * 5 * 3);
    Image::Ptr image = imageOf(c.dtype, c.ndtype, dims5(5, 3), counting(bytes));
    const std::string file = folder.file(c.name);
    ASSERT_TRUE(save(*image, file)) << c.name;
    EXPECT_TRUE(logged("INFO", "Image::save(\"" + file + "\") done"));
    Image back;
    ASSERT_TRUE(back.open(file, 0, nullptr)) << c.name;
    EXPECT_EQ(back.dtype, c.dtype) << c.name;
    EXPECT_EQ(back.ndtype, c.ndtype) << c.name;
    EXPECT_TRUE(KolvaPointEqual(back.dims, dims5(5, 3))) << c.name;
    // Equal bytes for the colour pictures mean that the order of the components is undone on the
    // way back.
    EXPECT_EQ(text(std::vector<unsigned char>(back.buffer.data, back.buffer.data + back.buffer.size)),
              text(counting(bytes)))
        << c.name;
  }
}

TEST_F(ImageSaveTest, RowZeroIsScanLineZeroOfAGreyPaletteBitmap) {
  Image::Ptr image = imageOf(KOLVA_DTYPE_UINT8, 1, dims5(3, 2), {10, 20, 30, 40, 50, 60});
  const std::string file = folder.file("rows.png");
  ASSERT_TRUE(save(*image, file));
  // The file is read with FreeImage directly. A round trip through Image::open would not notice
  // rows that both directions turn upside down.
  FIBITMAP* bitmap = FreeImage_Load(FIF_PNG, file.c_str(), 0);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(FreeImage_GetBPP(bitmap), 8u);
  EXPECT_EQ(FreeImage_GetColorType(bitmap), FIC_MINISBLACK);
  const BYTE* line0 = FreeImage_GetScanLine(bitmap, 0);
  // Only three bytes are compared, since the rest of the scan line is padding.
  EXPECT_EQ(std::vector<unsigned char>(line0, line0 + 3), (std::vector<unsigned char>{10, 20, 30}));
  FreeImage_Unload(bitmap);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The two tests are
// nested because a compiler without __has_feature could not parse the inner one.
#define KOLVA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOLVA_UNDER_ASAN 1
#endif
#endif

TEST(ImageSaveDeathTest, ABitmapThatCannotBeAllocatedIsAnError) {
#ifdef KOLVA_UNDER_ASAN
  // AddressSanitizer reserves a huge range of addresses, far above the limit this test would set.
  GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
#else
  KolvaTest::TempDir dir;
  const std::string logPath = dir.file("save.log");
  // The statement runs in a child process, so its address limit does not touch the other tests.
  // The image of 8192 x 4096 = 32 mb exists before the limit is set to the present size plus 8 mb,
  // which leaves no room for a bitmap of the same size. Exit code 0 means that the save returned
  // false.
  EXPECT_EXIT(
      {
        setenv("TMPDIR", dir.path().c_str(), 1);  // the child's folders go inside dir, removed by the parent
        KolvaTest::TestApplication app;
        app->logFile = logPath;
        Image::Ptr image = imageOf(KOLVA_DTYPE_UINT8, 1, dims5(8192, 4096), std::vector<unsigned char>(1 << 25, 3));
        // From here on the process cannot map another 32 mb.
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
          // The first number in statm is the size of the whole address space in pages, which is
          // the quantity RLIMIT_AS limits.
          if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
          std::fclose(statm);
        }
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(8) << 20);
        setrlimit(RLIMIT_AS, &limit);
        const bool saved = image->save(dir.file("big.png"), 0, nullptr);
        std::_Exit(saved ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  // The child's memory is gone, so its log can only be read from the file. The child ends with
  // _Exit, which runs no destructors, so this text was on disk before that.
  const std::string log = KolvaTest::readFile(logPath);
  EXPECT_NE(log.find("IMAGE ERROR file("), std::string::npos) << log;
  EXPECT_NE(log.find("KolvaWriteImage:: failed to save " + dir.file("big.png") +
                     " with FreeImage (reason: cannot allocate the bitmap)\n"),
            std::string::npos)
      << log;
#endif
}

}  // namespace
