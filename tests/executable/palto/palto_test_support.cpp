/*
 * Gives tests two small lookups and two scope guards that save a process-wide setting on
 * construction and restore it on destruction. Because the whole process shares these settings,
 * guards of the same kind must end in reverse order of creation.
 */
#include "tests/executable/palto/palto_test_support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace KolvaTest {

bool hasLine(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

std::vector<std::string> folderEntries(const std::string& path) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, the same as an empty folder.
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

WorkingFolder::WorkingFolder(const std::string& path) {
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer)) previous = buffer;
  if (chdir(path.c_str()) != 0) ADD_FAILURE() << "cannot enter " << path;
}

WorkingFolder::~WorkingFolder() {
  if (!previous.empty() && chdir(previous.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << previous;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  getrlimit(RLIMIT_FSIZE, &saved);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  // By default this signal ends the process; ignored, it lets the write return an error instead.
  sigaction(SIGXFSZ, &ignore, &savedAction);
  struct rlimit limited = saved;
  // Only the soft limit is lowered, so the destructor can raise it again without special rights.
  limited.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limited);
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &savedAction, nullptr);
}

}  // namespace KolvaTest
