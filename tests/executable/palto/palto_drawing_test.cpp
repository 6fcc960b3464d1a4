// What the grid, the colour legend, the annotation lines and the picture
// labels put on screen, read back from an offscreen context.
#include <gtest/gtest.h>

#include <array>

#include "executable/palto/palto_annotation.h"
#include "executable/palto/palto_cellgrid.h"
#include "executable/palto/palto_labels.h"
#include "kernel/image/kolva_image.h"
#include "opengl/kolva_texture.h"
#include "tests/appkit/viewer/kolva_viewer_test_support.h"
#include "tests/executable/palto/palto_test_support.h"
#include "tests/support/gui/kolva_fake_peers.h"
#include "tests/support/kolva_test_gl.h"

using KolvaCpp::AnnotationLine;
using KolvaCpp::Box3d;
using KolvaCpp::CellGrid;
using KolvaCpp::Color;
using KolvaCpp::GLState;
using KolvaCpp::Point3d;
using KolvaCpp::SceneLabel;
using KolvaCpp::SceneLabels;

namespace {

using Rgb = std::array<int, 3>;

// Each test gets a 400 by 100 offscreen context. A test first sets up a pixel view and calls
// overlayState(), then draws, then reads single pixels back with at().
class PaltoDrawingTest : public KolvaTest::GLFixture {
 protected:
  PaltoDrawingTest() : GLFixture(400, 100) {}

  // The frame's state for the firm's drawing: no depth test, no lighting,
  // blending on.
  void overlayState() {
    gl.setEnabled(GLState::DepthTest, false);
    gl.setEnabled(GLState::Lighting, false);
    gl.setEnabled(GLState::Blending, true);
  }
  // The colour of pixel (x, y), y counted from the bottom row, each channel
  // rounded to the nearest of 0, 64, 128, 191, 255 (blending by halves).
  Rgb at(int x, int y) {
    std::array<uint8_t, 4> p = context.pixel(x, y);
    // Adding 32 before the division rounds to the nearest multiple of 64, so 127 and 128 both give
    // 128. For 255 the sum 287 gives step 4, or 256, and the subtraction brings it back to 255.
    auto level = [](int v) { return (v + 32) / 64 * 64 - ((v + 32) / 64 == 4 ? 1 : 0); };
    return {level(p[0]), level(p[1]), level(p[2])};
  }

  KolvaTest::FakePeerFactory fakes;
};

const Rgb kBlack{0, 0, 0}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0},
    kCyan{0, 255, 255}, kHalfRed{128, 0, 0}, kHalfYellow{128, 128, 0};

TEST_F(PaltoDrawingTest, CellsAreFilledInColourModeOnlyAndOutlinedInBothModes) {
  CellGrid grid;
  // The box bounds are inclusive: 0 to 199 and 0 to 99 make 200 by 100 units, so two columns and
  // two rows give cells of 100 by 50. The grid is shaped before it is painted, because a painted
  // grid no longer takes new columns or rows from the edit keys.
  ASSERT_TRUE(grid.createDefault(Box3d(0, 0, 0, 199, 99, 0)));
  ASSERT_TRUE(grid.setColumns(2));
  ASSERT_TRUE(grid.setRows(2));
  // Each point is the middle of a cell. The fourth cell, around (50, 75), stays unpainted for
  // comparison.
  const struct {
    float x, y;
    uint8_t brush;
  } paints[] = {{50, 25, 1}, {150, 25, 3}, {150, 75, 7}};
  for (const auto& p : paints) {
    grid.brush = p.brush;
    ASSERT_TRUE(grid.paint(p.x, p.y));
  }
  setupPixelView(0, 400, 0, 100);
  overlayState();
  grid.glRenderGrid(gl, true);
  // The fill is blended by half over black: 255 / 2 is 127 or 128 depending on rounding, and at()
  // turns both into 128.
  EXPECT_EQ(at(50, 25), kHalfRed);
  EXPECT_EQ(at(150, 25), kHalfYellow);
  EXPECT_EQ(at(150, 75), kBlack);  // a value above 5 is not filled
  EXPECT_EQ(at(50, 75), kBlack);
  EXPECT_EQ(at(300, 50), kBlack);  // outside the grid

  setupPixelView(0, 400, 0, 100);
  overlayState();
  grid.glRenderGrid(gl, false);
  // This pixel was half red in the first pass, so black shows both that the cell is not filled and
  // that nothing of the earlier picture is left.
  EXPECT_EQ(at(50, 25), kBlack);
  // The red outline between the columns (at x 100) and around the last
  // column's far edge (x1 + 1 = 200).
  EXPECT_EQ(at(100, 25)[0] > 100, true);
  EXPECT_EQ(at(100, 25)[1], 0);
  // Pixel 199 covers x 199 to 200, so an outline at x 200 runs along its right side.
  EXPECT_EQ(at(199, 75)[0] > 100, true);
}

