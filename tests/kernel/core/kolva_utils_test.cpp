// Text helpers: tables of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel/core/kolva_utils.h"

using KolvaCpp::Utils;

namespace {

// The third argument turns case sensitivity on. An empty prefix or suffix matches, and one longer
// than the text does not.
TEST(UtilsTest, PrefixAndSuffixTests) {
  EXPECT_TRUE(Utils::startsWith("Abc", "a", false));
  EXPECT_FALSE(Utils::startsWith("Abc", "a", true));
  EXPECT_FALSE(Utils::startsWith("ab", "abc", false));
  EXPECT_TRUE(Utils::startsWith("abc", "", true));
  EXPECT_TRUE(Utils::endsWith("file.IDX", ".idx", false));
  EXPECT_FALSE(Utils::endsWith("file.IDX", ".idx", true));
  EXPECT_FALSE(Utils::endsWith("x", "xx", false));
  EXPECT_TRUE(Utils::endsWith("x", "", true));
}

TEST(UtilsTest, SearchAndCompare) {
  EXPECT_EQ(Utils::find("hello", "ll"), 2);
  EXPECT_EQ(Utils::find("hello", "z"), -1);
  EXPECT_TRUE(Utils::contains("hello", "ell"));
  EXPECT_FALSE(Utils::contains("hello", "Ell"));
  EXPECT_TRUE(Utils::equalsIgnoreCase("HeLLo", "hello"));
  EXPECT_FALSE(Utils::equalsIgnoreCase("hello", "hell"));
}

// Matching runs left to right and resumes after the matched text. In "aaa" the first "aa" becomes
// "b" and the single "a" left over stays, giving "ba". Replacing "a" by "aa" would never end if
// the inserted text were searched again.
TEST(UtilsTest, ReplaceAllNeverRescansReplacedText) {
  EXPECT_EQ(Utils::replaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(Utils::replaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(Utils::replaceAll("x$(a)y$(a)", "$(a)", "1"), "x1y1");
  // An empty pattern leaves the text as it is.
  EXPECT_EQ(Utils::replaceAll("abc", "", "z"), "abc");
}

TEST(UtilsTest, TrimSplitSubstring) {
  EXPECT_EQ(Utils::trim(" \tx y\r\n"), "x y");
  EXPECT_EQ(Utils::trim(" \t\r\n"), "");
  // Empty pieces are dropped: ",a,,b," has five pieces, three of them empty.
  EXPECT_EQ(Utils::split(",a,,b,", ","), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Utils::split("abc", ","), (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(Utils::split("", ",").empty());
  EXPECT_EQ(Utils::split("http://h://x", "://"), (std::vector<std::string>{"http", "h", "x"}));
  // An empty separator cuts nothing, so the whole text comes back as one piece.
  EXPECT_EQ(Utils::split("abc", ""), (std::vector<std::string>{"abc"}));
  EXPECT_EQ(Utils::substring("abcdef", 2), "cdef");
  // The third argument is a count, not an end index: three characters from index 2. A count past
  // the end is cut to what is left.
  EXPECT_EQ(Utils::substring("abcdef", 2, 3), "cde");
  EXPECT_EQ(Utils::substring("abcdef", 4, 10), "ef");
  EXPECT_EQ(Utils::substring("abc", 3), "");
  // A negative start gives an empty string; it does not count back from the end.
  EXPECT_EQ(Utils::substring("abc", -1), "");
}

TEST(UtilsTest, FormatCutsAt2047Characters) {
  EXPECT_EQ(Utils::format("%d-%s", 5, "x"), "5-x");
  std::string big(5000, 'q');
  std::string out = Utils::format("%s", big.c_str());
  // The cut is silent: of 5000 characters the first 2047 come back, with no error or marker.
  EXPECT_EQ(out, std::string(2047, 'q'));
}

TEST(UtilsTest, NumbersAndBooleans) {
  EXPECT_EQ(Utils::toInt("12abc"), 12);
  EXPECT_EQ(Utils::toInt(""), 0);
  EXPECT_EQ(Utils::toInt("  -7"), -7);
  // A number beyond the int range is clamped, not wrapped.
  EXPECT_EQ(Utils::toInt("99999999999"), std::numeric_limits<int>::max());
  EXPECT_EQ(Utils::toInt64("-9000000000"), -9000000000LL);
  EXPECT_FLOAT_EQ(Utils::toFloat("1.5e3"), 1500.0f);
  // 1e300 is above the largest float, about 3.4e38, so the result is infinity.
  EXPECT_TRUE(std::isinf(Utils::toFloat("1e300")));

  // Besides "true", numbers other than zero count as true, negative ones included. A word such as
  // "yes" is false.
  struct Case {
    const char* text;
    bool value;
  } bools[] = {{"TRUE", true}, {"true", true}, {"false", false}, {"0", false},
               {"2", true},    {"", false},    {"yes", false},   {"-1", true}};
  for (const Case& c : bools) EXPECT_EQ(Utils::parseBool(c.text), c.value) << c.text;

  EXPECT_EQ(Utils::toString(-42), "-42");
  EXPECT_EQ(Utils::toString(int64_t(-9000000000LL)), "-9000000000");
  EXPECT_EQ(Utils::toString(0.1), "0.1");
  // Doubles are written with six significant digits, so 1234567 loses its last digit and does not
  // survive a round trip.
  EXPECT_EQ(Utils::toString(1234567.0), "1.23457e+06");
  EXPECT_EQ(Utils::toString(3.0), "3");

  // Fractions are cut toward zero, values outside the int32 range stop at its ends, and NaN gives
  // 0. A plain cast of such out-of-range values or of NaN would be undefined.
  struct Saturated {
    double v;
    int32_t want;
  } saturated[] = {{7.9, 7},
                   {-7.9, -7},
                   {2147483647.5, INT32_MAX},
                   {1e300, INT32_MAX},
                   {-2147483648.0, INT32_MIN},
                   {-1e300, INT32_MIN},
                   {std::numeric_limits<double>::infinity(), INT32_MAX},
                   {std::nan(""), 0}};
  for (const Saturated& c : saturated) EXPECT_EQ(Utils::saturateToInt32(c.v), c.want) << c.v;
}

// Suffixes are powers of 1024, so "1.5g" is 1.5 * 1073741824 = 1610612736. An unknown suffix is
// ignored, as in "3x". The word "inf" in either case means -1, while "infinity" is treated as a
// number and clamped.
TEST(UtilsTest, ParseByteSize) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {{"512", 512},
               {"512b", 512},
               {"1.5g", 1610612736},
               {"2GB", 2147483648LL},
               {"64mb", 67108864},
               {"10k", 10240},
               {"10K", 10240},
               {"0", 0},
               {"", 0},
               {"INF", -1},
               {"inf", -1},
               {"junk", 0},
               {"3x", 3},
               {"-2k", -2048},
               {"1e30g", INT64_MAX},   // beyond the range: clamped
               {"-1e30", INT64_MIN},
               {"nan", 0},             // NaN: no undefined conversion
               {"infinity", INT64_MAX}};
  for (const Case& c : cases) EXPECT_EQ(Utils::parseByteSize(c.text), c.value) << c.text;
}

TEST(UtilsTest, GetShellOption) {
  const char* argv[] = {"program", "--box", "0 1 0 1 0 1", "--last"};
  // The count of 3 hides "--last" from the search although the array holds it.
  EXPECT_EQ(Utils::getShellOption("--box", 3, argv, "d"), "0 1 0 1 0 1");
  EXPECT_EQ(Utils::getShellOption("--last", 4, argv, "d"), "d");  // nothing follows it
  EXPECT_EQ(Utils::getShellOption("--BOX", 3, argv, "d"), "d");   // case-sensitive
  // The search starts at index 0, so the program name can match like an option.
  EXPECT_EQ(Utils::getShellOption("program", 3, argv, "d"), "--box");
  EXPECT_EQ(Utils::getShellOption("--box", 1, argv, "d"), "d");
  // With a count of 0 the array is not read, so it may be null.
  EXPECT_EQ(Utils::getShellOption("--box", 0, nullptr, "d"), "d");
}

}  // namespace
