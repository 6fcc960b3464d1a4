/*
 * Diverts the library's log hook into a list of lines while a LogCapture lives, and adds
 * byte-vector file helpers on top of readFile() and writeFile().
 */
#include "tests/support/kolva_test_log.h"

#include "tests/support/kolva_test_support.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>

namespace KolvaTest {

namespace {

// The innermost live capture, or null.
std::vector<std::string>* current = nullptr;

// The first two arguments are dropped, and a message is cut after 4095 characters, the room msg
// has before its terminator.
void captureLog(const char*, int, const char* category, const char* level, const char* format, ...) {
  char msg[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(msg, sizeof msg, format, args);
  va_end(args);
  if (current) current->push_back(std::string(category) + " " + level + " " + msg);
}

}  // namespace

// Saves both the hook and the active list for the destructor to put back, so nested captures must
// end in the reverse order of their creation.
LogCapture::LogCapture() : previous_(KolvaLogHook), outer_(current) {
  current = &lines_;
  KolvaLogHook = captureLog;
}

LogCapture::~LogCapture() {
  KolvaLogHook = previous_;
  current = outer_;
}

const std::vector<std::string>& LogCapture::lines() const { return lines_; }

int LogCapture::count(const std::string& text) const {
  int n = 0;
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() { lines_.clear(); }

std::string LogCapture::dump() const {
  std::string s;
  for (const auto& l : lines_) s += l + "\n";
  return s;
}

std::vector<unsigned char> readFileBytes(const std::string& path) {
  std::string text = readFile(path);
  return std::vector<unsigned char>(text.begin(), text.end());
}

bool writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  return writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// Also true for a folder; a symbolic link counts only if its target exists.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace KolvaTest
