// The firm's viewer end to end: the program in its own folder on the
// test's own X server, driven by xdotool, read back from its output, its
// files and screenshots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>

#include "kernel/core/kolva_utils.h"
#include "tests/executable/palto/windowed/palto_session.h"
#include "tests/support/kolva_test_log.h"

using KolvaTest::PaltoSession;
using KolvaTest::Screenshot;

namespace {

using Rgb = std::array<int, 3>;

// Compares channel by channel with the tolerance inclusive: at the default of 10, 245 passes for
// 255 and 244 does not.
bool near(const Screenshot::Pixel& a, const Rgb& b, int tolerance = 10) {
  return std::abs(a.r - b[0]) <= tolerance && std::abs(a.g - b[1]) <= tolerance &&
         std::abs(a.b - b[2]) <= tolerance;
}

// Gives each test its own running program. A failed start ends the test before its body, and the
// teardown adds a check that applies to every test of the fixture, whatever its body expected.
class PaltoWindowedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session.start()); }
  void TearDown() override {
    // Sanitizer reports go to the error stream, so a test fails on one even if the program carried
    // on and every other expectation held.
    const std::string err = KolvaTest::readFile(session.file("err.txt"));
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  }
  // Waits for a file the program writes, and answers its text.
  std::string waitForFile(const std::string& name) {
    const std::string path = session.file(name);
    // The result of the wait is not checked here: the caller's comparison with the expected text
    // decides.
    session.waitUntil([&] { return KolvaTest::fileExists(path); });
    return KolvaTest::readFile(path);
  }

  PaltoSession session;
};

TEST_F(PaltoWindowedTest, TheWindowOpensTheConfiguredImageTwiceAndDrawsItsLabels) {
  EXPECT_EQ(session.window.width, 1024);
  EXPECT_EQ(session.window.height, 768);
  std::vector<std::string> opened;
  for (const std::string& line : session.lines("VIEWER"))
    if (line.find("Changing the dataset") != std::string::npos) opened.push_back(line);
  // Comparing the whole list pins the count as well as the text: a single opening or a third one
  // fails.
  EXPECT_EQ(opened, (std::vector<std::string>{"INFO Changing the dataset to [img]",
                                              "INFO Changing the dataset to [img]"}));

  ASSERT_TRUE(session.calibrate());
  // The picture label is one colour, magenta; the text label blue text on
  // white over the box (20, 20)-(200, 60).
  const auto picture = session.screenOf(350, 150);
  // The two corners are converted separately and ordered with min and max below, so the scan works
  // whichever way the world's y axis runs on screen. The inset of 2 pixels keeps the box's edge
  // out of the counts.
  const auto corner1 = session.screenOf(20, 20), corner2 = session.screenOf(200, 60);
  int white = 0, blue = 0;
  const bool seen = session.waitForScreen([&](const Screenshot& shot) {
    // The predicate may run on several screenshots, so the counts restart each time. After a
    // timeout the failure message shows those of the last one.
    white = blue = 0;
    for (int y = std::min(corner1[1], corner2[1]) + 2; y < std::max(corner1[1], corner2[1]) - 2; y++) {
      for (int x = std::min(corner1[0], corner2[0]) + 2; x < std::max(corner1[0], corner2[0]) - 2; x++) {
        const Screenshot::Pixel c = shot.at(x, y);
        white += near(c, {255, 255, 255});
        // Blue is matched by thresholds instead of near(), which lets the softened edges of thin
        // glyphs count too.
        blue += c.b > 200 && c.r < 80 && c.g < 80;
      }
    }
    return near(shot.at(picture[0], picture[1]), {255, 0, 255}) && white > 100 && blue > 100;
  });
  EXPECT_TRUE(seen) << "white " << white << " blue " << blue;
}

TEST_F(PaltoWindowedTest, AGridShapedPaintedAndSavedWithTheKeys) {
  ASSERT_TRUE(session.calibrate());
  ASSERT_TRUE(session.keys({"g", "apostrophe", "apostrophe", "apostrophe", "bracketright", "c", "1"}));
  // The taps aim at cell centres: 128 / 2 = 64 for the first cell and 128 + 64 = 192 for the
  // second.
  ASSERT_TRUE(session.tapWorld(64, 64));  // cell (0, 0) of 4 x 2 cells of 128
  ASSERT_TRUE(session.keys({"3"}));
  ASSERT_TRUE(session.tapWorld(192, 192));  // cell (1, 1)
  ASSERT_TRUE(session.keys({"s"}));
  // The first line is the extent, 4 * 128 - 1 = 511 by 2 * 128 - 1 = 255, and the second the cell
  // counts. Then comes a line for each painted cell, its index and the number key pressed before
  // the tap: cell (0, 0) is 0 with 1, and cell (1, 1) is 1 + 1 * 4 = 5 with 3.
  EXPECT_EQ(waitForFile("grid.txt"), "0 511 0 255\n4 2\n0 1\n5 3\n");
}

