/*
 * Checks a ruler overlay in three ways: how it reads settings from an XML node, how it cuts a span
 * into round steps, and which pixels and labels it draws. In the drawing tests node() wraps
 * attribute text in an element, readSettings takes it in, glRender paints on an offscreen canvas,
 * and the pixels are copied into screen, where at() looks them up. draw() runs that whole path;
 * drawAgain() leaves out the reading, so a moved camera or a field set by hand takes effect.
 */
#include "appkit/utils/kolva_ruler.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "appkit/camera/kolva_camera_ortho.h"
#include "appkit/utils/kolva_font.h"
#include "kernel/core/kolva_stringtree.h"
#include "kernel/core/kolva_utils.h"
#include "tests/support/kolva_test_gl.h"

using namespace KolvaCpp;

namespace {

using Px = std::array<uint8_t, 4>;
using Rgb = std::array<int, 3>;

std::shared_ptr<StringTree> node(const std::string& attributes) {
  return StringTree::fromXml("<ruler " + attributes + "/>");
}

// ---- settings ---------------------------------------------------------------

struct Settings {
  bool enabled, horizontal, bottom, left, precision;
  int width, height, size;
  float unitsPerPixel;
  std::string units;
};

void expectSettings(const Ruler& r, const Settings& s) {
  EXPECT_EQ(s.enabled, r.enabled);
  EXPECT_EQ(s.horizontal, r.horizontal);
  EXPECT_EQ(s.bottom, r.bottom);
  EXPECT_EQ(s.left, r.left);
  EXPECT_EQ(s.precision, r.precision);
  EXPECT_EQ(s.width, r.width);
  EXPECT_EQ(s.height, r.height);
  EXPECT_EQ(s.size, r.size);
  EXPECT_EQ(s.unitsPerPixel, r.unitsPerPixel);
  EXPECT_EQ(s.units, r.units);
}

TEST(RulerSettingsTest, DefaultsWithAndWithoutANode) {
  KolvaTest::TestApplication app;
  Ruler ruler;
  expectSettings(ruler, {false, false, true, true, false, 10, 200, 20, 1, "pixels"});
  EXPECT_EQ(Color(0, 0, 1, 0.5f), ruler.color);
  EXPECT_EQ(Color(1, 1, 0, 0.5f), ruler.altColor);
  EXPECT_EQ(nullptr, ruler.label);
  EXPECT_EQ(nullptr, ruler.scaleLabels);

  ruler.readSettings(node(""));
  expectSettings(ruler, {true, true, true, true, true, 200, 10, 20, 1, "pixels"});
  // The ruler was just switched on, so this shows that a null node puts the starting values back
  // instead of leaving the fields alone.
  ruler.readSettings(nullptr);
  expectSettings(ruler, {false, false, true, true, false, 10, 200, 20, 1, "pixels"});
}

// Text values must match exactly: "Precision" and "precision " both turn precision off, and
// "FALSE" leaves the ruler enabled. Orientation picks the default width and height, and an
// explicit width then replaces just that one: vertical gives 10 x 200, and width 30 makes it 30 x
// 200. Numbers are read from the front of the text, so "12abc" is 12 and an empty value is 0,
// while 99999999999 stops at the largest int.
TEST(RulerSettingsTest, KeysTable) {
  KolvaTest::TestApplication app;
  struct Case {
    const char* attributes;
    Settings want;
  } cases[] = {
      {"type=\"Precision\"", {true, true, true, true, false, 200, 10, 20, 1, "pixels"}},
      {"type=\"precision \"", {true, true, true, true, false, 200, 10, 20, 1, "pixels"}},
      {"enabled=\"no\"", {true, true, true, true, true, 200, 10, 20, 1, "pixels"}},
      {"enabled=\"false\"", {false, true, true, true, true, 200, 10, 20, 1, "pixels"}},
      {"enabled=\"FALSE\"", {true, true, true, true, true, 200, 10, 20, 1, "pixels"}},
      {"position=\"top right\"", {true, true, false, false, true, 200, 10, 20, 1, "pixels"}},
      {"position=\"Bottom Left\"", {true, true, false, false, true, 200, 10, 20, 1, "pixels"}},
      {"position=\"bottom-right\"", {true, true, true, false, true, 200, 10, 20, 1, "pixels"}},
      {"orientation=\"vertical\"", {true, false, true, true, true, 10, 200, 20, 1, "pixels"}},
      {"orientation=\"vertical\" width=\"30\"", {true, false, true, true, true, 30, 200, 20, 1, "pixels"}},
      {"width=\"\" height=\"\" size=\"\"", {true, true, true, true, true, 0, 0, 0, 1, "pixels"}},
      {"width=\"12abc\" size=\"99999999999\"",
       {true, true, true, true, true, 12, 10, 2147483647, 1, "pixels"}},
      {"units=\"mm\" units_per_pixel=\"0.25\"", {true, true, true, true, true, 200, 10, 20, 0.25f, "mm"}},
      {"type=\"scale\" units=\"\"", {true, true, true, true, false, 200, 10, 20, 1, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    Ruler ruler;
    ruler.readSettings(node(c.attributes));
    expectSettings(ruler, c.want);
  }

  // Colours: the numbers that can be read replace the current ones.
  Ruler ruler;
  ruler.readSettings(node("color=\"1 0\" alt_color=\"0.2 0.3 0.4 1\""));
  EXPECT_EQ(Color(1, 0, 1, 0.5f), ruler.color);
  EXPECT_EQ(Color(0.2f, 0.3f, 0.4f, 1), ruler.altColor);
}

// In each row the step is the smallest of these that goes into the span at most five times, and
// count is the number of whole steps that fit. For 37, step 5 would fit 7.4 times, so 10 is taken
// and count is 3. The limit is sharp: 1000 / 200 is exactly 5 and stays, but 1e9 + 1 is just over
// five steps of 2e8 and moves to 5e8, count 2.
TEST(RulerSettingsTest, ScaleStepsAreOneTwoOrFiveTimesAPowerOfTen) {
  struct Case {
    double span;
    double step;
    int count;
  } cases[] = {
      {37, 10, 3}, {5, 1, 5},       {60, 20, 3},    {3, 1, 3},         {4.9, 1, 4},     {6, 2, 3},
      {10, 2, 5},  {999.9, 200, 4}, {1000, 200, 5}, {1e9 + 1, 5e8, 2}, {3e12, 1e12, 3},
  };
  for (const Case& c : cases) {
    double step;
    int count;
    ASSERT_TRUE(Ruler::scaleSteps(c.span, step, count)) << c.span;
    EXPECT_DOUBLE_EQ(c.step, step) << c.span;
    EXPECT_EQ(c.count, count) << c.span;
  }
  for (double span : {0.0, 1.0, 2.5, 2.999, -5.0, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity()}) {
    // Both start at 7 so that the zeros below prove a refused span clears the outputs.
    double step = 7;
    int count = 7;
    EXPECT_FALSE(Ruler::scaleSteps(span, step, count)) << span;
    EXPECT_EQ(0, step);
    EXPECT_EQ(0, count);
  }
}

// ---- drawing ----------------------------------------------------------------

// A 400 x 200 canvas showing x from 0 to 74 and y from 0 to 37 through an
// orthographic camera: the canvas is 74 units wide and 37 high.
struct RulerDrawTest : KolvaTest::GLFixture {
  RulerDrawTest() : GLFixture(400, 200) {}
  // The wheel zooms by this factor: one notch forward turns the 37 units under the bar into 37 /
  // 1.3 = 28.46, one notch back into 48.1.
  std::shared_ptr<OrthoCamera> camera = std::make_shared<OrthoCamera>(1.3);
  Ruler ruler;
  std::vector<uint8_t> screen;

  void SetUp() override {
    GLFixture::SetUp();
    camera->setViewport(0, 0, 400, 200);
    // The box has the canvas's 2:1 shape, so a pixel is 74 / 400 = 37 / 200 = 0.185 units along
    // both axes. A default bar of 200 pixels therefore measures 37 units.
    camera->guessPosition(Box3d(0, 0, 0, 74, 37, 0), -1);
  }
  void draw(const std::string& attributes) {
    ruler.readSettings(node(attributes));
    drawAgain();
  }
  void drawAgain() {
    setupPixelView(0, 400, 0, 200);
    ruler.glRender(gl, 400, 200, camera);
    screen = context.pixels();
  }
  // Rows count from the bottom, four bytes a pixel: (11, 11) starts at byte (11 * 400 + 11) * 4 =
  // 17644. The range check comes before the index, which would otherwise reach outside the vector.
  Rgb at(int x, int y) const {
    if (x < 0 || x >= 400 || y < 0 || y >= 200) {
      ADD_FAILURE() << "pixel (" << x << ", " << y << ") is off the surface";
      return {-1, -1, -1};
    }
    const uint8_t* p = &screen[(size_t(y) * 400 + size_t(x)) * 4];
    return {p[0], p[1], p[2]};
  }
  // Half-transparent colours over black.
  static Rgb blue() { return {0, 0, 128}; }
  static Rgb yellow() { return {128, 128, 0}; }
  static Rgb black() { return {0, 0, 0}; }
  // A channel may be off by one because half of 255 is 127.5 and may round either way.
  bool near(const Rgb& got, const Rgb& want) const {
    for (int i = 0; i < 3; ++i)
      if (std::abs(got[i] - want[i]) > 1) return false;
    return true;
  }
};

TEST_F(RulerDrawTest, PrecisionBarWithItsLength) {
  draw("");
  ASSERT_NE(nullptr, ruler.label);
  EXPECT_EQ("37.00 pixels", ruler.label->text);
  EXPECT_EQ(nullptr, ruler.scaleLabels);
  // The bar (10, 10)-(210, 20) in the colour.
  EXPECT_TRUE(near(at(11, 11), blue()));
  EXPECT_TRUE(near(at(208, 18), blue()));
  EXPECT_TRUE(near(at(211, 15), black()));
  EXPECT_TRUE(near(at(15, 21), black()) || ruler.label->position.x <= 15);
  // The label is centred on x = 105, from y = 20, in the bar's colour.
  const FontRender& label = *ruler.label;
  EXPECT_EQ(105 - label.width / 2, label.position.x);
  EXPECT_EQ(20, label.position.y);
  EXPECT_EQ(ruler.color, label.textColor);
  EXPECT_FALSE(label.flipX || label.flipY);
  // Counts coloured pixels instead of comparing glyph shapes, so the font's exact look does not
  // matter. Rows from 20 up lie above the bar, whose blue would otherwise be counted too.
  int ink = 0;
  for (int y = 20; y < 20 + label.height; ++y)
    for (int x = int(label.position.x); x < label.corner.x; ++x) ink += at(x, y)[2] > 0;
  EXPECT_GT(ink, 20);

  // Units per pixel scale the value; zooming changes it.
  draw("units=\"mm\" units_per_pixel=\"0.5\"");
  EXPECT_EQ("18.50 mm", ruler.label->text);
  camera->mouseWheel(nullptr, 1, 200, 100);
  drawAgain();
  EXPECT_EQ(Utils::format("%.2f mm", float(37 / 1.3 * 0.5)), ruler.label->text);
}

TEST_F(RulerDrawTest, LeavesTheScreenMatricesAndTheOverlayState) {
  gl.loadMatrix(Matrix::translate(1, 2, 3), false);
  draw("position=\"top right\"");
  // The far corner is reached by swapping left with right and bottom with top in the projection.
  // The matrices stay loaded after glRender, with blending off and depth test and lighting on, so
  // whatever draws next starts from that state.
  EXPECT_TRUE(gl.getMatrix(true) == Matrix::orthographic(400, 0, 200, 0, 0, 1));
  EXPECT_TRUE(gl.getMatrix(false) == Matrix());
  EXPECT_EQ(400, gl.getViewport().width);
  EXPECT_EQ(200, gl.getViewport().height);
  EXPECT_EQ(GL_FALSE, glIsEnabled(GL_BLEND));
  EXPECT_EQ(GL_TRUE, glIsEnabled(GL_DEPTH_TEST));
  EXPECT_EQ(GL_TRUE, glIsEnabled(GL_LIGHTING));
  for (const char* kind :
       {"type=\"scale\"", "orientation=\"vertical\"", "type=\"scale\" orientation=\"vertical\""}) {
    draw(kind);
    EXPECT_TRUE(gl.getMatrix(true) == Matrix::orthographic(0, 400, 0, 200, 0, 1)) << kind;
    EXPECT_TRUE(gl.getMatrix(false) == Matrix()) << kind;
  }
}

TEST_F(RulerDrawTest, DisabledOrWithoutCameraDrawsNothing) {
  gl.loadMatrix(Matrix::translate(1, 2, 3), false);
  draw("enabled=\"false\"");
  ruler.readSettings(node(""));
  setupPixelView(0, 400, 0, 200);
  // Loaded after setupPixelView, so if it has changed by the end, glRender did it.
  gl.loadMatrix(Matrix::translate(1, 2, 3), false);
  ruler.glRender(gl, 400, 200, nullptr);
  screen = context.pixels();
  for (size_t i = 0; i < screen.size(); i += 4) ASSERT_EQ(0, screen[i] + screen[i + 1] + screen[i + 2]);
  EXPECT_TRUE(gl.getMatrix(false) == Matrix::translate(1, 2, 3));
  EXPECT_EQ(nullptr, ruler.label);
}

TEST_F(RulerDrawTest, TopRightMirrorsTheBarAndKeepsTheLabelReadable) {
  draw("");
  const std::vector<uint8_t> bottomLeft = screen;
  const int x0 = int(ruler.label->position.x), y0 = int(ruler.label->position.y);
  const int w = ruler.label->width, h = ruler.label->height;
  const int x1 = x0 + w, y1 = y0 + h;

  draw("position=\"top right\"");
  // The swapped projection would mirror the glyphs too; the two flips turn them back.
  EXPECT_TRUE(ruler.label->flipX);
  EXPECT_TRUE(ruler.label->flipY);
  // The bar now lies 10 pixels from the top-right corner.
  EXPECT_TRUE(near(at(385, 188), blue()));
  EXPECT_TRUE(near(at(195, 181), blue()));
  EXPECT_TRUE(near(at(187, 185), black()));
  EXPECT_TRUE(near(at(11, 11), black()));
  // The label block is the bottom-left one moved, not mirrored.
  int ink = 0;
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u) {
      const uint8_t* a = &bottomLeft[(size_t(y0 + v) * 400 + size_t(x0 + u)) * 4];
      Rgb want{a[0], a[1], a[2]};
      // The block from x0 to x1 lands on 400 - x1 to 400 - x0. Adding u, not subtracting it, shows
      // that the text still reads forwards; mirrored glyphs would fail here.
      ASSERT_EQ(want, at(400 - x1 + u, 200 - y1 + v)) << u << "," << v;
      ink += want[2] > 0;
    }
  EXPECT_GT(ink, 20);
}

TEST_F(RulerDrawTest, VerticalPrecisionBarAboveItsLabel) {
  draw("orientation=\"vertical\" height=\"150\"");
  ASSERT_NE(nullptr, ruler.label);
  EXPECT_EQ("27.75 pixels", ruler.label->text);  // 37 / 200 * 150
  EXPECT_EQ(Point3d(10, 10, 0), ruler.label->position);
  // The label sits below the bar here, from y = 10, so the bar starts where the label ends, and
  // the ink count stops before L.
  const int L = ruler.label->height + 10;
  // The bar (10, L)-(20, L + 150).
  EXPECT_TRUE(near(at(15, L + 2), blue()));
  EXPECT_TRUE(near(at(15, L + 148), blue()));
  EXPECT_TRUE(near(at(22, L + 100), black()));
  EXPECT_TRUE(near(at(15, L + 152), black()));
  int ink = 0;
  for (int y = 10; y < L; ++y)
    for (int x = 10; x < ruler.label->corner.x; ++x) ink += at(x, y)[2] > 0;
  EXPECT_GT(ink, 20);
}

TEST_F(RulerDrawTest, ScaleBarSegmentsAndLabels) {
  draw("type=\"scale\" orientation=\"horizontal\"");
  // S = 74 / 400 * 200 = 37: step 10, three steps of 400 * 10 / 74 pixels.
  const float seg = float(10.0 * 400 / float(74)), half = seg / 2;
  ASSERT_NE(nullptr, ruler.scaleLabels);
  EXPECT_EQ(nullptr, ruler.label);
  const MultiFontRender& labels = *ruler.scaleLabels;
  EXPECT_EQ((std::vector<std::string>{"10", "5", "0 pixels", "10", "20"}), labels.texts);
  const double xs[] = {0, half, seg, 2 * seg, 3 * seg};
  ASSERT_EQ(5u, labels.positions.size());
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(xs[i], labels.positions[i].x, 1e-4) << i;
    EXPECT_EQ(0, labels.positions[i].y);
  }
  EXPECT_EQ(1, labels.justification);
  EXPECT_TRUE(labels.box == Box3d(10, 20, 0, 210, 40, 0));
  EXPECT_EQ(ruler.color, labels.textColor);

  // Halves then alternating steps along the bar at y = 15.
  struct Probe {
    int x;
    Rgb colour;
  } probes[] = {
      {12, yellow()},
      {int(10 + half) - 2, yellow()},
      {int(10 + half) + 2, blue()},
      {int(10 + seg) - 2, blue()},
      {int(10 + seg) + 2, yellow()},
      {int(10 + 2 * seg) + 2, blue()},
      {int(10 + 3 * seg) - 2, blue()},
      {int(10 + 3 * seg) + 2, black()},
  };
  // Probes keep two pixels from each change of colour since the borders fall between pixels: the
  // first step ends at 64.05. The bar ends at 172.16, short of its 200 pixel width, as only whole
  // steps are drawn.
  for (const Probe& p : probes) EXPECT_TRUE(near(at(p.x, 15), p.colour)) << p.x;

  // A later draw keeps the label box and changes the texts.
  camera->mouseWheel(nullptr, -1, 200, 100);  // S = 48.1: step 10, count 4
  drawAgain();
  EXPECT_EQ(&labels, ruler.scaleLabels.get());
  EXPECT_EQ((std::vector<std::string>{"10", "5", "0 pixels", "10", "20", "30"}), labels.texts);
  ruler.readSettings(node("type=\"scale\" width=\"300\""));
  EXPECT_EQ(&labels, ruler.scaleLabels.get());
  drawAgain();
  EXPECT_TRUE(labels.box == Box3d(10, 20, 0, 210, 40, 0));
}

TEST_F(RulerDrawTest, ScaleLabelsOfAVerticalBarOnTheRight) {
  draw("type=\"scale\" orientation=\"vertical\" position=\"bottom right\"");
  // S = 37 / 200 * 200 = 37 again.
  ASSERT_NE(nullptr, ruler.scaleLabels);
  const MultiFontRender& labels = *ruler.scaleLabels;
  EXPECT_EQ(2, labels.justification);
  EXPECT_TRUE(labels.box == Box3d(30, 10, 0, 148, 210, 0));
  const float seg = float(10.0 * 200 / float(37));
  EXPECT_NEAR(200, labels.positions[0].y, 1e-4);
  EXPECT_NEAR(200 - 3 * seg, labels.positions[4].y, 1e-4);
  EXPECT_EQ(0, labels.positions[4].x);
  EXPECT_TRUE(labels.flipX);
  EXPECT_FALSE(labels.flipY);
  // The bar runs up from 10 pixels above the bottom right corner.
  EXPECT_TRUE(near(at(385, 12), yellow()));
  EXPECT_TRUE(near(at(385, int(10 + seg) + 2), yellow()));
  EXPECT_TRUE(near(at(385, int(10 + seg) - 2), blue()));
}

TEST_F(RulerDrawTest, ShortSpansDrawOneBarWithoutLabels) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // S = 37 * units per pixel.
  for (float upp : {0.0f, 1.0f / 37, 2.5f / 37, -1.0f, nan, inf}) {
    SCOPED_TRACE(upp);
    // Dropped first, because a label object from an earlier draw would stay and hide what this one
    // does.
    ruler.scaleLabels.reset();
    ruler.readSettings(node("type=\"scale\""));
    // Set after readSettings, which would put it back to 1. The values make S 0, 1, 2.5, -37, NaN
    // and infinity, and scaleSteps refuses them all.
    ruler.unitsPerPixel = upp;
    drawAgain();
    EXPECT_EQ(nullptr, ruler.scaleLabels);
    for (int x : {11, 60, 150, 208}) EXPECT_TRUE(near(at(x, 15), blue())) << x;
    EXPECT_TRUE(near(at(211, 15), black()));
    EXPECT_TRUE(near(at(100, 22), black()));
  }
  // A camera whose matrices cannot be inverted measures the canvas in
  // pixels: S = 400 / 400 * 200, step 50.
  camera->frustum.projection = Matrix::scale(0, 0, 0);
  ruler.unitsPerPixel = 1;
  drawAgain();
  ASSERT_NE(nullptr, ruler.scaleLabels);
  // The texts start 50, 25, 0: 200 / 50 gives four steps, one left of zero, so the last label is 3
  // * 50 = 150.
  EXPECT_EQ("0 pixels", ruler.scaleLabels->texts[2]);
  EXPECT_EQ("150", ruler.scaleLabels->texts.back());
}

TEST_F(RulerDrawTest, ReadingSettingsKeepsTheLabels) {
  draw("");
  FontRender* label = ruler.label.get();
  ruler.readSettings(node("width=\"100\""));
  // The null node switches the ruler off, yet the label object stays. The next draw refreshes its
  // text to 100 * 0.185 = 18.50 and its centre to 55.
  ruler.readSettings(nullptr);
  EXPECT_EQ(label, ruler.label.get());
  ruler.readSettings(node("width=\"100\""));
  drawAgain();
  EXPECT_EQ(label, ruler.label.get());
  EXPECT_EQ("18.50 pixels", ruler.label->text);
  EXPECT_EQ(55 - ruler.label->width / 2, ruler.label->position.x);
}

}  // namespace
