// Fixture of the end-to-end tests of the command-line programs: each test
// gets a private working folder holding a "kolva.config" that sends the log
// file into it, runs the built programs there as real processes, and reads
// their log lines as (category, level, message).
#ifndef KOLVA_TESTS_EXECUTABLE_TOOL_TEST_H
#define KOLVA_TESTS_EXECUTABLE_TOOL_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/kolva_test_log.h"
#include "tests/support/kolva_test_support.h"

namespace KolvaTest {

// One line of the program-wide log: the category and level without their
// padding, the message without the source file and line of error lines.
struct LogLine {
  std::string category, level, message;
  bool operator==(const LogLine& o) const {
    return category == o.category && level == o.level && message == o.message;
  }
};
std::ostream& operator<<(std::ostream& out, const LogLine& line);

// The log lines of a program's standard output, in order; lines of other
// shapes (the library banner) are left out.
std::vector<LogLine> parseLog(const std::string& out);

class ToolTest : public ::testing::Test {
 protected:
  ToolTest();

  // Runs the converter (the wavelet tool) with args in the working folder.
  ProcessResult convert(const std::vector<std::string>& args);
  ProcessResult wavelet(const std::vector<std::string>& args);
  // Runs the converter with no file of the process allowed to grow beyond
  // bytes (a multiple of 512): writes past it fail as on a full disk.
  ProcessResult convertOnAFullDisk(int64_t bytes, const std::vector<std::string>& args);

  // True when a run's standard error holds a sanitizer report.
  static bool sanitizerReported(const ProcessResult& run);

  // The lines of category in the output of a run, each as "LEVEL message".
  static std::vector<std::string> lines(const ProcessResult& run, const std::string& category);
  // True when the run logged exactly this line.
  static bool logged(const ProcessResult& run, const std::string& category, const std::string& level,
                     const std::string& message);

  // A file of the working folder, its bytes, and writing bytes into one.
  std::string file(const std::string& name) const { return dir.file(name); }
  std::string read(const std::string& name) const { return readFile(file(name)); }
  void write(const std::string& name, const std::string& bytes) const;

  TempDir dir;
};

// Bytes as a string: n bytes where byte i is (i * mul + add) mod 256.
std::string pattern(size_t n, int mul = 7, int add = 3);

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_EXECUTABLE_TOOL_TEST_H
