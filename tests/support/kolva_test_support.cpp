#include "tests/support/kolva_test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace KolvaTest {

namespace {

void removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(d);
      for (const auto& name : names) removeTree(path + "/" + name);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kolva-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = buffer.data();
}

TempDir::~TempDir() { removeTree(path_); }

std::string TempDir::makeDir(const std::string& name) const {
  std::string full = path_;
  size_t from = 0;
  while (from <= name.size()) {
    size_t slash = name.find('/', from);
    if (slash == std::string::npos) slash = name.size();
    full += "/" + name.substr(from, slash - from);
    mkdir(full.c_str(), 0755);
    from = slash + 1;
  }
  return full;
}

std::string readFile(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return text;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

bool writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

TestApplication::TestApplication(const std::string& extraConfig) {
  writeFile(dir_.file("kolva.config"), "<kolva>\n  <logfile url=\"file://" + logPath() + "\"/>\n" + extraConfig +
                                           "</kolva>\n");
  char previous[4096];
  if (!getcwd(previous, sizeof previous)) throw std::runtime_error("getcwd failed");
  if (chdir(dir_.path().c_str()) != 0) throw std::runtime_error("chdir failed");
  app_.reset(new KolvaCpp::Application());
  if (chdir(previous) != 0) throw std::runtime_error("chdir back failed");
  // Until the configuration is read by the constructor itself, point the log
  // at the private folder here.
  app_->logFile = logPath();
}

TestApplication::~TestApplication() { app_.reset(); }

}  // namespace KolvaTest
