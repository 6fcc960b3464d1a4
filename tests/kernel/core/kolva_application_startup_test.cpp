// Start-up and shutdown end to end: a small program that builds the
// Application is copied into a private folder and run as a real process,
// from its own working folder, with HOME and XDG_DOCUMENTS_DIR pointing into
// the fixture. The tests look at which kolva.config won, the exact lines on
// standard output and in the log file, the memory limit and the log file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_utils.h"
#include "tests/support/kolva_test_log.h"
#include "tests/support/kolva_test_support.h"

using KolvaTest::ProcessResult;

namespace {

// Under a temporary root, bin holds the probe, work is the process's current folder, and docs and
// home offer two possible documents folders. A test writes configurations into some of these,
// picks an environment, calls run() and reads the output and log. Every run is a new process, so
// only files carry over from one run to the next.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected lines are built from root and compared with paths the process finds out about
    // itself. A working folder read back from the system has its symbolic links resolved, so root
    // must have them resolved too.
    root = KolvaTest::realPath(dir.path());
    bin = root + "/bin";
    work = root + "/work";
    docs = root + "/docs";
    home = root + "/home";
    dir.makeDir("bin");
    dir.makeDir("work");
    dir.makeDir("docs/kolva");
    dir.makeDir("home/Documents/kolva");
    probe = bin + "/kolva_startup_probe";
    // The executable's folder is both a place searched for kolva.config and the home of the
    // default log, so the probe runs from a copy inside the fixture. Mode 0755 makes the copy
    // executable.
    ASSERT_TRUE(KolvaTest::copyFile(KOLVA_STARTUP_PROBE_PATH, probe, 0755));
  }

  // Runs the probe from the working folder.
  ProcessResult run(const std::vector<std::string>& args = {}) {
    ProcessResult r = KolvaTest::runProcess(probe, args, work, environment);
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  // Replaces a configuration written there earlier. A failing ASSERT_TRUE leaves only this helper,
  // and the calling test goes on.
  void writeConfig(const std::string& folder, const std::string& xml) {
    ASSERT_TRUE(KolvaTest::writeFile(folder + "/kolva.config", xml));
  }

  // A configuration whose memory limit tells which file was read.
  std::string taggedConfig(const std::string& limit) {
    return "<kolva><memory limit=\"" + limit + "\"/></kolva>";
  }

  // The log used when the configuration names no usable file.
  std::string defaultLog() const { return bin + "/kolva.log"; }

  KolvaTest::TempDir dir;
  std::string root, bin, work, docs, home, probe;
  // A null value stands for a variable that is absent in the child, so by default no documents
  // folder can be found.
  std::vector<std::pair<std::string, const char*>> environment{{"XDG_DOCUMENTS_DIR", nullptr},
                                                               {"HOME", nullptr}};

  // The pairs hold bare pointers into docs and home. Those strings must stay unchanged for as long
  // as environment is in use.
  void useDocuments() { environment = {{"XDG_DOCUMENTS_DIR", docs.c_str()}, {"HOME", home.c_str()}}; }
  void useHomeOnly() { environment = {{"XDG_DOCUMENTS_DIR", nullptr}, {"HOME", home.c_str()}}; }
};

// Line ends are dropped and a final one adds no empty element: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The text with each line's seconds field and every Free(...) figure masked.
std::string masked(const std::string& text) {
  // Removes the seconds and the one space after them, which is why expected APPL lines start with
  // four spaces where the raw log has five. $1 puts the line break back.
  std::string out = std::regex_replace(text, std::regex(R"((^|\n)\d+\.\d{3} )"), "$1");
  return std::regex_replace(out, std::regex(R"(Free\([^)]*\))"), "Free(*)");
}

