// The annotation file: its exact layout, reading back, appending, what is
// skipped, and refusals.
#include "executable/palto/palto_annotation.h"

#include <gtest/gtest.h>

#include "kernel/core/kolva_utils.h"
#include "tests/appkit/viewer/kolva_viewer_test_support.h"
#include "tests/executable/palto/palto_test_support.h"

using KolvaCpp::AnnotationFile;
using KolvaCpp::AnnotationLine;
using KolvaCpp::Color;
using KolvaCpp::Point3d;

namespace {

class AnnotationFileTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) { return dir.file(name); }
  // Keeps just the lines of the PALTO module, so messages from other modules do not disturb the
  // exact comparisons.
  std::vector<std::string> paltoLines() { return KolvaTest::logLines(app.logText(), "PALTO"); }

  static AnnotationLine line(float thickness, Color color, std::vector<Point3d> points) {
    AnnotationLine l;
    l.thickness = thickness;
    l.color = color;
    l.points = std::move(points);
    return l;
  }
  // Puts a list of lines into one text, so a single comparison covers thickness, color, points and
  // their order. %g prints six significant digits, so smaller differences do not show here.
  static std::string describe(const std::vector<AnnotationLine>& lines) {
    std::string s;
    for (const AnnotationLine& l : lines) {
      s += KolvaCpp::Utils::format("[%g (%g %g %g %g)", double(l.thickness), double(l.color.r),
                                   double(l.color.g), double(l.color.b), double(l.color.a));
      for (const Point3d& p : l.points) s += " " + p.toString();
      s += "]";
    }
    return s;
  }

  KolvaTest::TestApplication app;
  KolvaTest::TempDir dir;
};

TEST_F(AnnotationFileTest, LinesAreWrittenInTheFileLayoutAndReadBack) {
  std::vector<AnnotationLine> lines = {
      line(2.5f, Color(1, 0, 0, 1), {Point3d(1.5, 2, 0), Point3d(1234567, 0.0001, 0)}),
      line(1, Color(0.25f, 0.5f, 1, 0.75f), {Point3d(-3, 4, 5)}),  // one point: kept and saved
      line(3, Color(1, 1, 1, 1), {}),
  };
  ASSERT_TRUE(AnnotationFile::save(file("lines.txt"), lines));
  // The whole file is compared, including the tabs, the blank before each closing bracket and the
  // missing line break at the end. 1234567 is written as 1.23457e+06.
  EXPECT_EQ(KolvaTest::readFile(file("lines.txt")),
            "<?xml version=\"1.0\" ?>\n<annotation>\n"
            "<line thickness=\"2.5\" color=\"1 0 0 1\" >\n"
            "\t<point location=\"1.5 2 0\" />\n"
            "\t<point location=\"1.23457e+06 0.0001 0\" />\n"
            "</line>\n"
            "<line thickness=\"1\" color=\"0.25 0.5 1 0.75\" >\n"
            "\t<point location=\"-3 4 5\" />\n"
            "</line>\n"
            "<line thickness=\"3\" color=\"1 1 1 1\" >\n"
            "</line>\n"
            "</annotation>");

  std::vector<AnnotationLine> back;
  ASSERT_TRUE(AnnotationFile::load(file("lines.txt"), back));
  // Six significant digits survive.
  EXPECT_EQ(describe(back),
            "[2.5 (1 0 0 1) 1.5 2 0 1.23457e+06 0.0001 0][1 (0.25 0.5 1 0.75) -3 4 5][3 (1 1 1 1)]");
  // The text above cannot show this loss, because 1234567 and 1234570 print alike; the number
  // itself has to be compared.
  EXPECT_EQ(back[0].points[1].x, 1234570);

  // Loading again appends: the lines double.
  ASSERT_TRUE(AnnotationFile::load(file("lines.txt"), back));
  // Three lines from each load: a caller that wants to replace its lines must clear the list
  // first.
  EXPECT_EQ(back.size(), 6u);
  EXPECT_EQ(describe(std::vector<AnnotationLine>(back.begin() + 3, back.end())),
            describe(std::vector<AnnotationLine>(back.begin(), back.begin() + 3)));
}

