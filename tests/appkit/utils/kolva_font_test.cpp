#include "appkit/utils/kolva_font.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kernel/image/kolva_image.h"
#include "opengl/kolva_texture.h"
#include "tests/support/kolva_test_gl.h"

using namespace KolvaCpp;

namespace {

using Px = std::array<uint8_t, 4>;

// Text on the toolkit's own fonts over a 400 x 200 surface, one unit a
// pixel, black before every draw.
struct TextTest : KolvaTest::GLFixture {
  TextTest() : GLFixture(400, 200) {}
  void SetUp() override {
    GLFixture::SetUp();
    clear();
  }
  void clear() { setupPixelView(0, 400, 0, 200); }
  std::vector<uint8_t> screen;
  void grab() { screen = context.pixels(); }
  Px at(int x, int y) const {
    if (x < 0 || x >= 400 || y < 0 || y >= 200) {
      ADD_FAILURE() << "pixel (" << x << ", " << y << ") is off the surface";
      return {0, 0, 0, 0};
    }
    const uint8_t* p = &screen[(size_t(y) * 400 + size_t(x)) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  // Pixels that are not black, with their bounds.
  int inked(int& x0, int& y0, int& x1, int& y1) const {
    int n = 0;
    x0 = y0 = 1 << 30;
    x1 = y1 = -1;
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 400; ++x) {
        Px p = at(x, y);
        if (!(p[0] || p[1] || p[2])) continue;
        ++n;
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
    return n;
  }
  // A copy of the image's RGBA bytes (the peer refills its image).
  static std::vector<uint8_t> copyOf(const std::shared_ptr<Image>& image) {
    const uint8_t* p = image->buffer.getData();
    return std::vector<uint8_t>(p, p + image->buffer.size);
  }
  // Lets the allocator refuse every new block while set.
  void refuseMemory(bool refuse) { app->memLimit = refuse ? app->memCurrent + 1024 : 0; }
};

Px texel(const std::vector<uint8_t>& image, int width, int x, int y) {
  const uint8_t* p = &image[(size_t(y) * width + size_t(x)) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST_F(TextTest, FontMeasuresAndRendersThroughTheToolkit) {
  Font font(20, 0);
  EXPECT_EQ(20, font.getTextHeight("anything"));
  EXPECT_EQ(20, font.getTextHeight(""));
  EXPECT_GT(font.getTextWidth("Kolva ruler"), font.getTextWidth("Kolva"));
  EXPECT_EQ(0, font.getTextWidth(""));
  std::shared_ptr<Image> image = font.renderText("Kolva", Color(1, 0, 0, 1), 64, 32);
  ASSERT_NE(nullptr, image);
  EXPECT_EQ(64, image->dims[0]);
  EXPECT_EQ(32, image->dims[1]);
  EXPECT_EQ(4, image->ndtype);
  EXPECT_EQ(nullptr, font.renderText("Kolva", Color(1, 0, 0, 1), -1, 32));
}

TEST_F(TextTest, QuadCornerFromPositionOrBox) {
  FontRender fromPoint("Kolva 12.50 pixels", Point3d(10, 20, 3), 20, 0);
  const int w = fromPoint.getTextWidth("Kolva 12.50 pixels");
  EXPECT_GT(w, 50);
  EXPECT_EQ(w, fromPoint.width);
  EXPECT_EQ(20, fromPoint.height);
  EXPECT_EQ(Point3d(10 + w, 40, 3), fromPoint.corner);
  EXPECT_TRUE(fromPoint.dirty);
  EXPECT_EQ(Color(1, 1, 1, 1), fromPoint.textColor);
  EXPECT_FALSE(fromPoint.background);
  EXPECT_FALSE(fromPoint.flipX || fromPoint.flipY);
  ASSERT_NE(nullptr, fromPoint.texture);
  EXPECT_EQ(0u, fromPoint.texture->texture);

  // A box keeps its corner although the text is wider.
  FontRender fromBox("Kolva 12.50 pixels", Box3d(1, 2, 0, 6, 7, 0), 20, 0);
  EXPECT_EQ(Point3d(6, 7, 0), fromBox.corner);
  EXPECT_EQ(w, fromBox.width);

  // A longer text widens the quad from the position; moving and centring
  // keep its size.
  fromBox.setText("Kolva 12.50 pixels and more");
  EXPECT_GT(fromBox.width, w);
  EXPECT_EQ(Point3d(1 + fromBox.width, 22, 0), fromBox.corner);
  fromBox.setPosition(Point3d(100, 50, 0));
  EXPECT_EQ(Point3d(100 + fromBox.width, 70, 0), fromBox.corner);
  fromBox.centerHorizontally();
  EXPECT_EQ(100 - fromBox.width / 2, fromBox.position.x);
  EXPECT_EQ(100 + fromBox.width - fromBox.width / 2, fromBox.corner.x);
  EXPECT_EQ(50, fromBox.position.y);
}

TEST_F(TextTest, DrawsExactlyTheTextAreaOfItsImage) {
  const std::string text = "Kolva 37.00 pixels";
  FontRender label(text, Point3d(30, 40, 0), 20, 0);
  label.glRender(gl);
  EXPECT_FALSE(label.dirty);
  EXPECT_EQ(512, label.texture->dims[0]);
  EXPECT_EQ(256, label.texture->dims[1]);
  grab();

  std::vector<uint8_t> image = TextTest::copyOf(label.renderText(text, Color(1, 1, 1, 1), 512, 256));
  int x0, y0, x1, y1;
  ASSERT_GT(inked(x0, y0, x1, y1), 20);
  EXPECT_GE(x0, 30);
  EXPECT_GE(y0, 40);
  EXPECT_LT(x1, 30 + label.width);
  EXPECT_LT(y1, 40 + label.height);
  for (int v = 0; v < label.height; ++v)
    for (int u = 0; u < label.width; ++u)
      ASSERT_EQ(texel(image, 512, u, v), at(30 + u, 40 + v)) << u << "," << v;

  // Upside down with flipY, turned half round with both flips.
  clear();
  label.flipY = true;
  label.glRender(gl);
  grab();
  for (int v = 0; v < label.height; ++v)
    for (int u = 0; u < label.width; ++u)
      ASSERT_EQ(texel(image, 512, u, v), at(30 + u, 40 + label.height - 1 - v)) << u << "," << v;
  clear();
  label.flipX = true;
  label.glRender(gl);
  grab();
  for (int v = 0; v < label.height; ++v)
    for (int u = 0; u < label.width; ++u)
      ASSERT_EQ(texel(image, 512, u, v), at(30 + label.width - 1 - u, 40 + label.height - 1 - v))
          << u << "," << v;
}

TEST_F(TextTest, RendersAgainOnlyWhenTheTextChanges) {
  FontRender label("12.50 pixels", Point3d(10, 10, 0), 20, 0);
  label.glRender(gl);
  const uint32_t first = label.texture->texture;
  ASSERT_NE(0u, first);
  label.textColor = Color(1, 0, 0, 1);  // part of the image: no effect yet
  label.glRender(gl);
  EXPECT_EQ(first, label.texture->texture);

  const double narrow = label.corner.x;
  label.setText("12.50 pixels wide");
  EXPECT_TRUE(label.dirty);
  EXPECT_GT(label.corner.x, narrow);
  clear();
  label.glRender(gl);
  const uint32_t second = label.texture->texture;
  EXPECT_NE(first, second);
  label.glRender(gl);
  EXPECT_EQ(second, label.texture->texture);
  // The new image is red and reaches beyond the old corner.
  grab();
  int x0, y0, x1, y1;
  ASSERT_GT(inked(x0, y0, x1, y1), 20);
  EXPECT_GT(x1, narrow);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) ASSERT_EQ(0, at(x, y)[1] + at(x, y)[2]);
}

TEST_F(TextTest, NoImageDrawsNothingAndTriesAgain) {
  FontRender label("12.50 pixels", Point3d(10, 10, 0), 20, 0);
  label.background = true;
  refuseMemory(true);
  label.glRender(gl);
  refuseMemory(false);
  EXPECT_TRUE(label.dirty);
  EXPECT_EQ(0u, label.texture->texture);
  grab();
  int x0, y0, x1, y1;
  EXPECT_EQ(0, inked(x0, y0, x1, y1));

  label.glRender(gl);
  EXPECT_FALSE(label.dirty);
  grab();
  EXPECT_GT(inked(x0, y0, x1, y1), 20);
}

TEST_F(TextTest, BackgroundShowsThroughTheTransparentTexels) {
  FontRender label("Kolva", Point3d(20, 20, 0), 20, 0);
  label.background = true;
  label.backgroundColor = Color(1, 0, 0, 1);
  // As the overlays draw: blending on, no depth test (the two quads lie
  // at the same depth).
  gl.setEnabled(GLState::DepthTest, false);
  gl.setEnabled(GLState::Blending, true);
  label.glRender(gl);
  gl.setEnabled(GLState::Blending, false);
  grab();
  // The quad's corners hold no text: red; outside the quad black.
  EXPECT_EQ((Px{255, 0, 0, 255}), at(20, 20));
  EXPECT_EQ((Px{255, 0, 0, 255}), at(20 + label.width - 1, 20 + label.height - 1));
  EXPECT_EQ((Px{0, 0, 0, 255}), at(19, 20));
  EXPECT_EQ((Px{0, 0, 0, 255}), at(20 + label.width, 20));
  // White text over red: some pixel has green.
  int green = 0;
  for (int y = 20; y < 40; ++y)
    for (int x = 20; x < 20 + label.width; ++x) green += at(x, y)[1] > 128;
  EXPECT_GT(green, 10);
}

TEST_F(TextTest, SeveralTextsInOneImage) {
  const std::vector<std::string> texts = {"10", "5", "0 pixels"};
  const std::vector<Point3d> positions = {Point3d(0, 0, 0), Point3d(60, 10, 0), Point3d(120, 0, 0)};
  // The box (10, 20)-(209, 59) gives a 200 x 40 image.
  MultiFontRender labels(texts, Box3d(10, 20, 0, 209, 59, 0), positions, 20, 1, 0);
  EXPECT_EQ(1, labels.justification);
  EXPECT_EQ(0, labels.style);
  EXPECT_TRUE(labels.dirty);
  labels.glRender(gl);
  EXPECT_FALSE(labels.dirty);
  EXPECT_EQ(200, labels.texture->dims[0]);
  EXPECT_EQ(40, labels.texture->dims[1]);
  grab();
  // Each text sits in its own cell: upper left at its position, y down
  // from the image's top edge (screen y 59).
  auto cellInk = [&](int ex, int ey, int w) {
    int n = 0;
    for (int y = 59 - ey - 20; y <= 59 - ey; ++y)
      for (int x = 10 + ex; x < 10 + ex + w; ++x) n += at(x, y)[0] > 0;
    return n;
  };
  int x0, y0, x1, y1;
  const int all = inked(x0, y0, x1, y1);
  const int w10 = labels.getTextWidth("10") + 2, w5 = labels.getTextWidth("5") + 2;
  const int w0 = labels.getTextWidth("0 pixels") + 2;
  EXPECT_GT(cellInk(0, 0, w10), 5);
  EXPECT_GT(cellInk(60, 10, w5), 5);
  EXPECT_GT(cellInk(120, 0, w0), 5);
  EXPECT_EQ(all, cellInk(0, 0, w10) + cellInk(60, 10, w5) + cellInk(120, 0, w0));

  // Lists of different lengths change nothing; equal ones render again.
  const uint32_t name = labels.texture->texture;
  labels.setTexts({"1", "2", "3"}, {Point3d(0, 0, 0), Point3d(5, 5, 0)});
  EXPECT_FALSE(labels.dirty);
  EXPECT_EQ(texts, labels.texts);
  labels.glRender(gl);
  EXPECT_EQ(name, labels.texture->texture);
  labels.setTexts({"1", "2"}, {Point3d(0, 0, 0), Point3d(50, 5, 0)});
  EXPECT_TRUE(labels.dirty);
  labels.glRender(gl);
  EXPECT_NE(name, labels.texture->texture);
  EXPECT_EQ(2u, labels.positions.size());

  // Built from lists of different lengths: cut to the shorter one.
  MultiFontRender uneven({"a", "b", "c"}, Box3d(0, 0, 0, 99, 19, 0), {Point3d(0, 0, 0)}, 12, 2, 1);
  EXPECT_EQ(1u, uneven.texts.size());
  EXPECT_EQ(1u, uneven.positions.size());
}

TEST_F(TextTest, BoxesThatGiveNoImageStayDirty) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Box3d& box :
       {Box3d(10, 10, 0, 5, 50, 0), Box3d(0, 0, 0, nan, 10, 0), Box3d(0, 0, 0, 1e300, 10, 0)}) {
    MultiFontRender labels({"10"}, box, {Point3d(0, 0, 0)}, 20, 1, 0);
    labels.glRender(gl);
    EXPECT_TRUE(labels.dirty) << box.toString();
    EXPECT_EQ(0u, labels.texture->texture);
  }
  grab();
  int x0, y0, x1, y1;
  EXPECT_EQ(0, inked(x0, y0, x1, y1));
}

}  // namespace
