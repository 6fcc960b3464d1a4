// The program-wide log: line layout, the '!' category filter, the log file,
// lines from several threads, and the fatal error's exit status.
#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "kernel/core/kolva_application.h"
#include "tests/support/kolva_test_support.h"

using KolvaCpp::Application;
using KolvaTest::TestApplication;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The seconds field varies with the clock; everything after it is exact.
std::string withoutSeconds(const std::string& line) {
  size_t blank = line.find(' ');
  return blank == std::string::npos ? line : line.substr(blank);
}

// The milliseconds a line's seconds field ("<s>.<ms> ...") shows; -1 when
// the line does not start with one.
int64_t shownMilliseconds(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(^(\d+)\.(\d{3}) )"))) return -1;
  return std::stoll(m[1].str()) * 1000 + std::stoll(m[2].str());
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { app.clearLog(); }

  // Logs one line and returns what reached standard output.
  std::string logCaptured(const char* file, int line, const char* category, const char* level, const char* text) {
    ::testing::internal::CaptureStdout();
    app->log(file, line, category, level, "%s", text);
    return ::testing::internal::GetCapturedStdout();
  }

  // A line logged with the start time lying ago milliseconds back, and the
  // milliseconds since the start just before and just after the call: the
  // line's seconds field lies between the two, however slowly the call ran.
  struct TimedLine {
    std::string out;
    int64_t earliest = 0;
    int64_t latest = 0;
  };
  TimedLine logTimed(int64_t ago, const char* category, const char* level, const char* text) {
    TimedLine timed;
    app->startTime = Application::clock() - ago;
    timed.earliest = Application::clock() - app->startTime;
    timed.out = logCaptured("src/a.cpp", 34, category, level, text);
    timed.latest = Application::clock() - app->startTime;
    return timed;
  }

  TestApplication app;
};

TEST_F(LogTest, InfoAndErrorLinesAreLaidOutByteForByte) {
  TimedLine info = logTimed(0, "APPL", "INFO", "hello 42");
  TimedLine error = logTimed(0, "QUERY", "ERROR", "broken");

  EXPECT_TRUE(std::regex_match(info.out, std::regex(R"(\d+\.\d\d\d     APPL  INFO hello 42\n)"))) << info.out;
  EXPECT_TRUE(std::regex_match(
      error.out, std::regex(R"(\d+\.\d\d\d    QUERY ERROR file\(src/a.cpp\) line\(34\) broken\n)")))
      << error.out;
  for (const TimedLine* timed : {&info, &error}) {
    EXPECT_GE(shownMilliseconds(timed->out), timed->earliest) << timed->out;
    EXPECT_LE(shownMilliseconds(timed->out), timed->latest) << timed->out;
  }
  // The file gets exactly the same bytes as standard output.
  EXPECT_EQ(app.logText(), info.out + error.out);
}

TEST_F(LogTest, OnlyLevelErrorInAnyCaseCarriesFileAndLine) {
  struct Case {
    const char* level;
    bool withPlace;
  } cases[] = {{"ERROR", true}, {"error", true}, {"Error", true}, {"ERR", false},
               {"INFO", false}, {"Warning", false}, {"ERRORS", false}};
  for (const Case& c : cases) {
    std::string out = logCaptured("f.cpp", 7, "APPL", c.level, "m");
    char level[32];
    std::snprintf(level, sizeof level, "%5s", c.level);
    std::string expected = std::string("     APPL ") + level + " " + (c.withPlace ? "file(f.cpp) line(7) " : "") + "m";
    EXPECT_EQ(withoutSeconds(lines(out).at(0)), expected) << c.level;
  }
}

TEST_F(LogTest, SecondsUseTheLow32BitsOfTheElapsedMilliseconds) {
  TimedLine timed = logTimed(1234567, "APPL", "INFO", "x");
  EXPECT_TRUE(std::regex_match(timed.out, std::regex(R"(\d+\.\d\d\d     APPL  INFO x\n)"))) << timed.out;
  EXPECT_GE(shownMilliseconds(timed.out), timed.earliest) << timed.out;
  EXPECT_LE(shownMilliseconds(timed.out), timed.latest) << timed.out;

  // 2^32 ms and 1 s ago: the wrapped difference is one second and the time
  // the call took.
  const int64_t wrap = int64_t(1) << 32;
  timed = logTimed(wrap + 1000, "APPL", "INFO", "x");
  EXPECT_TRUE(std::regex_match(timed.out, std::regex(R"(\d+\.\d\d\d     APPL  INFO x\n)"))) << timed.out;
  EXPECT_GE(shownMilliseconds(timed.out), timed.earliest - wrap) << timed.out;
  EXPECT_LE(shownMilliseconds(timed.out), timed.latest - wrap) << timed.out;
}