TEST_F(PaltoDrawingTest, TheLegendShowsTheFiveColoursAndOutlinesTheBrush) {
  CellGrid grid;
  // The legend is centred in the 400 pixel width, with swatch middles 60 pixels apart: 80, 140,
  // 200, 260 and 320 for brushes 1 to 5.
  const int cx = 200, row = 45;  // 45 pixels above the bottom edge
  // Brush 0 has no swatch, so neither of the two outline probes may turn cyan for it.
  for (uint8_t brush : {0, 1, 4}) {
    grid.brush = brush;
    // Here y runs down, while at() still counts from the bottom: row 45 lies at about y 55 of this
    // view.
    setupPixelView(0, 400, 100, 0);  // window pixels, y down
    overlayState();
    grid.glRenderColorLegend(gl, 400, 100);
    EXPECT_EQ(at(cx - 120, row), kRed);
    EXPECT_EQ(at(cx - 60, row), kGreen);
    EXPECT_EQ(at(cx, row), kYellow);
    EXPECT_EQ(at(cx + 60, row), kBlue);
    EXPECT_EQ(at(cx + 120, row), kBlack);
    // Both outline probes lie 25 pixels left of a swatch's middle: 55 for red (80) and 235 for
    // blue (260). Without the outline they show the swatch's own colour, so the outline is drawn
    // inside the swatch's area.
    EXPECT_EQ(at(cx - 145, row), brush == 1 ? kCyan : kRed) << int(brush);
    EXPECT_EQ(at(cx + 35, row), brush == 4 ? kCyan : kBlue) << int(brush);
    EXPECT_NE(at(cx - 150, row), kBlack);  // the band around the swatches
    EXPECT_EQ(at(cx - 170, row), kBlack);
  }
}

TEST_F(PaltoDrawingTest, LinesLieAtZeroAndTheCurrentLineEndsInYellow) {
  std::vector<AnnotationLine> lines(3);
  lines[0].color = Color(0, 0, 1, 1);
  // A coordinate ending in .5 passes through pixel centres, so y 50.5 lands on row 50 without
  // doubt about rounding.
  lines[0].points = {Point3d(10, 50.5, 5), Point3d(390, 50.5, -5)};  // outside the depth range unless at z 0
  lines[1].color = Color(0, 1, 0, 1);
  lines[1].points = {Point3d(10, 20.5, 0), Point3d(100.5, 20.5, 0), Point3d(100.5, 90, 0)};
  lines[2].color = Color(1, 0, 0, 1);
  lines[2].points = {Point3d(300, 80, 0)};
  setupPixelView(0, 400, 0, 100);
  overlayState();
  // Index -1 means that no line is current, so every segment keeps its line's own colour.
  glRenderAnnotationLines(gl, lines, -1);
  EXPECT_EQ(at(200, 50), kBlue);
  EXPECT_EQ(at(50, 20), kGreen);
  EXPECT_EQ(at(100, 60), kGreen);

  setupPixelView(0, 400, 0, 100);
  overlayState();
  glRenderAnnotationLines(gl, lines, 1);
  EXPECT_EQ(at(50, 20), kGreen);
  // Only the last segment, from (100.5, 20.5) up to (100.5, 90), turns yellow; the segment before
  // it stays green.
  EXPECT_EQ(at(100, 60), kYellow);
  // Around x 100.5 a width of 3 reaches from 99 to 102, which covers pixels 99, 100 and 101.
  EXPECT_EQ(at(101, 60), kYellow);  // 3 pixels wide

  // A current line of one point shows nothing.
  setupPixelView(0, 400, 0, 100);
  overlayState();
  glRenderAnnotationLines(gl, lines, 2);
  EXPECT_EQ(at(300, 80), kBlack);
}