TEST_F(StartupTest, WorkingFolderConfigWinsAndTheLinesAreExact) {
  useDocuments();
  const std::string config =
      "<kolva><memory limit=\"512mb\"/><logfile url=\"file://$(CurrentWorkingDirectory)/run.log\"/></kolva>";
  // All three places hold a file, each with its own limit, so 512mb in the output can only come
  // from the working folder.
  writeConfig(work, config);
  writeConfig(docs + "/kolva", taggedConfig("2k"));
  writeConfig(bin, taggedConfig("3k"));

  ProcessResult r = run();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::string log = KolvaTest::readFile(work + "/run.log");
  // Reading the file took a 64 KB chunk buffer and a block of its size plus
  // 32 KB of slack from the tracked allocator, both freed again.
  std::string peak = KolvaCpp::Utils::formatByteSize(65536 + 32768 + static_cast<int64_t>(config.size()));
  // The dump shows the parsed tree, not the file's bytes: the working folder already stands in
  // place of its alias. The last memory line follows the storage library's shutdown and must
  // report Cur(0), which means that all tracked memory was returned.
  EXPECT_EQ(masked(log),
            "    APPL  INFO Found Kolva configuration [" + work + "/kolva.config]\n"
            "    APPL  INFO \n"
            "<?xml version=\"1.0\" ?>\n"
            "<kolva>\n"
            "\t<memory limit=\"512mb\" />\n"
            "\t<logfile url=\"file://" + work + "/run.log\" />\n"
            "</kolva>\n"
            "\n"
            "\n"
            "    APPL  INFO Log file " + work + "/run.log\n"
            "    APPL  INFO $(KolvaUserDirectory)             " + docs + "/kolva\n"
            "    APPL  INFO $(CurrentApplicationFile)         " + probe + "\n"
            "    APPL  INFO $(CurrentWorkingDirectory)        " + work + "\n"
            "    APPL  INFO memory allocation info            Cur(0) Peak(" + peak + ") Limit(512mb) Free(*)\n"
            "   PROBE  INFO config [" + work + "/kolva.config] limit 536870912 log [" + work + "/run.log]\n"
            "NKOLVAIO  INFO KolvaShutdown()\n"
            "    APPL  INFO memory allocation info Cur(0) Peak(" + peak + ") Limit(512mb) Free(*)\n");

  // Standard output has the same bytes, after the storage library's start-up
  // lines, which came before the log file was known.
  ASSERT_GT(r.out.size(), log.size());
  // Compared without masking, so a line must reach both places with the same seconds as well as
  // the same text.
  EXPECT_EQ(r.out.substr(r.out.size() - log.size()), log);
  std::string before = r.out.substr(0, r.out.size() - log.size());
  EXPECT_NE(before.find("NKOLVAIO  INFO KolvaInitialize()\n"), std::string::npos) << before;
  EXPECT_NE(before.find("NKOLVAIO  INFO KOLVA_SVN_REVISION 8746\n"), std::string::npos) << before;
  // All application lines belong in the log, even the one about the configuration that named the
  // log file.
  EXPECT_EQ(before.find("APPL"), std::string::npos) << before;
  EXPECT_FALSE(KolvaTest::fileExists(defaultLog()));
}

TEST_F(StartupTest, DocumentsFolderComesBeforeTheExecutableFolder) {
  // The three files stay in place for all runs. Only the environment changes, so the limits 2048,
  // 4096 and 3072 tell which folder was taken.
  writeConfig(docs + "/kolva", taggedConfig("2k"));
  writeConfig(home + "/Documents/kolva", taggedConfig("4k"));
  writeConfig(bin, taggedConfig("3k"));

  useDocuments();
  EXPECT_NE(run().out.find("PROBE  INFO config [" + docs + "/kolva/kolva.config] limit 2048 "), std::string::npos);

  useHomeOnly();  // without XDG_DOCUMENTS_DIR the documents folder is $HOME/Documents
  EXPECT_NE(run().out.find("PROBE  INFO config [" + home + "/Documents/kolva/kolva.config] limit 4096 "),
            std::string::npos);

  // With neither variable set there is no documents folder: the search goes on to the executable's
  // folder, and the user directory is printed as empty.
  environment = {{"XDG_DOCUMENTS_DIR", nullptr}, {"HOME", nullptr}};
  ProcessResult r = run();
  EXPECT_NE(r.out.find("PROBE  INFO config [" + bin + "/kolva.config] limit 3072 log [" + defaultLog() + "]"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("$(KolvaUserDirectory)             \n"), std::string::npos);
}

TEST_F(StartupTest, WithoutConfigTheLogFileIsBesideTheExecutable) {
  useDocuments();
  ProcessResult r = run();
  ASSERT_EQ(r.exitCode, 0);
  std::vector<std::string> got = lines(masked(KolvaTest::readFile(defaultLog())));
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "    APPL  INFO Cannot find kolva.config file");
  EXPECT_EQ(got[1], "    APPL  INFO Log file " + defaultLog());
  EXPECT_NE(r.out.find("   PROBE  INFO config [] limit 0 log [" + defaultLog() + "]\n"), std::string::npos);

  // Every run appends.
  run();
  // Holds only if the second run writes as many lines as the first and leaves the first run's
  // lines in place.
  EXPECT_EQ(lines(KolvaTest::readFile(defaultLog())).size(), 2 * got.size());
}

