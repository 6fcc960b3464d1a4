// Shared code of the firm's viewer tests: a file size limit that makes
// writes fail as on a full disk, the names in a folder and a working folder
// for the length of a test.
#ifndef KOLVA_TESTS_EXECUTABLE_PALTO_TEST_SUPPORT_H
#define KOLVA_TESTS_EXECUTABLE_PALTO_TEST_SUPPORT_H

#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/kolva_test_support.h"

namespace KolvaTest {

// True when lines holds want.
bool hasLine(const std::vector<std::string>& lines, const std::string& want);

// The names in a folder (not "." and ".."), sorted.
std::vector<std::string> folderEntries(const std::string& path);

// While alive, the process's working folder is path.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& path);
  ~WorkingFolder();
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::string previous;
};

// While alive, files of this process cannot grow beyond bytes: writes past
// the limit fail (the signal the system would send is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved;
  struct sigaction savedAction;
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_EXECUTABLE_PALTO_TEST_SUPPORT_H