TEST_F(PaltoWindowedTest, AnAnnotationLineOfThreeTapsIsSaved) {
  // Annotation mode shows the line widgets beside the canvas: calibrated
  // afterwards, in measure mode (whose taps leave no lines).
  ASSERT_TRUE(session.keys({"a", "m"}));
  ASSERT_TRUE(session.calibrate());
  ASSERT_TRUE(session.keys({"a"}));
  std::vector<std::array<double, 2>> logged;
  const int points[3][2] = {{100, 80}, {250, 120}, {400, 60}};
  for (const auto& p : points) {
    const auto s = session.screenOf(p[0], p[1]);
    double x = 0, y = 0;
    // The tap hands back the coordinates the program reported for it, which serve as the reference
    // for the saved file. The requested points would not do, since a tap lands on whole screen
    // pixels.
    ASSERT_TRUE(session.tap(s[0], s[1], &x, &y));
    logged.push_back({x, y});
  }
  ASSERT_TRUE(session.keys({"s"}));
  const std::string text = waitForFile("lines.txt");
  // Nine groups are captured, three for each point. The third coordinate must be present but its
  // value is not compared.
  const std::regex layout(
      "<\\?xml version=\"1.0\" \\?>\n<annotation>\n<line thickness=\"1\" color=\"1 1 1 1\" >\n"
      "\t<point location=\"(\\S+) (\\S+) (\\S+)\" />\n"
      "\t<point location=\"(\\S+) (\\S+) (\\S+)\" />\n"
      "\t<point location=\"(\\S+) (\\S+) (\\S+)\" />\n"
      "</line>\n</annotation>");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, layout)) << text;
  for (size_t i = 0; i < 3; i++) {
    for (size_t k = 0; k < 2; k++) {
      // The file holds the logged coordinate with six significant digits.
      const double value = logged[i][k];
      // Group 0 is the whole match, so the y of the second point (i = 1, k = 1) is group 1 + 3 + 1
      // = 5.
      const std::string written = m[int(1 + 3 * i + k)];
      // One unit in the sixth significant digit: for 250.123 the logarithm's floor is 2, which
      // gives 10^(2 - 5) = 0.001. Rounding twice, once in the log and once in the file, can differ
      // by that much.
      const double digit = std::pow(10.0, std::floor(std::log10(std::fabs(value))) - 5);
      EXPECT_TRUE(written == KolvaCpp::Utils::format("%g", value) ||
                  std::fabs(std::stod(written) - value) <= digit)
          << written << " for " << value;
    }
  }
}

TEST_F(PaltoWindowedTest, MeasureTapsAreCounted) {
  ASSERT_TRUE(session.keys({"m"}));
  // Any spot on the canvas will do for counting, so raw window positions are used and no
  // calibration is needed.
  const int x = session.canvas.x + 200, y = session.canvas.y + 200;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(session.tap(x + 50 * i, y + 30 * i));
  std::vector<std::string> counts;
  for (const std::string& line : session.lines("PALTO"))
    if (line.find("Tap num") != std::string::npos) counts.push_back(line);
  // The third tap completes a measurement and is reported as 0, so the count cycles through 1, 2,
  // 0.
  EXPECT_EQ(counts, (std::vector<std::string>{"INFO Tap num 1", "INFO Tap num 2", "INFO Tap num 0"}));
}

