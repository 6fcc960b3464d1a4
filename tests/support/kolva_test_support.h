// Shared helpers for the test programs: private temporary folders, whole
// file reads and writes, and an Application started in isolation.
#ifndef KOLVA_TESTS_SUPPORT_TEST_SUPPORT_H
#define KOLVA_TESTS_SUPPORT_TEST_SUPPORT_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/core/kolva_application.h"

namespace KolvaTest {

// A fresh folder under $TMPDIR (or /tmp), made with mkdtemp and removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Makes the sub-folder name (and its parents) and returns its path.
  std::string makeDir(const std::string& name) const;

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes text as the whole content of the file; false when it cannot.
bool writeFile(const std::string& path, const std::string& text);

// What a child process left: its exit status (0 to 255; -1 when it died of
// a signal or was killed at the time-out) and everything it wrote.
struct ProcessResult {
  int exitCode = -1;
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs program with args (argv[0] is program itself) as a child process in
// workDir, with the environment changes env applied (a null value unsets the
// variable), and waits for it at most timeoutMs; a child still running then
// is killed.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workDir,
                         const std::vector<std::pair<std::string, const char*>>& env = {},
                         int timeoutMs = 60000);

// Copies the file at from to to, with mode (for example 0755 for a program).
bool copyFile(const std::string& from, const std::string& to, int mode);

// The canonical absolute form of path (symbolic links resolved).
std::string realPath(const std::string& path);

// An Application for unit tests that touches nothing outside its own
// temporary folder: it is constructed with that folder as the working
// folder, holding a "kolva.config" that sends the log to logPath() and
// carries extraConfig (XML elements placed inside the root element).
// The destructor destroys the Application, then the folder.
class TestApplication {
 public:
  explicit TestApplication(const std::string& extraConfig = std::string());
  ~TestApplication();
  TestApplication(const TestApplication&) = delete;
  TestApplication& operator=(const TestApplication&) = delete;

  KolvaCpp::Application& app() { return *app_; }
  const KolvaCpp::Application& app() const { return *app_; }
  KolvaCpp::Application* operator->() { return app_.get(); }
  const TempDir& dir() const { return dir_; }
  std::string logPath() const { return dir_.file("kolva.log"); }
  std::string logText() const { return readFile(logPath()); }
  // Empties the log file, so a test sees only its own lines.
  void clearLog() const { writeFile(logPath(), std::string()); }

 private:
  TempDir dir_;
  std::unique_ptr<KolvaCpp::Application> app_;
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_TEST_SUPPORT_H
