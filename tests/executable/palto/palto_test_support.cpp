#include "tests/executable/palto/palto_test_support.h"

#include <dirent.h>

#include <algorithm>
#include <regex>
#include <sstream>

namespace KolvaTest {

std::vector<std::string> categoryLines(const std::string& text, const std::string& category) {
  static const std::regex shape(R"(^\d+\.\d{3} +(\S+) +(\S+) (.*)$)");
  static const std::regex where(R"(^file\([^)]*\) line\(-?\d+\) )");
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, shape) || m[1] != category) continue;
    std::string message = m[3];
    if (m[2] == "ERROR") message = std::regex_replace(message, where, "", std::regex_constants::format_first_only);
    out.push_back(std::string(m[2]) + " " + message);
  }
  return out;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

std::vector<std::string> folderEntries(const std::string& path) {
  std::vector<std::string> names;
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

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  getrlimit(RLIMIT_FSIZE, &saved);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &savedAction);
  struct rlimit limited = saved;
  limited.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limited);
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &savedAction, nullptr);
}

}  // namespace KolvaTest