TEST_F(StartupTest, AFolderNamedKolvaConfigIsNotTaken) {
  useDocuments();
  // Existing under the right name is not enough. Folders block neither of the first two places,
  // and the search goes on to the regular file in bin.
  dir.makeDir("work/kolva.config");
  dir.makeDir("docs/kolva/kolva.config");
  writeConfig(bin, taggedConfig("3k"));
  ProcessResult r = run();
  EXPECT_NE(r.out.find("PROBE  INFO config [" + bin + "/kolva.config] limit 3072 "), std::string::npos) << r.out;
}

TEST_F(StartupTest, LogFileComesOnlyFromAFileUrl) {
  useDocuments();
  struct Case {
    std::string url, logFile;
  } cases[] = {{"file://" + work + "/a.log", work + "/a.log"},
               {"file://$(CurrentWorkingDirectory)/b.log", work + "/b.log"},
               {"http://server/x.log", defaultLog()},
               {"no url at all", defaultLog()},
               {"", defaultLog()},
               {"file://", defaultLog()}};
  for (const Case& c : cases) {
    writeConfig(work, "<kolva><logfile url=\"" + c.url + "\"/></kolva>");
    ProcessResult r = run();
    EXPECT_NE(r.out.find("    APPL  INFO Log file " + c.logFile + "\n"), std::string::npos) << c.url << r.out;
    EXPECT_EQ(lines(masked(KolvaTest::readFile(c.logFile))).at(0).rfind("    APPL  INFO Found Kolva configuration [", 0), 0u)
        << c.url;
    // Runs append and four of the cases share the default log, so without this the first line
    // would belong to an earlier case.
    unlink(c.logFile.c_str());
  }
}

TEST_F(StartupTest, MemoryLimitTakesEffect) {
  useDocuments();
  struct Case {
    const char* node;
    long long limit;
  } cases[] = {{"<memory limit=\"512mb\"/>", 536870912},
               {"<memory limit=\"inf\"/>", -1},
               {"<memory/>", 0},
               {"<memory limit=\"1.5g\"/>", 1610612736},
               {"", 0}};
  for (const Case& c : cases) {
    // The <x/> keeps the root from being childless when the node is empty; a childless root counts
    // as no configuration at all.
    writeConfig(work, std::string("<kolva><x/>") + c.node + "</kolva>");
    EXPECT_NE(run().out.find("limit " + std::to_string(c.limit) + " log"), std::string::npos) << c.node;
  }

  const std::string limited = "<kolva><memory limit=\"1k\"/></kolva>";
  writeConfig(work, limited);
  // The peak lies far above the 1k limit, because the file that sets the limit has to be read
  // before the limit can apply.
  std::string peak = KolvaCpp::Utils::formatByteSize(65536 + 32768 + static_cast<int64_t>(limited.size()));
  // 2000 bytes exceed 1024 and are shown as 2000 / 1024 = 1.95312kb. A refused allocation does not
  // end the program, so the exit code stays 0.
  ProcessResult refused = run({"alloc", "2000"});
  EXPECT_EQ(refused.exitCode, 0);
  std::string log = masked(KolvaTest::readFile(defaultLog()));
  EXPECT_NE(log.find(") memory allocation error ReqSize(1.95312kb) Cur(0) Peak(" + peak + ") Limit(1kb) Free(*)\n"
                     "   PROBE  INFO alloc refused\n"),
            std::string::npos)
      << log;

  ProcessResult done = run({"alloc", "1000"});
  EXPECT_NE(done.out.find("PROBE  INFO alloc done\n"), std::string::npos);
  // The block was freed again before the final memory line.
  EXPECT_NE(masked(done.out).find("    APPL  INFO memory allocation info Cur(0) Peak(" + peak + ") Limit(1kb) Free(*)\n"),
            std::string::npos)
      << done.out;
}

