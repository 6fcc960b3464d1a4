/*
 * Extracts comparable lines from log text and makes real data sets by running the converter as a
 * separate process. Each data set takes two runs in one temporary folder: the first creates the
 * header, the second imports raw samples computed here. A failed run is reported as a test failure
 * and yields an empty path, so callers should check the path before opening it.
 */
#include "tests/appkit/viewer/kolva_viewer_test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace KolvaTest {

std::vector<std::string> logLines(const std::string& text, const std::string& category) {
  // The category precedes the level, so 12.345 QUERY INFO done becomes INFO done. Lines of another
  // shape, such as the rest of a multi-line message, are skipped.
  static const std::regex shape(R"(^\d+\.\d{3} +(\S+) +(\S+) (.*)$)");
  static const std::regex where(R"(^file\([^)]*\) line\(-?\d+\) )");
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, shape) || m[1] != category) continue;
    std::string message = m[3];
    if (m[2] == "ERROR")
      message = std::regex_replace(message, where, "", std::regex_constants::format_first_only);
    out.push_back(std::string(m[2]) + " " + message);
  }
  return out;
}

int findLine(const std::vector<std::string>& lines, const std::string& want, int from) {
  // Passing the previous result plus one as from checks that lines appear in order. It must not be
  // negative, since it is used as an index.
  for (int i = from; i < static_cast<int>(lines.size()); ++i)
    if (lines[size_t(i)] == want) return i;
  return -1;
}

ConvertedDatasets::ConvertedDatasets() {
  writeFile(dir_.file("kolva.config"),
            "<kolva><logfile url=\"file://" + dir_.file("convert.log") + "\"/></kolva>");
}

namespace {

// The unused z gives this the signature that build takes.
uint8_t tileSample(int x, int y, int) { return tileAt(x, y); }

}  // namespace

std::string ConvertedDatasets::make(const std::string& name, int nx, int ny, int nz, int bitsperblock,
                                    int timeTo) {
  return build(name, nx, ny, nz, bitsperblock, timeTo, sampleAt);
}

std::string ConvertedDatasets::makeTiles(const std::string& name, int nx, int ny, int bitsperblock) {
  return build(name, nx, ny, 1, bitsperblock, 0, tileSample);
}

std::string ConvertedDatasets::build(const std::string& name, int nx, int ny, int nz, int bitsperblock,
                                     int timeTo, uint8_t (*sample)(int, int, int)) {
  const std::string idx = name + ".idx";
  // Bounds are inclusive: 32 samples per axis give 0 31 0 31 0 31. With nz 1 the third pair is
  // left out, making the data set two-dimensional.
  const std::string box = "0 " + std::to_string(nx - 1) + " 0 " + std::to_string(ny - 1) +
                          (nz > 1 ? " 0 " + std::to_string(nz - 1) : std::string());
  std::vector<std::string> create = {"--create",       idx,
                                     "--box",          box,
                                     "--fields",       "data 1*uint8",
                                     "--bitsperblock", std::to_string(bitsperblock)};
  if (timeTo > 0) {
    create.insert(create.end(), {"--time", "0", std::to_string(timeTo), "time%02d/"});
  }
  ProcessResult run = runProcess(KOLVACONVERT_PATH, create, dir_.path());
  EXPECT_EQ(run.exitCode, 0) << run.out;
  if (run.exitCode != 0) return std::string();

  std::string bytes(size_t(nx) * size_t(ny) * size_t(nz), '\0');
  // x runs fastest, then y, then z: in a 16 x 16 x 16 set, (1, 2, 3) lands at (3 x 16 + 2) x 16 +
  // 1 = 801.
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) bytes[(size_t(z) * ny + y) * nx + x] = char(sample(x, y, z));
  const std::string raw = name + ".raw";
  EXPECT_TRUE(writeFile(dir_.file(raw), bytes));
  const std::string dims =
      std::to_string(nx) + " " + std::to_string(ny) + (nz > 1 ? " " + std::to_string(nz) : "");
  run = runProcess(
      KOLVACONVERT_PATH,
      {"--import", raw, "--dtype", "uint8", "--ndtype", "1", "--dims", dims, "--export", idx, "--box", box},
      dir_.path());
  EXPECT_EQ(run.exitCode, 0) << run.out;
  if (run.exitCode != 0) return std::string();
  return dir_.file(idx);
}

}  // namespace KolvaTest