TEST_F(AnnotationFileTest, ReadingTakesDirectChildrenWithDefaults) {
  ASSERT_TRUE(KolvaTest::writeFile(
      file("a.xml"),
      "<anything>"
      "  <line><point/><point location='7 8'/><group><point location='9 9 9'/></group></line>"
      "  <line color='0 1' thickness='x'/>"
      "  <group><line thickness='4'><point location='1 1 1'/></line></group>"
      "  <alias key='w' value='6'/>"
      "  <line location='5 5 5' thickness='$(w)' color='0 0 1 1'><point location='$(w) 1 2'/></line>"
      "</anything>"));
  std::vector<AnnotationLine> lines;
  ASSERT_TRUE(AnnotationFile::load(file("a.xml"), lines));
  // The first line has no attributes and gets thickness 1 and opaque red; its empty point becomes
  // 0 0 0 and "7 8" gets z = 0. In the second, the unreadable thickness gives 0 and the missing
  // color parts are 0. Lines and points inside a group are skipped. In the last, $(w) is replaced
  // by the alias value 6, and the line's own location is ignored.
  EXPECT_EQ(describe(lines), "[1 (1 0 0 1) 0 0 0 7 8 0][0 (0 1 0 0)][6 (0 0 1 1) 6 1 2]");
}

TEST_F(AnnotationFileTest, FilesThatCannotBeReadAddNothing) {
  std::vector<AnnotationLine> lines = {line(1, Color(1, 1, 1, 1), {Point3d(1, 1, 0)})};
  ASSERT_TRUE(KolvaTest::writeFile(file("empty.xml"), ""));
  EXPECT_FALSE(AnnotationFile::load(file("missing.xml"), lines));
  EXPECT_FALSE(AnnotationFile::load(file("empty.xml"), lines));
  // A missing or empty file is reported through the return value alone, with no PALTO line. The
  // grid file below does get one.
  EXPECT_EQ(paltoLines(), std::vector<std::string>{});

  ASSERT_TRUE(KolvaTest::writeFile(file("grid.txt"), "0 511 0 255\n4 2\n0 1\n"));
  EXPECT_FALSE(AnnotationFile::load(file("grid.txt"), lines));
  EXPECT_EQ(paltoLines(), std::vector<std::string>{"ERROR File not found " + file("grid.txt")});
  // The list still has the line it started with, so a failed load leaves the caller's lines alone.
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(AnnotationFileTest, AFailingSaveKeepsTheOldFile) {
  std::vector<AnnotationLine> lines = {line(1, Color(1, 1, 1, 1), {})};
  // Each point takes at least 28 bytes in the file, so 500 of them need some 14000 bytes, well
  // over the limit of 2048.
  for (int i = 0; i < 500; i++) lines[0].points.push_back(Point3d(i, i * 0.5, 0));
  ASSERT_TRUE(KolvaTest::writeFile(file("lines.txt"), "old lines"));
  app.clearLog();
  {
    // The limit has its own scope, so it is gone before the checks that follow.
    KolvaTest::FileSizeLimit limit(2048);
    EXPECT_FALSE(AnnotationFile::save(file("lines.txt"), lines));
  }
  EXPECT_EQ(paltoLines(), std::vector<std::string>{"ERROR Cannot write file " + file("lines.txt")});
  EXPECT_EQ(KolvaTest::readFile(file("lines.txt")), "old lines");
  // The failed save leaves no partial or temporary file beside the old one.
  EXPECT_EQ(KolvaTest::folderEntries(dir.path()), std::vector<std::string>{"lines.txt"});

  app.clearLog();
  // With no folder to write into, the save fails on opening and logs a different message from a
  // write that breaks off.
  EXPECT_FALSE(AnnotationFile::save(file("none/lines.txt"), lines));
  EXPECT_EQ(paltoLines(), std::vector<std::string>{"ERROR Cannot open file " + file("none/lines.txt")});
}

}  // namespace