TEST_F(StartupTest, MalformedOrEmptyConfigIsReportedAsNotFound) {
  useDocuments();
  // The memory element is never closed, so parsing fails; start-up carries on without a
  // configuration.
  writeConfig(work, "<kolva><memory limit=\"1k\"></kolva>");
  ProcessResult r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("STRINGTREE ERROR file("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(") Failed of open_xml ErrorRow(1) ErrorCol("), std::string::npos) << r.out;
  std::string log = KolvaTest::readFile(defaultLog());
  EXPECT_EQ(log.find("STRINGTREE"), std::string::npos);  // logged before the log file was known
  EXPECT_EQ(lines(masked(log)).at(0), "    APPL  INFO Cannot find kolva.config file");
  EXPECT_NE(r.out.find("config [] limit 0 log"), std::string::npos);

  unlink(defaultLog().c_str());
  // Well formed, but the root has no children, so this counts as empty and its attribute is not
  // looked at.
  writeConfig(work, "<kolva limit=\"x\"/>");
  r = run();
  EXPECT_EQ(lines(masked(KolvaTest::readFile(defaultLog()))).at(0), "    APPL  INFO Cannot find kolva.config file");
  EXPECT_NE(r.out.find("config [] limit 0 log"), std::string::npos);
}

TEST_F(StartupTest, ALargeConfigurationIsShownOnceAndCut) {
  useDocuments();
  const std::string big(100000, 'b');
  writeConfig(work, "<kolva><logfile url=\"file://" + work + "/run.log\"/><x v=\"" + big + "\"/></kolva>");
  ProcessResult r = run();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string log = KolvaTest::readFile(work + "/run.log");
  // Also true when the text does not occur at all, which is why start is asserted below.
  EXPECT_EQ(log.find("<?xml"), log.rfind("<?xml"));  // once
  const size_t start = log.find("<?xml"), cut = log.find("\n... (");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(cut, std::string::npos) << log.substr(0, 300);
  // The cut comes after exactly kMaxConfigDump characters, counted from the XML declaration.
  EXPECT_EQ(cut - start, KolvaCpp::Application::kMaxConfigDump);
  EXPECT_NE(log.find(" more of the configuration not shown)\n"), std::string::npos);
  // 4096 bytes are the allowance for all the other log lines of the run.
  EXPECT_LT(log.size(), KolvaCpp::Application::kMaxConfigDump + 4096);
}

TEST_F(StartupTest, FailedAssertionLogsAndExitsWith255) {
  useDocuments();
  ProcessResult r = run({"assert"});
  EXPECT_EQ(r.exitCode, 255);
  std::vector<std::string> got = lines(masked(KolvaTest::readFile(defaultLog())));
  ASSERT_FALSE(got.empty());
  // Only the last line is matched, so nothing may be logged after the assertion.
  EXPECT_TRUE(std::regex_match(got.back(), std::regex(R"(    APPL ERROR file\(.*kolva_startup_probe\.cpp\) line\(\d+\) argc < 0)")))
      << got.back();
  EXPECT_EQ(r.out.find("KolvaShutdown"), std::string::npos);  // nothing is cleaned up
}

// Calls configCandidates() in the test process itself, so the real environment has to be put back
// before any assertion can leave the test.
TEST(ConfigCandidatesTest, UnknownDocumentsFolderIsSkipped) {
  const char* oldXdg = std::getenv("XDG_DOCUMENTS_DIR");
  const char* oldHome = std::getenv("HOME");
  // Changing the environment may invalidate what getenv returned, so the values are copied.
  // Afterwards the old pointers serve only to tell an unset variable from an empty one.
  std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "";
  unsetenv("XDG_DOCUMENTS_DIR");
  unsetenv("HOME");
  std::vector<std::string> candidates = KolvaCpp::Application::configCandidates();
  setenv("HOME", "/home/someone", 1);
  std::vector<std::string> withHome = KolvaCpp::Application::configCandidates();
  if (oldXdg) setenv("XDG_DOCUMENTS_DIR", savedXdg.c_str(), 1);
  if (oldHome) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");

  ASSERT_EQ(candidates.size(), 2u);
  // An unknown folder joined to the file name would give "/kolva.config" at the file system root.
  for (const auto& c : candidates) EXPECT_NE(c, "/kolva.config");
  ASSERT_EQ(withHome.size(), 3u);
  // The documents folder goes between the two places that are left without it, so its index is 1.
  EXPECT_EQ(withHome[1], "/home/someone/Documents/kolva/kolva.config");
}

}  // namespace