TEST_F(PaltoWindowedTest, TheColourLegendShowsInColourGridModeOnly) {
  ASSERT_TRUE(session.keys({"c", "1"}));
  ASSERT_TRUE(session.settle());
  // Window pixels of the canvas: the legend's middle row lies 45 pixels
  // above its bottom edge, the swatches 60 pixels apart about its centre.
  const int cx = session.canvas.x + session.canvas.width / 2;
  const int row = session.canvas.y + session.canvas.height - 45;
  struct Swatch {
    int dx;
    Rgb colour;
  };
  const Swatch swatches[] = {
      {-120, {255, 0, 0}}, {-60, {0, 255, 0}}, {0, {255, 255, 0}}, {60, {0, 0, 255}}, {120, {0, 0, 0}}};
  // Holds the colours sampled from the latest screenshot, to be printed if a wait fails.
  std::string seen;
  auto look = [&](const Screenshot& shot) {
    seen.clear();
    for (int dx : {-145, -120, -60, 0, 60, 120}) {
      const Screenshot::Pixel p = shot.at(cx + dx, row);
      seen += KolvaCpp::Utils::format(" %+d:(%d,%d,%d)", dx, p.r, p.g, p.b);
    }
  };
  auto legendShown = [&](const Screenshot& shot) {
    look(shot);
    for (const Swatch& s : swatches)
      if (!near(shot.at(cx + s.dx, row), s.colour)) return false;
    // This point is 25 pixels left of the first swatch's centre, outside its fill, where the mark
    // of the selected brush shows.
    return near(shot.at(cx - 145, row), {0, 255, 255});  // brush 1 outlined
  };
  EXPECT_TRUE(session.waitForScreen(legendShown)) << seen;
  ASSERT_TRUE(session.keys({"g"}));
  // Every swatch has to be gone. Negating legendShown would not do, as it turns false as soon as
  // one colour differs.
  EXPECT_TRUE(session.waitForScreen([&](const Screenshot& shot) {
    look(shot);
    for (const Swatch& s : swatches)
      if (near(shot.at(cx + s.dx, row), s.colour)) return false;
    return !near(shot.at(cx - 145, row), {0, 255, 255});
  })) << seen;
}

TEST_F(PaltoWindowedTest, HelpPrintsTheKeysThenTheCamerasHelp) {
  ASSERT_TRUE(session.keys({"h"}));
  // The camera's help is printed last, so once it has arrived the viewer's own help is in the
  // output as well.
  ASSERT_TRUE(session.waitForOutput("OrthoCamera HELP:"));
  const std::string out = session.output();
  // The whole heading is searched for because "HELP:" alone also occurs in the camera's heading.
  const std::string head = "HELP:\n" + std::string(60, '/') + "\n  [esc]              close the viewer\n";
  const size_t help = out.find(head);
  ASSERT_NE(help, std::string::npos) << out;
  EXPECT_NE(out.find("  r                  refresh data\n", help), std::string::npos);
  EXPECT_LT(help, out.find("OrthoCamera HELP:"));
}

TEST_F(PaltoWindowedTest, ExitFromTheFileMenuEndsTheProgramInOrder) {
  // "File", then its last entry, "Exit", once the menu shows (over the
  // canvas below the menu bar).
  const int x = session.window.x + 40, y = session.window.y + 120;
  // Taken before the click, so that a changed pixel at (x, y) reveals the open menu. Keys sent
  // earlier could reach the canvas instead.
  const Screenshot before = KolvaTest::takeScreenshot();
  ASSERT_TRUE(session.click(session.window.x + 22, session.window.y + 11));
  ASSERT_TRUE(
      session.waitForScreen([&](const Screenshot& shot) { return !(shot.at(x, y) == before.at(x, y)); }));
  // With no entry highlighted yet, Up goes to the last one.
  ASSERT_TRUE(session.keys({"Up", "Return"}));
  EXPECT_EQ(session.waitForExit(), 0);
  const std::string out = session.output();
  const size_t shutdown = out.find("JUCEAPPL  JUCE Shutting down application...");
  ASSERT_NE(shutdown, std::string::npos) << out;
  // The search starts at the shutdown message, so the memory report must follow it.
  EXPECT_NE(out.find("APPL  INFO memory allocation info Cur(", shutdown), std::string::npos) << out;
}

// Does not use the fixture, whose setup requires a program that starts with a window. The
// sanitizer checks of its teardown are therefore repeated at the end.
TEST(PaltoWithoutDisplayTest, ExitsWithZeroAndWithoutAWindow) {
  PaltoSession session;
  // The null value removes DISPLAY from the program's environment, as the message expected below
  // confirms.
  const KolvaTest::ProcessResult run = session.run({{"DISPLAY", nullptr}});
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("JUCEAPPL ERROR file(gui/juce/juce_guiapplicationpeer) line("), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Cannot open the display (DISPLAY is not set): no window can be shown"),
            std::string::npos);
  EXPECT_EQ(run.out.find("Changing the dataset"), std::string::npos);
  EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
}

}  // namespace
