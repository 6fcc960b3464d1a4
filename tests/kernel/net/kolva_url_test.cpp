// Url: parsing, text form, query parameters and percent-encoding.
#include <gtest/gtest.h>

#include <cstdlib>

#include <regex>

#include "kernel/net/kolva_url.h"
#include "tests/support/kolva_test_support.h"

using KolvaCpp::Url;

namespace {

// Checks Url against literal expectations: a table of texts with the fields each must parse into,
// then printing, copying, query lookup and percent-encoding. A rejected text leaves the fields
// empty and the port 0, so the same table covers good and bad input. The printing and lookup tests
// build on the parsed fields, and one lookup case runs the whole path from text to decoded value.
// The last test runs in a child process, because a failed allocation ends the program.
struct Parsed {
  const char* text;
  const char* protocol;
  const char* hostname;
  int port;
  const char* path;
};

TEST(UrlTest, ParsingTable) {
  const Parsed cases[] = {
      {"http://host", "", "", 0, ""},  // no '/' after the host: no path
      {"http://host:8080", "", "", 0, ""},
      {"http://host/", "http", "host", 80, "/"},
      {"http://server:81/mod_kolva?action=readidx", "http", "server", 81, "/mod_kolva?action=readidx"},
      {"http://server:/x", "http", "server", 0, "/x"},
      {"http://10.0.0.1/a/b", "http", "10.0.0.1", 80, "/a/b"},
      {"HTTP://host/x", "", "", 0, ""},
      {"ftp://host/x", "", "", 0, ""},
      {"host/x", "", "", 0, ""},
      {"", "", "", 0, ""},
      {"://", "", "", 0, ""},
      {"file://", "", "", 0, ""},
      {"file://C:/a.idx", "file", "localhost", 0, "C:/a.idx"},
      {"file:///C:/a.idx", "file", "localhost", 0, "C:/a.idx"},
      {"file:///a.idx", "file", "localhost", 0, "/a.idx"},
      {"file://relative/x.idx", "file", "localhost", 0, "relative/x.idx"},
  };
  for (const Parsed& c : cases) {
    Url url(c.text);
    EXPECT_EQ(url.protocol, c.protocol) << c.text;
    EXPECT_EQ(url.hostname, c.hostname) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.path, c.path) << c.text;
    EXPECT_EQ(url.isValid(), *c.path != '\0') << c.text;
  }
}

TEST(UrlTest, TextFormRoundTrips) {
  // Printing a parsed URL gives the text back exactly, ':' in paths included.
  const char* exact[] = {"file:///C:/data/a.idx",
                         "file:///data/a.idx",
                         "file:///data/a:b.idx",
                         "http://server:81/mod_kolva?action=readidx",
                         "http://server/x",
                         "http://server/q?time=12:30&box=0%201",
                         "http://server:0/x"};
  for (const char* text : exact) EXPECT_EQ(Url(text).toString(), text);

  // These texts are normalised: the default port 80 is dropped and a drive path gains its third
  // slash. Port 0 above is kept, since it is not the default.
  EXPECT_EQ(Url("http://server:80/x").toString(), "http://server/x");
  EXPECT_EQ(Url("file://C:/a.idx").toString(), "file:///C:/a.idx");
  EXPECT_EQ(Url("ftp://x/y").toString(), "");
  EXPECT_EQ(Url().toString(), "");
}

TEST(UrlTest, CopiesAreIndependent) {
  Url a("http://h:9/p");
  Url b = a;
  b.path = "/q";
  EXPECT_EQ(a.toString(), "http://h:9/p");
  EXPECT_EQ(b.toString(), "http://h:9/q");
}

TEST(UrlTest, GetParam) {
  // The first match wins, names are case-sensitive and a value ends at a second '='. A name
  // without a value gives "", not the default.
  struct Case {
    const char* path;
    const char* value;
  } cases[] = {{"/p?y=1&x=a%20b&x=2", "a b"}, {"/p?x", ""}, {"/p", "d"},  {"/p?X=1", "d"},
               {"/p?&&x=1&", "1"},         {"/p?x=1=2", "1"}, {"/p?x=", ""}, {"/p?a=1?x=2", "d"}};
  for (const Case& c : cases) {
    Url url;
    // Setting only the path is enough, as the lookup does not depend on the other fields.
    url.path = c.path;
    EXPECT_EQ(url.getParam("x", "d"), c.value) << c.path;
  }
  EXPECT_EQ(Url("http://h/mod_kolva?action=readidx&dataset=a%2Fb").getParam("dataset", ""), "a/b");
}

TEST(UrlTest, EncodeAndDecode) {
  EXPECT_EQ(Url::encode("a b/\xC3\xA9"), "a%20b%2F%C3%A9");
  EXPECT_EQ(Url::encode(""), "");
  EXPECT_EQ(Url::encode("-._~Az09"), "%2D%2E%5F%7EAz09");
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  EXPECT_EQ(Url::encode(std::string("\0\xff", 2)), "%00%FF");
  // Hex digits of either case decode, while an escape cut short stays as it is: %41 is A, %4a is
  // J, %4 is copied.
  EXPECT_EQ(Url::decode("%41%4a%4"), "AJ%4");
  EXPECT_EQ(Url::decode("%G1"), "%G1");
  EXPECT_EQ(Url::decode("a+b"), "a+b");
  EXPECT_EQ(Url::decode("%"), "%");
  EXPECT_EQ(Url::decode("x%4"), "x%4");
  EXPECT_EQ(Url::decode(""), "");
  EXPECT_EQ(Url::decode("%00"), std::string("\0", 1));

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Url::decode(Url::encode(all)), all);
}

TEST(UrlDeathTest, EncodingWithoutMemoryIsAFailedAssertion) {
  KolvaTest::TempDir dir;
  std::string logPath = dir.file("url.log");
  EXPECT_EXIT(
      {
        setenv("TMPDIR", dir.path().c_str(), 1);  // the child's folders go inside dir, removed by the parent
        KolvaTest::TestApplication app;
        app->logFile = logPath;
        app->memLimit = app->memCurrent + 10;
        Url::encode(std::string(100, 'x'));
      },
      ::testing::ExitedWithCode(255), "");
  // The child's memory is gone once it exits, so the log file in the parent's folder is what shows
  // which assertion failed.
  std::string log = KolvaTest::readFile(logPath);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(     APPL ERROR file\([^)]*kolva_url\.cpp\) line\(\d+\) bOk\n$)")))
      << log;
}

}  // namespace
