// Static text helpers of the kernel: tests and searches, replacement,
// trimming, splitting, printf-style formatting, number and boolean
// conversion (and a double's saturating conversion to 32 bits), byte-size
// text and command-line option lookup.
//
// None of these functions keeps state or reports errors: an unreadable
// number gives 0, a missing text the empty text or -1. All are safe to call
// from any thread, and none needs an Application.
#ifndef KOLVA_KERNEL_CORE_UTILS_H
#define KOLVA_KERNEL_CORE_UTILS_H

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace KolvaCpp {

class Utils {
 public:
  // True when text begins (ends) with the prefix (suffix); compared through
  // tolower when caseSensitive is false. An empty prefix/suffix gives true;
  // one longer than the text gives false.
  static bool startsWith(const std::string& text, const std::string& prefix, bool caseSensitive = true);
  static bool endsWith(const std::string& text, const std::string& suffix, bool caseSensitive = true);

  // Position of the first occurrence of part in text, -1 when absent (or
  // beyond the 32-bit range).
  static int find(const std::string& text, const std::string& part);
  static bool contains(const std::string& text, const std::string& part);

  // Whole-text equality with ASCII case folding.
  static bool equalsIgnoreCase(const std::string& text, const std::string& other);

  // Every occurrence of search replaced by replacement, scanning left to
  // right; replaced text is never searched again. An empty search text
  // returns the text unchanged.
  static std::string replaceAll(const std::string& text, const std::string& search,
                                const std::string& replacement);

  // The text without leading and trailing " \t\r\n".
  static std::string trim(const std::string& text);

  // The non-empty pieces between separators, in order ("a,,b," at "," gives
  // "a" and "b"). An empty separator gives the whole text as one piece (none
  // for an empty text).
  static std::vector<std::string> split(const std::string& text, const std::string& separator);

  // Characters from start, to the end or at most count of them (a negative
  // count means to the end). A start outside the text gives the empty text.
  static std::string substring(const std::string& text, int start, int count = -1);

  // printf into a text of at most 2047 characters; longer results are cut.
  static std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static std::string vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

  // atoi / 64-bit atoi / atof (as float) of the text; 0 when unreadable.
  // Values beyond the result's range are clamped to it.
  static int toInt(const std::string& text);
  static int64_t toInt64(const std::string& text);
  static float toFloat(const std::string& text);

  // "true" in any case gives true; the empty text false; otherwise true when
  // toInt of the text is not 0 (so "yes" is false, "2" true).
  static bool parseBool(const std::string& text);

  // v truncated toward zero to a 32-bit integer, saturated at the ends of
  // its range; 0 for NaN.
  static int32_t saturateToInt32(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return int32_t(v);
  }

  // Decimal text; a double is written as printf "%g" writes it, and so is
  // a float (widened to a double): six significant digits, 0 gives "0",
  // 2.5f "2.5", 0.1f "0.1".
  static std::string toString(int value);
  static std::string toString(int64_t value);
  static std::string toString(double value);
  static std::string toString(float value);

  // Byte-size text to a count: "inf" (any case) gives -1; otherwise a number
  // read like "%lf" with an optional k, m or g suffix (an optional trailing
  // 'b' or 'B' after it is skipped): "1.5g" gives 1610612736, "64mb"
  // 67108864, "" and "0" give 0. Values beyond the signed 64-bit range are
  // clamped to it, NaN gives 0.
  static int64_t parseByteSize(const std::string& text);

  // A byte count as text: -1 gives "inf"; from 2^30, 2^20 or 2^10 (taken as
  // unsigned) the quotient as "%g" followed by "gb", "mb" or "kb"; below
  // 1024 the plain integer: 1536 gives "1.5kb", 1023 gives "1023".
  static std::string formatByteSize(int64_t value);

  // The argument that follows the first argument exactly equal to name
  // (argument 0, the program's path, takes part), else the default.
  static std::string getShellOption(const std::string& name, int argc, const char* const* argv,
                                    const std::string& defaultValue);
};

}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_CORE_UTILS_H
