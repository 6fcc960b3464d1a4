// Shared code of the viewer tests: log lines of the program-wide log, and
// data sets made by the converter program.
#ifndef KOLVA_TESTS_APPKIT_VIEWER_VIEWER_TEST_SUPPORT_H
#define KOLVA_TESTS_APPKIT_VIEWER_VIEWER_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/kolva_test_support.h"

namespace KolvaTest {

// The lines of the log text (the format Application::log writes) whose
// category is category, each as "LEVEL message" (an ERROR line without its
// source file and line).
std::vector<std::string> logLines(const std::string& text, const std::string& category);

// Index of the first line equal to want at or after from, or -1.
int findLine(const std::vector<std::string>& lines, const std::string& want, int from = 0);

// The sample value of the generated volumes at (x, y, z).
inline uint8_t sampleAt(int x, int y, int z) { return uint8_t(x * 7 + y * 13 + z * 29 + 5); }

// The sample value of the tiled images: constant over tiles of 8 x 8, so a
// picture of one shows each tile's value at its centre however it is
// filtered.
inline uint8_t tileAt(int x, int y) { return uint8_t((x / 8) * 37 + (y / 8) * 71 + 20); }

// Data sets made by running the converter in a folder of their own.
class ConvertedDatasets {
 public:
  // The folder, with a "kolva.config" that keeps the converter's log in it.
  ConvertedDatasets();

  // A uint8 data set "NAME.idx" of nx x ny x nz samples (nz 1: two
  // dimensions), in blocks of 2^bitsperblock, filled with sampleAt; with
  // timeTo > 0 the time steps 0 to timeTo exist (only step 0 is filled).
  // Returns the header's path, or the empty text after a failed assertion.
  std::string make(const std::string& name, int nx, int ny, int nz, int bitsperblock = 10, int timeTo = 0);
  // A two-dimensional uint8 data set of nx x ny samples filled with tileAt.
  std::string makeTiles(const std::string& name, int nx, int ny, int bitsperblock = 10);

  // "file://" + path.
  static std::string fileUrl(const std::string& path) { return "file://" + path; }

  const TempDir& dir() const { return dir_; }

 private:
  std::string build(const std::string& name, int nx, int ny, int nz, int bitsperblock, int timeTo,
                    uint8_t (*sample)(int, int, int));
  TempDir dir_;
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_APPKIT_VIEWER_VIEWER_TEST_SUPPORT_H
