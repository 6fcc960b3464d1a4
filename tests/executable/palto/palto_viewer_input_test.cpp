// The firm's window under the user's hands: mode switches, the key map,
// taps by mode, right drags of the grid, the line widgets and the measure
// tool.
#include <gtest/gtest.h>

#include <cmath>

#include "appkit/utils/kolva_font.h"
#include "kernel/core/kolva_utils.h"
#include "tests/executable/palto/palto_viewer_fixture.h"

using KolvaCpp::Box3d;
using KolvaCpp::Color;
using KolvaCpp::PaltoViewer;
using KolvaCpp::Point3d;

namespace {

class PaltoInputTest : public KolvaTest::PaltoFixture {
 protected:
  void SetUp() override { start(imageConfig()); }
  PaltoViewer& w() { return palto(); }
  bool allLineWidgetsVisible() {
    return w().colorButton->isVisible() && w().lineColorSliders->isVisible() &&
           w().thicknessSlider->isVisible() && w().thicknessLabel->isVisible();
  }
  bool anyLineWidgetVisible() {
    return w().colorButton->isVisible() || w().lineColorSliders->isVisible() ||
           w().thicknessSlider->isVisible() || w().thicknessLabel->isVisible();
  }
  std::vector<std::string> tapLines() {
    std::vector<std::string> out;
    for (const std::string& l : paltoLines())
      if (l.find("Tap") != std::string::npos) out.push_back(l);
    return out;
  }
};

TEST_F(PaltoInputTest, ModeCommandsSwitchOnAndOffAgain) {
  const struct {
    int command;
    int mode;
    const char* text;
  } modes[] = {{PaltoViewer::CmdAnnotation, PaltoViewer::ModeAnnotation, "Annotation Mode"},
               {PaltoViewer::CmdGridEdit, PaltoViewer::ModeGridEdit, "Grid Edit Mode"},
               {PaltoViewer::CmdColorGrid, PaltoViewer::ModeGridColor, "Grid Color Mode"},
               {PaltoViewer::CmdMeasureTool, PaltoViewer::ModeMeasureTool, "Measure Tool"}};
  for (const auto& m : modes) {
    EXPECT_TRUE(w().performCommand(m.command));
    EXPECT_EQ(w().mode, m.mode);
    ASSERT_TRUE(w().modeLabel);
    EXPECT_EQ(w().modeLabel->text, m.text);
    EXPECT_TRUE(w().performCommand(m.command));
    EXPECT_EQ(w().mode, PaltoViewer::ModeNone) << m.text;
  }
  // Annotation shows the four line widgets, and hides them the second time.
  EXPECT_TRUE(key('a'));
  EXPECT_TRUE(allLineWidgetsVisible());
  EXPECT_TRUE(key('A', true));
  EXPECT_FALSE(anyLineWidgetVisible());
  // Another mode switches annotation off without touching the widgets.
  EXPECT_TRUE(key('a'));
  EXPECT_TRUE(key('m'));
  EXPECT_EQ(w().mode, PaltoViewer::ModeMeasureTool);
  EXPECT_TRUE(allLineWidgetsVisible());
}

TEST_F(PaltoInputTest, GridModesMakeTheDefaultGridEvenWhenSwitchingOff) {
  w().sceneBox = Box3d(0, 0, 0, 511.7, 255.2, 0);
  w().mode = PaltoViewer::ModeGridEdit;  // the command now switches off
  ASSERT_FALSE(w().grid.exists());
  EXPECT_TRUE(w().performCommand(PaltoViewer::CmdGridEdit));
  EXPECT_EQ(w().mode, PaltoViewer::ModeNone);
  ASSERT_TRUE(w().grid.exists());
  EXPECT_EQ(w().grid.gridX0, 0);
  EXPECT_EQ(w().grid.gridX1, 511);
  EXPECT_EQ(w().grid.gridY0, 0);
  EXPECT_EQ(w().grid.gridY1, 255);
  EXPECT_EQ(w().grid.gridColumns, 1u);
  EXPECT_FLOAT_EQ(w().grid.cellWidth, 512);
  EXPECT_FLOAT_EQ(w().grid.cellHeight, 256);
}

TEST_F(PaltoInputTest, KeysAreUsedByTheirTableWhateverTheMode) {
  const int allModes[] = {PaltoViewer::ModeNone, PaltoViewer::ModeAnnotation, PaltoViewer::ModeGridEdit,
                          PaltoViewer::ModeGridColor, PaltoViewer::ModeMeasureTool};
  for (int mode : allModes) {
    w().mode = mode;
    for (int k : {'6', '7', '8', '9', 'x', 'q'}) EXPECT_FALSE(key(k)) << char(k) << " mode " << mode;
    EXPECT_FALSE(key('R', true)) << mode;
    for (int k : {'0', '1', '5', 'n', 'N', '\'', ';', '[', ']', 'r', 'h'}) EXPECT_TRUE(key(k)) << char(k);
    EXPECT_EQ(w().mode, mode);
  }
  // 1 in annotation mode is used but changes nothing.
  w().mode = PaltoViewer::ModeAnnotation;
  w().grid.brush = 0;
  EXPECT_TRUE(key('1'));
  EXPECT_EQ(w().grid.brush, 0);
  w().mode = PaltoViewer::ModeGridColor;
  EXPECT_TRUE(key('4'));
  EXPECT_EQ(w().grid.brush, 4);
}

TEST_F(PaltoInputTest, GridEditKeysShapeAnUntouchedGridOnly) {
  w().sceneBox = Box3d(0, 0, 0, 99, 49, 0);
  EXPECT_TRUE(key('g'));
  for (int i = 0; i < 3; i++) EXPECT_TRUE(key('\''));
  EXPECT_EQ(w().grid.gridColumns, 4u);
  EXPECT_TRUE(key('\''));
  EXPECT_EQ(w().grid.gridColumns, 5u);
  EXPECT_FLOAT_EQ(w().grid.cellWidth, 20);
  EXPECT_TRUE(key(']'));
  EXPECT_TRUE(key('['));
  EXPECT_TRUE(key('['));  // 0 rows are refused
  EXPECT_EQ(w().grid.gridRows, 1u);
  for (int i = 0; i < 5; i++) key(';');
  EXPECT_EQ(w().grid.gridColumns, 1u);

  // After a paint (a tap in Color Grid mode) nothing reshapes the grid,
  // even after a save.
  EXPECT_TRUE(key('\''));
  EXPECT_TRUE(key('c'));
  EXPECT_TRUE(key('3'));
  tapWorld(70, 25);
  EXPECT_TRUE(w().grid.gridModified);
  KolvaTest::TempDir folder;
  KolvaTest::WorkingFolder here(folder.path());
  EXPECT_TRUE(key('s'));
  EXPECT_FALSE(w().grid.gridModified);
  EXPECT_TRUE(key('g'));
  for (int k : {'\'', ';', ']', '['}) EXPECT_TRUE(key(k));
  EXPECT_EQ(w().grid.gridColumns, 2u);
  EXPECT_EQ(w().grid.gridRows, 1u);
  int painted = 0;
  for (uint32_t c = 0; c < 2; c++) painted += w().grid.cell(c, 0) == 3;
  EXPECT_EQ(painted, 1);
  EXPECT_EQ(w().grid.cell(1, 0), 3);
}

TEST_F(PaltoInputTest, RightDragsMoveTheGridByWholeUnitsPerStep) {
  start(imageConfig(), true, 1024, 768);  // half a world unit per pixel
  w().sceneBox = Box3d(0, 0, 0, 99, 49, 0);
  EXPECT_TRUE(key('g'));
  // World units per pixel along x, and a pixel step just under one unit.
  const double perPixel = std::fabs(w().worldPoint(101, 100).x - w().worldPoint(100, 100).x);
  ASSERT_GT(perPixel, 0);
  const int small = std::max(1, int(0.9 / perPixel));
  ASSERT_LT(small * perPixel, 1.0) << "the view is too coarse for a step below one unit";
  rightPress(50, 100);
  for (int i = 1; i <= 10; i++) rightDrag(50 + i * small, 100);
  rightRelease(50 + 10 * small, 100);
  EXPECT_EQ(w().grid.gridX0, 0);
  EXPECT_EQ(w().grid.gridX1, 99);

  const int large = int(std::ceil(2.5 / perPixel));
  rightPress(50, 100);
  rightDrag(50 + large, 100);
  const int moved = w().grid.gridX0;
  EXPECT_GE(std::abs(moved), 2);
  EXPECT_EQ(w().grid.gridX1 - w().grid.gridX0, 99);
  // A locked grid does not move.
  w().grid.gridLocked = true;
  rightDrag(50 + 2 * large, 100);
  EXPECT_EQ(w().grid.gridX0, moved);
  rightRelease(50 + 2 * large, 100);
}

TEST_F(PaltoInputTest, TapsPaintOnlyStrictlyInsideTheGrid) {
  // The grid spans the pixels 100 to 200 in x, and every y.
  const Point3d a = w().worldPoint(100, 60), b = w().worldPoint(200, 60);
  w().sceneBox = Box3d(std::min(a.x, b.x), -1e6, 0, std::max(a.x, b.x), 1e6, 0);
  ASSERT_TRUE(key('c'));
  ASSERT_TRUE(key('1'));
  // A tap on the pixel whose world x is the grid's x0 or beyond x1 paints
  // nothing.
  for (int x = 0; x <= 300; x += 5) {
    const Point3d p = w().worldPoint(x, 60);
    const bool inside = w().grid.gridX0 < p.x && p.x < w().grid.gridX1;
    const bool before = w().grid.gridModified;
    tap(x, 60);
    EXPECT_EQ(w().grid.gridModified, before || inside) << x << " " << p.toString();
  }
  EXPECT_TRUE(w().grid.gridModified);
}

TEST_F(PaltoInputTest, TapsInAnnotationModeDrawLines) {
  EXPECT_TRUE(key('a'));
  tap(10, 10);
  tap(50, 10);
  ASSERT_EQ(w().lines.size(), 1u);
  EXPECT_EQ(w().currentLine, 0);
  EXPECT_EQ(w().lines[0].points.size(), 2u);
  EXPECT_EQ(w().lines[0].points[1], w().worldPoint(50, 10));
  EXPECT_EQ(w().lines[0].color, Color(1, 1, 1, 1));
  EXPECT_EQ(w().lines[0].thickness, 1.0f);
  // The thickness slider and the colour sliders change the current line.
  w().thicknessSlider->setValue(4.5, true);
  w().lineColorSliders->setColor(0, 0.5f, 1, 1, true);
  fakes.deliverNotifications();
  EXPECT_EQ(w().lines[0].thickness, 4.5f);
  EXPECT_EQ(w().lines[0].color, Color(0, 0.5f, 1, 1));
  auto* swatch = KolvaTest::FakePeerFactory::peerOf<KolvaTest::FakeButtonPeer>(w().colorButton);
  EXPECT_EQ(std::vector<int>(swatch->color, swatch->color + 4), (std::vector<int>{0, 127, 255, 255}));
  // n ends the line; the next tap starts another in the current settings.
  EXPECT_TRUE(key('n'));
  EXPECT_EQ(w().currentLine, -1);
  w().thicknessSlider->setValue(2, true);
  fakes.deliverNotifications();
  EXPECT_EQ(w().lines[0].thickness, 4.5f);  // lines that are not current never change
  tap(20, 20);
  ASSERT_EQ(w().lines.size(), 2u);
  EXPECT_EQ(w().lines[1].thickness, 2.0f);
  EXPECT_EQ(w().lines[1].color, Color(0, 0.5f, 1, 1));
  // A right release ends it too; taps never select or pick anything.
  rightPress(30, 30);
  rightRelease(30, 30);
  EXPECT_EQ(w().currentLine, -1);
  EXPECT_TRUE(w().selection.empty());
  // Leaving and entering annotation mode ends the line.
  tap(40, 40);
  EXPECT_EQ(w().currentLine, 2);
  EXPECT_TRUE(key('a'));
  EXPECT_TRUE(key('a'));
  EXPECT_EQ(w().currentLine, -1);
}

TEST_F(PaltoInputTest, MeasureTapsCountOneTwoZero) {
  EXPECT_TRUE(key('m'));
  clearLog();
  tap(10, 10);
  const Point3d start = w().measureStart;
  EXPECT_EQ(w().measureEnd, start);
  // Moves drag the end point after the first tap only.
  canvasPeer()->move(60, canvasPeer()->height - 10);
  EXPECT_EQ(w().measureEnd, w().worldPoint(60, 10));
  tap(100, 10);
  canvasPeer()->move(150, canvasPeer()->height - 10);
  EXPECT_EQ(w().measureEnd, w().worldPoint(100, 10));
  tap(150, 10);
  tap(20, 20);
  const Point3d p1 = w().worldPoint(10, 10), p2 = w().worldPoint(100, 10), p3 = w().worldPoint(150, 10),
                p4 = w().worldPoint(20, 20);
  auto tapLine = [](const Point3d& p) {
    return KolvaCpp::Utils::format("INFO Tap on point (%f %f)", p.x, p.y);
  };
  EXPECT_EQ(tapLines(),
            (std::vector<std::string>{tapLine(p1), "INFO Tap num 1", tapLine(p2), "INFO Tap num 2",
                                      tapLine(p3), "INFO Tap num 0", tapLine(p4), "INFO Tap num 1"}));
  // The count survives mode changes.
  EXPECT_TRUE(key('m'));
  EXPECT_TRUE(key('m'));
  EXPECT_EQ(w().tapCount, 1);
  // Other modes only log the tap.
  EXPECT_TRUE(key('g'));
  clearLog();
  tap(30, 30);
  EXPECT_EQ(tapLines(), std::vector<std::string>{tapLine(w().worldPoint(30, 30))});
}

TEST_F(PaltoInputTest, TheMeasureTextIsTheDistanceInRulerUnits) {
  EXPECT_TRUE(key('m'));
  const struct {
    int taps;
    Point3d a, b;
    const char* text;
  } cases[] = {{2, Point3d(10, 20, 0), Point3d(13, 24, 0), "5.000 pixels"},
               {1, Point3d(10, 20, 0), Point3d(10, 20, 0), "0.000 pixels"},  // one point: the first tap
               {2, Point3d(0, 0, 0), Point3d(1, 2, 2), "3.000 pixels"}};
  for (const auto& c : cases) {
    w().tapCount = c.taps;
    w().measureStart = c.a;
    w().measureEnd = c.b;
    w().redisplay(true);
    tick();
    ASSERT_TRUE(w().measureLabel);
    EXPECT_EQ(w().measureLabel->text, c.text);
  }
  EXPECT_EQ(w().measureLabel->textColor, Color(1, 0, 0, 0.8f));
  EXPECT_TRUE(w().measureLabel->background);
  w().ruler.units = "mm";
  w().ruler.unitsPerPixel = 0.5f;
  w().measureEnd = Point3d(13, 24, 0);
  w().measureStart = Point3d(10, 20, 0);
  w().redisplay(true);
  tick();
  EXPECT_EQ(w().measureLabel->text, "2.500 mm");
}

TEST_F(PaltoInputTest, ANewContextGetsTheModeTextBack) {
  EXPECT_TRUE(key('g'));
  tick();
  ASSERT_TRUE(w().modeLabel);
  canvasPeer()->contextCreated = false;  // the toolkit makes a new context
  w().redisplay(true);
  tick();
  ASSERT_TRUE(w().modeLabel);
  EXPECT_EQ(w().modeLabel->text, "Grid Edit Mode");
}

}  // namespace
