/*
 * Runs the built programs as child processes in the fixture's private folder and turns their
 * standard output into log lines that tests can compare. Constructing the fixture writes the
 * config first, so a program started by a test finds it in its working folder. The runners fail
 * the test on a timeout but still hand back the result, leaving exit codes to the caller. parseLog
 * feeds both lines and logged, which parse the output afresh on each call.
 */
#include "tests/executable/kolva_tool_test.h"

#include <ostream>
#include <regex>
#include <sstream>

namespace KolvaTest {

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << "{" << line.category << " " << line.level << " \"" << line.message << "\"}";
}

std::vector<LogLine> parseLog(const std::string& out) {
  static const std::regex shape(R"(^\d+\.\d{3} +(\S+) +(\S+) (.*)$)");
  // Error lines open with a source position such as "file(a.cpp) line(12) "; parseLog cuts it so
  // that expected messages do not depend on where the program logs them.
  static const std::regex where(R"(^file\([^)]*\) line\(-?\d+\) )");
  std::vector<LogLine> result;
  std::istringstream in(out);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    if (!std::regex_match(text, m, shape)) continue;
    LogLine line{m[1], m[2], m[3]};
    if (line.level == "ERROR") line.message = std::regex_replace(line.message, where, "", std::regex_constants::format_first_only);
    result.push_back(line);
  }
  return result;
}

ToolTest::ToolTest() {
  writeFile(dir.file("kolva.config"), "<kolva><logfile url=\"file://" + dir.file("kolva.log") + "\"/></kolva>");
}

ProcessResult ToolTest::convert(const std::vector<std::string>& args) {
  ProcessResult r = runProcess(KOLVACONVERT_PATH, args, dir.path());
  EXPECT_FALSE(r.timedOut);
  return r;
}

ProcessResult ToolTest::convertOnAFullDisk(int64_t bytes, const std::vector<std::string>& args) {
  // The shell sets the file size limit (in 512-byte units) and ignores the
  // signal that would otherwise end the process at the limit, then becomes
  // the converter.
  std::vector<std::string> shellArgs{"-c", "ulimit -f " + std::to_string(bytes / 512) + "; trap '' XFSZ; exec \"$0\" \"$@\"",
                                     KOLVACONVERT_PATH};
  // sh -c takes the first word after the script as $0, here the converter, and the rest as "$@";
  // the quotes keep an argument such as "0 31 0 31" in one piece.
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  ProcessResult r = runProcess("/bin/sh", shellArgs, dir.path());
  EXPECT_FALSE(r.timedOut);
  return r;
}

bool ToolTest::sanitizerReported(const ProcessResult& run) {
  return run.err.find("runtime error") != std::string::npos || run.err.find("Sanitizer") != std::string::npos;
}

ProcessResult ToolTest::wavelet(const std::vector<std::string>& args) {
#ifdef KOLVAWAVELET_PATH
  ProcessResult r = runProcess(KOLVAWAVELET_PATH, args, dir.path());
  EXPECT_FALSE(r.timedOut);
  return r;
#else
  (void)args;
  ADD_FAILURE() << "kolvawavelet is not built";
  return ProcessResult();
#endif
}

std::vector<std::string> ToolTest::lines(const ProcessResult& run, const std::string& category) {
  std::vector<std::string> out;
  for (const LogLine& l : parseLog(run.out))
    if (l.category == category) out.push_back(l.level + " " + l.message);
  return out;
}

bool ToolTest::logged(const ProcessResult& run, const std::string& category, const std::string& level,
                      const std::string& message) {
  for (const LogLine& l : parseLog(run.out))
    if (l == LogLine{category, level, message}) return true;
  return false;
}

void ToolTest::write(const std::string& name, const std::string& bytes) const {
  ASSERT_TRUE(writeFile(file(name), bytes));
}

std::string pattern(size_t n, int mul, int add) {
  std::string out(n, '\0');
  // i is unsigned, so the product wraps instead of overflowing and the mask still yields the value
  // mod 256: by default 3, 10, 17 and so on.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * mul + add) & 0xff);
  return out;
}

}  // namespace KolvaTest
