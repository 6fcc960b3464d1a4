// Meta IDX files read into entries, their refusals, and the guard against
// a file opened from inside itself.
#include "appkit/viewer/kolva_viewer_metaidx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/appkit/viewer/kolva_viewer_test_support.h"

using KolvaCpp::Color;
using KolvaCpp::Matrix;
using KolvaCpp::MetaIdx;
using KolvaCpp::MetaIdxNesting;

namespace {

// Each test gets its own application, whose log it reads, and its own temporary directory, so
// files and log lines do not carry over.
class MetaIdxTest : public ::testing::Test {
 protected:
  // Returns a file URL, the only kind that the reader accepts. The check inside is an EXPECT
  // because a fatal assertion cannot be used in a function that returns a value.
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir.file(name);
    EXPECT_TRUE(KolvaTest::writeFile(path, text));
    return "file://" + path;
  }
  std::vector<std::string> lines() { return KolvaTest::logLines(app.logText(), "Viewer"); }

  KolvaTest::TestApplication app;
  KolvaTest::TempDir dir;
};

TEST_F(MetaIdxTest, EntriesAndCameraInDocumentOrder) {
  std::string url = file("scene.midx",
                         "<scene version='2'>"
                         "  <idx url='a' render='iso' field='temp' palette='Hot' transform='1 0 0 5'"
                         "       color='1 0 0' threshold='0.25'/>"
                         "  <note/>"
                         "  <camera pos='1 2 3'/>"
                         "  <idx url='b' transform='1 0 0 0  0 2 0 0  0 0 3 0  0 0 0 1'/>"
                         "  <idx/>"
                         "</scene>");
  app.clearLog();
  MetaIdx m;
  ASSERT_TRUE(m.read(url));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"INFO Reading " + url + "...", "INFO Reading version 2 meta idx..."}));
  EXPECT_EQ(m.version, 2);
  // Three idx elements and one camera; the note element is skipped without an entry.
  ASSERT_EQ(m.items.size(), 4u);

  const MetaIdx::Item& a = m.items[0];
  EXPECT_EQ(a.kind, MetaIdx::Item::Entry);
  EXPECT_EQ(a.url, "a");
  EXPECT_EQ(a.render, "iso");
  EXPECT_EQ(a.field, "temp");
  EXPECT_EQ(a.palette, "Hot");
  // Four numbers fill the first row of the matrix and the other rows stay identity, so the 5 is a
  // shift along x.
  EXPECT_EQ(a.transform, Matrix::translate(5, 0, 0));
  EXPECT_TRUE(a.hasColor);
  // The attribute gives three numbers; the alpha becomes 1.
  EXPECT_EQ(a.color, Color(1, 0, 0, 1));
  EXPECT_TRUE(a.hasThreshold);
  EXPECT_EQ(a.threshold, 0.25f);

  EXPECT_EQ(m.items[1].kind, MetaIdx::Item::Camera);
  // A camera entry keeps its XML node, so its attributes can be read later by the camera itself.
  EXPECT_EQ(m.items[1].node->readString("pos", ""), "1 2 3");
  // Sixteen numbers give the whole matrix, here with 1, 2 and 3 on the diagonal.
  EXPECT_EQ(m.items[2].transform, Matrix::scale(1, 2, 3));

  const MetaIdx::Item& empty = m.items[3];
  EXPECT_EQ(empty.url, "");
  EXPECT_EQ(empty.field, "");
  EXPECT_EQ(empty.transform, Matrix());
  // The flags tell an attribute that was left out from one that happens to give the default, such
  // as white.
  EXPECT_FALSE(empty.hasColor || empty.hasThreshold);
  EXPECT_EQ(empty.color, Color(1, 1, 1, 1));
}

TEST_F(MetaIdxTest, TransformsNeverHoldNonFiniteNumbers) {
  // Besides the written nan and inf, the list has numbers too large for a double, which would turn
  // infinite when parsed.
  for (const char* t : {"nan 0 0 5", "1 0 0 inf", "1e999", "1 0 0 -1e400"}) {
    MetaIdx m;
    ASSERT_TRUE(m.read(file("t.midx", std::string("<s><idx transform='") + t + "'/></s>")));
    ASSERT_EQ(m.items.size(), 1u);
    // The file is still read and keeps its entry; only the transform has to end up finite.
    EXPECT_TRUE(m.items[0].transform.isValid()) << t;
  }
}

TEST_F(MetaIdxTest, FilesThatOpenNothing) {
  struct Case {
    std::string url;
    std::vector<std::string> lines;
  } cases[] = {
      {"http://127.0.0.1:1/mod_kolva?dataset=x.midx", {"ERR Meta idx currently supports only file URLs"}},
      {"file://" + dir.file("missing.midx"),
       {"INFO Reading file://" + dir.file("missing.midx") + "...", "INFO Error reading meta idx file"}},
      {file("bad.midx", "<scene><idx></scene>"),
       {"INFO Reading file://" + dir.file("bad.midx") + "...", "INFO Error reading meta idx file"}},
  };
  for (const Case& c : cases) {
    app.clearLog();
    MetaIdx m;
    EXPECT_FALSE(m.read(c.url)) << c.url;
    EXPECT_EQ(lines(), c.lines) << c.url;
    // A failed read leaves no partial entries behind.
    EXPECT_TRUE(m.items.empty());
  }
  // The XML reader says why first.
  EXPECT_NE(app.logText().find("Failed of open_xml"), std::string::npos);
}

// Files are compared by their resolved path, so a symbolic link to a file being read counts as
// that file, and the message names the real path.
TEST_F(MetaIdxTest, NestingRefusesAFileBeingReadAndBoundsTheDepth) {
  std::string a = file("a.midx", "<s/>");
  ASSERT_EQ(symlink(dir.file("a.midx").c_str(), dir.file("link.midx").c_str()), 0);
  MetaIdxNesting nesting;
  ASSERT_TRUE(nesting.enter(a));
  app.clearLog();
  EXPECT_FALSE(nesting.enter(a));
  EXPECT_FALSE(nesting.enter("file://" + dir.file("link.midx")));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "ERR Meta idx file " + KolvaTest::realPath(dir.file("a.midx")) + " is already being read",
                "ERR Meta idx file " + KolvaTest::realPath(dir.file("a.midx")) + " is already being read"}));
  // One leave() matches the one successful enter(); the two refusals added nothing that would have
  // to be undone.
  nesting.leave();
  EXPECT_TRUE(nesting.enter(a));
  nesting.leave();

  // Every level needs a different file, or the check for repeated files would refuse it first. The
  // contents can be empty because the guard does not parse them.
  for (int i = 0; i < MetaIdxNesting::kMaxDepth; ++i)
    ASSERT_TRUE(nesting.enter(file(std::to_string(i) + ".midx", "")));
  app.clearLog();
  // Sixteen levels are taken, so the seventeenth is refused although its file is new.
  EXPECT_FALSE(nesting.enter(file("deep.midx", "")));
  EXPECT_EQ(lines(), (std::vector<std::string>{"ERR Meta idx files nest deeper than 16"}));
}

}  // namespace
