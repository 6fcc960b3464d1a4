// The converter's file facts: KolvaPrintInfo's lines for data sets of
// several layouts, the block-table size of every format version, and the
// point text of KolvaSprintfPoint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_io.h"
#include "tests/support/kolva_test_datasets.h"
#include "tests/support/kolva_test_log.h"

namespace {

using KolvaTest::headerText;
using KolvaTest::LogCapture;
using KolvaTest::parseHeader;

// The INFO lines KolvaPrintInfo writes for these values, in order.
std::vector<std::string> expectedLines(const std::string& prefix, int timesteps, const std::string& pattern,
                                       int maxh, int files, int fileSize, int megabytes,
                                       const std::vector<std::string>& fieldLines) {
  // The prefix is passed as an argument, never as part of the format, so percent signs in it are
  // copied as they are. The trailing blanks in the formats belong to the expected output.
  char line[512];
  std::vector<std::string> out;
  auto add = [&](const char* text) { out.push_back(std::string("NKOLVAIO INFO ") + text); };
  std::snprintf(line, sizeof line, "%sKolva file infos                                             ", prefix.c_str());
  add(line);
  std::snprintf(line, sizeof line, "%snumber of timesteps                                    %d    ", prefix.c_str(),
                timesteps);
  add(line);
  std::snprintf(line, sizeof line, "%sbitmask_pattern                                        %s    ", prefix.c_str(),
                pattern.c_str());
  add(line);
  std::snprintf(line, sizeof line, "%sresolution range                                       [0,%d]", prefix.c_str(),
                maxh);
  add(line);
  std::snprintf(line, sizeof line, "%sestimated number of files  for each timestep           %d    ", prefix.c_str(),
                files);
  add(line);
  std::snprintf(line, sizeof line, "%suncompressed file dimension for each timestep          %d    ", prefix.c_str(),
                fileSize);
  add(line);
  std::snprintf(line, sizeof line, "%sestimated uncompressed disk storage for each timestep  %d mb ", prefix.c_str(),
                megabytes);
  add(line);
  // Seven fixed lines come before these, so a data set with n fields gives 7 + n lines.
  for (const std::string& f : fieldLines) add((prefix + f).c_str());
  return out;
}

TEST(KolvaPrintInfo, LinesOfATwoFieldDataSet) {
  // 2^12 samples in blocks of 2^8: 16 blocks, 4 to a file. One table of
  // 40 + 40 * 4 * 2 bytes, then 4 blocks of data (256) and 4 of mask
  // (256 + 32).
  auto file = parseHeader(headerText("0 63 0 63", "data 1*uint8 + mask 1*uint8 bitfield", "V010101010101", 8, 4));
  ASSERT_TRUE(file);
  LogCapture log;
  KolvaPrintInfo(file.get(), "");
  // A file is 360 + 1024 + 1152 = 2536 bytes. Four of them are 10144 bytes, which rounds down to 0
  // mb. The mask's bitfielddim is one bit for each of 256 samples, 32 bytes.
  EXPECT_EQ(log.lines(), expectedLines("", 1, "V010101010101", 12, 4, 360 + 4 * 256 + 4 * 288, 0,
                                       {"Field data dtype(uint8) ndtype(1) blockdim(256) bitfielddim(0)",
                                        "Field mask dtype(uint8) ndtype(1) blockdim(256) bitfielddim(32)"}));
}

TEST(KolvaPrintInfo, MegabytesTimeStepsAndAPrefixThatIsNeverAFormat) {
  // 2^22 float32 samples in blocks of 2^16 (64 blocks, 16 to a file): a
  // file of 40 + 40 * 16 bytes of table and 16 blocks of 256 kb.
  std::string text = headerText("0 2047 0 2047", "f 1*float32", "V0101010101010101010101", 16, 16);
  // Time steps 3 to 7 with both ends included make the 5 expected below.
  text += "(time)\n3 7 time%02d/\n";
  auto file = parseHeader(text);
  ASSERT_TRUE(file);
  LogCapture log;
  // Used as a format, this prefix would fetch arguments that were not passed, and %n would write
  // through one of them. It has to come out literally on every line.
  KolvaPrintInfo(file.get(), "%s%n> ");
  // This is 4194984 bytes; four files make 16779936, and shifting right by 20 gives 16 mb.
  const int fileSize = 40 + 40 * 16 + 16 * 262144;
  EXPECT_EQ(log.lines(), expectedLines("%s%n> ", 5, "V0101010101010101010101", 22, 4, fileSize,
                                       (4 * fileSize) >> 20,
                                       {"Field f dtype(float32) ndtype(1) blockdim(262144) bitfielddim(0)"}));
}

// The grid has 2^8 samples in blocks of 2^4, so 16 blocks. The file count is the integer division
// 16 / 256 = 0, and the storage, a multiple of it, is 0 as well.
TEST(KolvaPrintInfo, FewerBlocksThanBlocksPerFileShowNoFilesAndANullPrefixIsEmpty) {
  auto file = parseHeader(headerText("0 15 0 15", "data 1*uint8", "V01010101", 4, 256));
  ASSERT_TRUE(file);
  LogCapture log;
  KolvaPrintInfo(file.get(), nullptr);
  ASSERT_EQ(log.lines().size(), 8u);
  EXPECT_EQ(log.lines()[4], "NKOLVAIO INFO estimated number of files  for each timestep           0    ");
  EXPECT_EQ(log.lines()[6], "NKOLVAIO INFO estimated uncompressed disk storage for each timestep  0 mb ");
}

TEST(KolvaGetHeaderSize, EveryFormatVersion) {
  auto file = parseHeader(headerText("0 15 0 15", "a 1*uint8 + b 1*uint8", "V01010101", 4, 8));
  ASSERT_TRUE(file);
  // Two fields with 8 blocks per file need 16 table entries. Versions 1 to 5 use 12 bytes an
  // entry, with 16 bytes in front from version 2 on. Version 6 uses 40 bytes an entry plus 40 in
  // front: 16 * 40 + 40 = 680. An unknown version gives 0.
  const struct {
    int version;
    int64_t bytes;
  } cases[] = {{1, 12 * 16}, {2, 16 + 12 * 16}, {5, 16 + 12 * 16}, {6, (5 * 8 * 2 + 5) * 8}, {7, 0}};
  for (const auto& c : cases) {
    // The version is changed on the parsed object, so one header serves all the cases.
    file->version = c.version;
    EXPECT_EQ(KolvaGetHeaderSize(file.get()), c.bytes) << "version " << c.version;
  }
}

TEST(KolvaSprintfPoint, EveryCoordinateFollowedByABlank) {
  char text[KOLVA_POINT_TEXT_SIZE];
  EXPECT_EQ(KolvaSprintfPoint(KolvaPointFill(0), text), 1);
  EXPECT_STREQ(text, "0 0 0 0 0 ");
  // The minimum is written as a difference because 2147483648 does not fit an int, so its negation
  // would not be an int either. The text takes 4 * 11 + 10 digits and signs, 5 blanks and the
  // terminator: 60 bytes that the buffer must hold.
  KolvaPoint p = {{-2147483647 - 1, 2147483647, -2147483647 - 1, -2147483647 - 1, -2147483647 - 1}};
  KolvaSprintfPoint(p, text);
  EXPECT_STREQ(text, "-2147483648 2147483647 -2147483648 -2147483648 -2147483648 ");
}

}  // namespace
