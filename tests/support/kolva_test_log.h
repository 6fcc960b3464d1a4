// Test helpers for the storage library: a capture of its log hook and
// whole-file byte reads and writes.
#ifndef KOLVA_TESTS_SUPPORT_TEST_LOG_H
#define KOLVA_TESTS_SUPPORT_TEST_LOG_H

#include <string>
#include <vector>

#include "kolvaio/kolva_foundation.h"

namespace KolvaTest {

// Replaces KolvaLogHook while alive and records every line as
// "CATEGORY LEVEL message". Captures nest: the innermost one records, and
// the outer one records again once it is gone. Not thread-safe: use it on
// the test's thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const;
  // Number of lines containing text.
  int count(const std::string& text) const;
  bool contains(const std::string& text) const { return count(text) > 0; }
  void clear();
  // All lines, one per row, for failure messages.
  std::string dump() const;

 private:
  KolvaLogFunc previous_;
  std::vector<std::string>* outer_;
  std::vector<std::string> lines_;
};

// Whole file as bytes (empty when it cannot be read).
std::vector<unsigned char> readFileBytes(const std::string& path);
// Writes bytes to path (replacing it); true on success.
bool writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes);
bool fileExists(const std::string& path);

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_TEST_LOG_H