TEST_F(LogTest, WithoutLogFileLinesGoToStandardOutputOnly) {
  app->logFile.clear();
  std::string out = logCaptured("f", 1, "APPL", "INFO", "to stdout");
  EXPECT_NE(out.find("to stdout\n"), std::string::npos);
  EXPECT_EQ(app.logText(), "");

  // A log file that cannot be opened (a folder) is skipped silently.
  app->logFile = app.dir().makeDir("not-a-file");
  out = logCaptured("f", 1, "APPL", "INFO", "still here");
  EXPECT_EQ(lines(out).size(), 1u);
  EXPECT_NE(out.find("still here"), std::string::npos);
}

TEST_F(LogTest, LongMessagesAreWrittenWhole) {
  std::string big(5000, 'z');
  std::string out = logCaptured("f", 1, "APPL", "INFO", big.c_str());
  EXPECT_NE(out.find(big + "\n"), std::string::npos);
}

// The filter flag lasts for the rest of the process, so the scenario runs in
// a child process; the parent inspects the log file it leaves.
TEST(LogFilterTest, AfterABangCategoryOnlyBangCategoriesAreWritten) {
  KolvaTest::TempDir dir;
  std::string logPath = dir.file("filter.log");
  EXPECT_EXIT(
      {
        setenv("TMPDIR", dir.path().c_str(), 1);  // the child's folders go inside dir, removed by the parent
        {
          TestApplication child;
          child->logFile = logPath;
          child->log("f", 1, "APPL", "INFO", "before");
          child->log("f", 1, "X!", "INFO", "bang x");
          child->log("f", 1, "APPL", "INFO", "dropped");
          child->log("f", 1, "Y!", "INFO", "bang y");
          child->log("f", 1, "APPL", "ERROR", "dropped too");
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> got = lines(KolvaTest::readFile(logPath));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(withoutSeconds(got[0]), "     APPL  INFO before");
  EXPECT_EQ(withoutSeconds(got[1]), "       X!  INFO bang x");
  EXPECT_EQ(withoutSeconds(got[2]), "       Y!  INFO bang y");
}

TEST(LogThreadsTest, LinesFromSeveralThreadsNeverInterleave) {
  TestApplication app;
  app.clearLog();
  const int kThreads = 8, kLines = 200;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&app, t] {
      std::string payload(100 + 37 * t, char('a' + t));
      for (int i = 0; i < kLines; ++i) app->log("f", i, "THREAD", "INFO", "t%d i%d %s", t, i, payload.c_str());
    });
  }
  for (auto& th : threads) th.join();
  std::string out = ::testing::internal::GetCapturedStdout();

  for (const std::string& text : {out, app.logText()}) {
    std::vector<std::string> got = lines(text);
    ASSERT_EQ(got.size(), size_t(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    std::regex shape(R"(\d+\.\d{3}   THREAD  INFO t(\d) i(\d+) ([a-z]+))");
    for (const std::string& line : got) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      int t = std::stoi(m[1]);
      EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines keep their order
      EXPECT_EQ(m[3].str(), std::string(100 + 37 * t, char('a' + t)));
    }
  }
}

TEST(FatalErrorTest, LogsUnderApplAndExitsWith255) {
  KolvaTest::TempDir dir;
  std::string logPath = dir.file("fatal.log");
  EXPECT_EXIT(
      {
        setenv("TMPDIR", dir.path().c_str(), 1);  // the child's folders go inside dir, removed by the parent
        TestApplication child;
        child->logFile = logPath;
        KolvaCpp::applicationErrorHook("src/b.cpp", 99, "broken %s", "invariant");
      },
      ::testing::ExitedWithCode(255), "");
  std::vector<std::string> got = lines(KolvaTest::readFile(logPath));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(withoutSeconds(got.back()), "     APPL ERROR file(src/b.cpp) line(99) broken invariant");
}

TEST(LogWithoutApplicationTest, KolvaLogFallsBackToStandardError) {
  ASSERT_EQ(Application::instance, nullptr);
  ::testing::internal::CaptureStderr();
  KOLVA_LOG("APPL", "INFO", "no application %d", 5);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "0.000     APPL  INFO no application 5\n");
}

TEST(LogMacroTest, KolvaLogPassesTheCallersFileAndLine) {
  TestApplication app;
  app.clearLog();
  ::testing::internal::CaptureStdout();
  int line = __LINE__ + 1;
  KOLVA_LOG("APPL", "ERROR", "at %s", "here");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(withoutSeconds(lines(out).at(0)),
            std::string("     APPL ERROR file(") + __FILE__ + ") line(" + std::to_string(line) + ") at here");
}

}  // namespace
