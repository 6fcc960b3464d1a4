// Shared helpers for the test programs: private temporary folders, whole
// file reads and writes, and an Application started in isolation.
#ifndef KOLVA_TESTS_SUPPORT_TEST_SUPPORT_H
#define KOLVA_TESTS_SUPPORT_TEST_SUPPORT_H

#include <memory>
#include <string>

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