TEST_F(PaltoDrawingTest, PictureLabelsShowTheirFirstRowAlongTheTopOfTheirBox) {
  std::string ppm = "P6\n2 2\n255\n";
  const unsigned char pixels[] = {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255};
  // The length is passed because the pixel data holds zero bytes, at which a plain C string would
  // end.
  ppm.append(reinterpret_cast<const char*>(pixels), sizeof(pixels));
  KolvaTest::TempDir dir;
  ASSERT_TRUE(KolvaTest::writeFile(dir.file("p.ppm"), ppm));
  ASSERT_TRUE(KolvaTest::writeFile(dir.file("labels.xml"), "<l><image_label file='" + dir.file("p.ppm") +
                                                               "' bounding_box='100 0 0 300 100 0'/></l>"));
  std::vector<SceneLabel> labels;
  ASSERT_TRUE(SceneLabels::load(dir.file("labels.xml"), labels));
  ASSERT_EQ(labels.size(), 1u);
  ASSERT_EQ(labels[0].kind, SceneLabel::ImageLabel);
  // The expected colours come from the loaded buffer, not from the file, so the test holds
  // whichever row the reader stores first. A row is 2 pixels of 3 bytes, so the second one starts
  // at byte 6.
  const unsigned char* firstRow = labels[0].image->buffer.data;
  const Rgb first{firstRow[0], firstRow[1], firstRow[2]};
  const Rgb second{firstRow[6], firstRow[7], firstRow[8]};
  ASSERT_NE(first, second);

  setupPixelView(0, 400, 0, 100);
  overlayState();
  // White keeps the picture's colours unchanged where the texture is multiplied by the current
  // colour.
  gl.setColor(Color(1, 1, 1, 1));
  // Loading only reads the picture; the texture is made in this separate step, which needs the GL
  // context.
  SceneLabels::makeTextures(labels);
  ASSERT_TRUE(labels[0].texture);
  SceneLabels::glRender(gl, labels);
  // The box is 100 units high and the picture has two rows, so each fills 50: y 90 is in the upper
  // one and y 10 in the lower.
  EXPECT_EQ(at(150, 90), first);
  EXPECT_EQ(at(150, 10), second);
  EXPECT_EQ(at(50, 50), kBlack);
}

TEST_F(PaltoDrawingTest, APictureWithoutATextureFailsOnce) {
  std::vector<SceneLabel> labels(1);
  labels[0].kind = SceneLabel::ImageLabel;
  labels[0].file = "two-channel.raw";
  labels[0].image = std::make_shared<KolvaCpp::Image>();
  KolvaCpp::Image& image = *labels[0].image;
  image.dtype = KOLVA_DTYPE_UINT8;
  image.ndtype = 2;  // no texture takes two components
  image.dims = KolvaPointFill(1);
  image.dims[0] = image.dims[1] = 2;
  // 2 by 2 samples of two one-byte components take 8 bytes.
  ASSERT_TRUE(image.buffer.resize(8));
  app.clearLog();
  SceneLabels::makeTextures(labels);
  // The first call marks the label as failed and logs the error. The second must pass over it, or
  // the log would hold the line twice.
  SceneLabels::makeTextures(labels);
  EXPECT_EQ(labels[0].kind, SceneLabel::FailedLabel);
  EXPECT_EQ(
      KolvaTest::logLines(app.logText(), "APPL"),
      std::vector<std::string>{"ERROR Error: LoadLabels failed: cannot load texture for two-channel.raw"});
  setupPixelView(0, 400, 0, 100);
  // A failed label stays in the list, so drawing has to skip it.
  SceneLabels::glRender(gl, labels);
  EXPECT_EQ(at(1, 1), kBlack);
}

}  // namespace
