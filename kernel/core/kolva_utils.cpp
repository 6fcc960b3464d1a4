/*
 * Compares, searches, cuts, formats and converts text, working only from the arguments and
 * returning new values. The case-blind tests share one byte-range comparison, whose callers settle
 * the lengths first. Number reading relies on the C library's parsers, which skip leading blanks
 * and ignore text after the number; results are then brought into the range of the narrower type.
 * Some functions build on others: format on vformat, and parseBool on equalsIgnoreCase and toInt,
 * so changing one of these changes its callers too.
 */
#include "kernel/core/kolva_utils.h"

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace KolvaCpp {

namespace {

// The cast comes first because tolower is undefined for negative values, which a plain char above
// 127 can be.
char lowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Both pointers must have n readable bytes. Zero bytes inside the text are compared like others,
// since neither branch stops at them.
bool equalRange(const char* a, const char* b, size_t n, bool caseSensitive) {
  if (caseSensitive) return std::memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  }
  return true;
}

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool Utils::startsWith(const std::string& text, const std::string& prefix, bool caseSensitive) {
  if (prefix.size() > text.size()) return false;
  return equalRange(text.data(), prefix.data(), prefix.size(), caseSensitive);
}

bool Utils::endsWith(const std::string& text, const std::string& suffix, bool caseSensitive) {
  if (suffix.size() > text.size()) return false;
  // For "image.IDX" and ".idx" the comparison starts at 9 - 4 = 5, the dot. The length test above
  // keeps this difference from wrapping below zero.
  return equalRange(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size(), caseSensitive);
}

int Utils::find(const std::string& text, const std::string& part) {
  size_t pos = text.find(part);
  if (pos == std::string::npos || pos > static_cast<size_t>(INT_MAX)) return -1;
  return static_cast<int>(pos);
}

bool Utils::contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool Utils::equalsIgnoreCase(const std::string& text, const std::string& other) {
  return text.size() == other.size() && equalRange(text.data(), other.data(), text.size(), false);
}

std::string Utils::replaceAll(const std::string& text, const std::string& search, const std::string& replacement) {
  // An empty search text would match at every position without moving from forward, so the loop
  // would never end.
  if (search.empty()) return text;
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t pos = text.find(search, from);
    if (pos == std::string::npos) break;
    out.append(text, from, pos - from);
    out += replacement;
    // The search resumes behind the match in the source, not in out: replacing "aa" by "a" in
    // "aaa" gives "aa", and the loop ends even when the replacement contains the search text.
    from = pos + search.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string Utils::trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isTrimmed(text[begin])) ++begin;
  while (end > begin && isTrimmed(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::vector<std::string> Utils::split(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  if (separator.empty()) {
    if (!text.empty()) pieces.push_back(text);
    return pieces;
  }
  size_t from = 0;
  for (;;) {
    size_t pos = text.find(separator, from);
    // The last piece has no separator after it and runs to the end of the text. After a closing
    // separator from equals the text size, so that piece is empty and dropped.
    size_t end = pos == std::string::npos ? text.size() : pos;
    if (end > from) pieces.push_back(text.substr(from, end - from));
    if (pos == std::string::npos) break;
    from = pos + separator.size();
  }
  return pieces;
}

std::string Utils::substring(const std::string& text, int start, int count) {
  // This must precede substr, which throws when the start lies beyond the end; a count that is too
  // large is simply cut by substr.
  if (start < 0 || static_cast<size_t>(start) >= text.size()) return std::string();
  if (count < 0) return text.substr(static_cast<size_t>(start));
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(count));
}

std::string Utils::format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vformat(format, args);
  va_end(args);
  return out;
}

std::string Utils::vformat(const char* format, va_list args) {
  char buffer[2048];
  // vsnprintf returns the length the full text would have had, not what it stored, so a long
  // result must be limited to the 2047 characters present. A negative value is a formatting error.
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return std::string();
  return std::string(buffer, n < static_cast<int>(sizeof buffer) ? static_cast<size_t>(n) : sizeof buffer - 1);
}

int Utils::toInt(const std::string& text) {
  // Where long has 64 bits, "3000000000" is read in full and cut to 2147483647 here; where it has
  // 32, strtol has already clamped it.
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int64_t Utils::toInt64(const std::string& text) {
  long long v = std::strtoll(text.c_str(), nullptr, 10);  // clamps to the range itself
  return static_cast<int64_t>(v);
}

float Utils::toFloat(const std::string& text) {
  // Narrowing a double that float cannot hold is undefined, so "1e39" becomes infinity explicitly.
  // NaN fails both tests and passes through.
  double v = std::atof(text.c_str());
  if (v > FLT_MAX) return HUGE_VALF;
  if (v < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(v);
}

bool Utils::parseBool(const std::string& text) {
  if (equalsIgnoreCase(text, "true")) return true;
  if (text.empty()) return false;
  return toInt(text) != 0;
}

std::string Utils::toString(int value) { return std::to_string(value); }

std::string Utils::toString(int64_t value) { return std::to_string(static_cast<long long>(value)); }

std::string Utils::toString(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string Utils::toString(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

int64_t Utils::parseByteSize(const std::string& text) {
  if (equalsIgnoreCase(text, "inf")) return -1;
  double value = 0;
  if (std::sscanf(text.c_str(), "%lf", &value) != 1) value = 0;
  // NaN has to leave here, because it would fail both range tests below and reach the integer
  // conversion.
  if (value == 0 || std::isnan(value)) return 0;
  if (!text.empty()) {
    size_t at = text.size() - 1;
    // In "64mb" this steps from the b back to the m, giving 64 * 1048576 = 67108864.
    if ((text[at] == 'b' || text[at] == 'B') && at > 0) --at;
    switch (text[at]) {
      case 'g': case 'G': value *= 1024.0 * 1024.0 * 1024.0; break;
      case 'm': case 'M': value *= 1024.0 * 1024.0; break;
      case 'k': case 'K': value *= 1024.0; break;
      default: break;
    }
  }
  // Out-of-range doubles would make the conversion undefined: clamp them.
  if (value >= 9223372036854775807.0) return INT64_MAX;
  // As a double, the upper limit above rounds to 2^63, the first value that does not fit, which is
  // why both tests include equality.
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

std::string Utils::formatByteSize(int64_t value) {
  if (value == -1) return "inf";
  // Apart from -1, negative counts turn into huge unsigned ones and are written in gb.
  uint64_t v = static_cast<uint64_t>(value);
  char buffer[64];
  if (v >= (uint64_t(1) << 30)) {
    std::snprintf(buffer, sizeof buffer, "%ggb", double(v) / double(uint64_t(1) << 30));
  } else if (v >= (uint64_t(1) << 20)) {
    std::snprintf(buffer, sizeof buffer, "%gmb", double(v) / double(uint64_t(1) << 20));
  } else if (v >= (uint64_t(1) << 10)) {
    std::snprintf(buffer, sizeof buffer, "%gkb", double(v) / double(uint64_t(1) << 10));
  } else {
    std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(v));
  }
  return buffer;
}

std::string Utils::getShellOption(const std::string& name, int argc, const char* const* argv,
                                  const std::string& defaultValue) {
  // Stopping one short of the end keeps i + 1 valid; a name given as the last argument has no
  // value and yields the default.
  for (int i = 0; i < argc - 1; ++i) {
    if (argv[i] && name == argv[i]) return argv[i + 1] ? std::string(argv[i + 1]) : std::string();
  }
  return defaultValue;
}

}  // namespace KolvaCpp
